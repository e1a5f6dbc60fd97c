// Helpers shared by the unit tests: host vectors copied to and from device
// memory, bit-exact float comparison, special float values, whole-file reads,
// scratch file names and a death test for fatal messages on standard output.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "platform/gpu.h"

// A fresh device allocation holding a copy of h. An empty vector still gets
// one element of storage, so the pointer is never null. T defaults to float
// so that a braced list of values can be passed directly.
template <class T = float>
inline T* device_copy(const std::vector<T>& h)
{
    T* d = nullptr;
    cudaMalloc(&d, (h.empty() ? 1 : h.size()) * sizeof(T));
    if (!h.empty()) cudaMemcpy(d, h.data(), h.size() * sizeof(T), cudaMemcpyHostToDevice);
    return d;
}

// The first n elements of device memory at d, copied to the host.
template <class T>
inline std::vector<T> host_copy(const T* d, size_t n)
{
    std::vector<T> h(n);
    cudaMemcpy(h.data(), d, n * sizeof(T), cudaMemcpyDeviceToHost);
    return h;
}

// Equal as bit patterns, so -0.0 differs from 0.0 and NaN equals NaN.
inline bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// The whole file as bytes (empty when it cannot be read).
inline std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A file name in GoogleTest's temporary directory.
inline std::string temp_path(const char* leaf) { return std::string(testing::TempDir()) + leaf; }

// A file name in the build directory, unique to this process: tag, process
// id and leaf.
inline std::string build_scratch_path(const char* tag, const char* leaf)
{
    return std::string(CORVANE_BINARY_DIR) + "/" + tag + "_" + std::to_string(getpid()) + "_" +
           leaf;
}

// Removes the scratch directory of this test process when its tests end (in
// the parent only: death-test children inherit the directory, not the duty).
class ScratchDirCleanup : public testing::Environment {
public:
    void TearDown() override
    {
        if (owned_.empty()) return;
        std::string cmd = "rm -rf '" + owned_ + "'";
        if (std::system(cmd.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", owned_.c_str());
    }
    std::string owned_;
};

inline ScratchDirCleanup* const scratch_dir_cleanup =
    static_cast<ScratchDirCleanup*>(testing::AddGlobalTestEnvironment(new ScratchDirCleanup));

// A file name in one scratch directory per test process, made under /tmp
// with the given prefix and shared with the process's death-test children
// through the environment, so files a child writes are where the parent looks.
inline std::string shared_scratch_path(const char* prefix, const std::string& name)
{
    static const char* const kVariable = "CORVANE_TEST_SCRATCH_DIR";
    static std::string dir = [prefix] {
        if (const char* inherited = getenv(kVariable)) return std::string(inherited);
        std::string pattern = std::string("/tmp/") + prefix + "_XXXXXX";
        std::vector<char> tmpl(pattern.begin(), pattern.end());
        tmpl.push_back('\0');
        const char* made = mkdtemp(tmpl.data());
        std::string d = made ? made : "/tmp";
        if (made) {
            scratch_dir_cleanup->owned_ = d;
            setenv(kVariable, made, 1);
        }
        return d;
    }();
    return dir + "/" + name;
}

// Runs statement in a death test with its standard output sent to stderr,
// where the death-test matcher looks: fatal messages go to standard output.
#define EXPECT_FATAL_STDOUT(statement, regex)                                   \
    EXPECT_EXIT(                                                                \
        {                                                                       \
            fflush(stdout);                                                     \
            dup2(2, 1);                                                         \
            statement;                                                          \
        },                                                                      \
        testing::ExitedWithCode(1), regex)
