// Support of the fuzz harnesses (LLVMFuzzerTestOneInput): the input as a
// scratch file, and runs of library code that may end the program.
//
// The harnesses run two ways. Replayed by replay_main.cpp (what CI does, with
// the sanitizers), every input runs in a child process of its own, so an
// input that is refused simply ends that child with status 1. Linked with
// libFuzzer (CORVANE_LIBFUZZER), every input runs in the fuzzer's process:
// refusals then come back as an exception from cvreport::exit_hook, and
// what the refused input left open or allocated is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace fuzz {

// The harness's scratch directory: made on first use, removed with what it
// holds when the process that made it exits. The replay makes it before it
// forks, so that every child's inputs share it.
const std::string& scratch_dir();

// A file in the harness's scratch directory.
std::string scratch_path(const std::string& leaf);

// Writes the input to the scratch file leaf and returns its path.
std::string input_file(const uint8_t* data, size_t size, const std::string& leaf);

// Runs body; a refusal (any exit of the program's code) ends it early. In
// libFuzzer builds the exit is caught and what body left open is released.
void run_refusable(const std::function<void()>& body);

}  // namespace fuzz
