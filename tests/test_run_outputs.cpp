// A micrograph's outputs as one set, through whole runs of the program: a run
// killed between any two renames, meeting a failing rename or stopped by a
// full disk leaves every micrograph either complete or to be redone,
// --do_unfinished then completes it exactly as a clean run would, an earlier
// complete set survives a failed run, outputs never overwrite inputs, and the
// longest valid names get every output.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "program_runs.h"

using namespace program_runs;

namespace {

// 256 x 256 micrographs at 2 A per pixel with 100 A particles: shrunk to
// 64 x 64, a 32 x 32 template.
const std::vector<std::string> kSettings = {"--diameter", "100", "--apixM", "2"};
// Every kind of output: final picks, particles and all diagnostic images.
const std::vector<std::string> kAllOutputs = {
    "--extract_raw",    "--write_mic_mask",  "--write_bgfree_mic",
    "--write_ccmax_mic", "--write_lave_mic", "--write_lsigma_mic"};

std::vector<std::string> words(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

const std::vector<std::string> kTwoMicrographs = {"a.mrc", "b.mrc"};

void write_two_micrographs(const fs::path& dir)
{
    write_micrograph(dir / "a.mrc", 256, 256, {{60, 60}, {180, 90}, {100, 190}}, 7);
    write_micrograph(dir / "b.mrc", 256, 256, {{70, 170}, {190, 190}}, 8);
}

// The directory after a clean run of args over a and b.
std::map<std::string, std::string> clean_run(const std::string& leaf,
                                             const std::vector<std::string>& args)
{
    const fs::path dir = fresh_scratch_dir(leaf);
    write_two_micrographs(dir);
    const ProgramRun r = run_program(dir, args);
    EXPECT_EQ(r.status, 0) << r.console;
    std::map<std::string, std::string> files = dir_contents(dir);
    fs::remove_all(dir);
    return files;
}

// A run killed just before any rename, or whose rename there fails (the run
// then ends through its exit handlers, which remove what is not in place),
// leaves each micrograph complete or to be redone: a --do_unfinished run then
// leaves the folder as a clean run does.
TEST(OutputSet, KillBetweenAnyTwoRenamesThenDoUnfinishedEqualsACleanRun)
{
    const std::vector<std::string> args = words({kSettings, kAllOutputs, kTwoMicrographs});
    const auto clean = clean_run("kill_clean", args);
    for (const bool kill : {true, false}) {
        int stopped = 0;
        for (int k = 1; k < 100; ++k) {
            SCOPED_TRACE((kill ? "killed at rename " : "failing rename ") + std::to_string(k));
            const fs::path dir = fresh_scratch_dir("kill_" + std::to_string(k));
            write_two_micrographs(dir);
            Limits at_rename;
            (kill ? at_rename.kill_at_rename : at_rename.fail_at_rename) = k;
            const ProgramRun cut = run_program(dir, args, at_rename);
            if (cut.signal == 0 && cut.status == 0) {
                // The run made fewer renames than k: it finished.
                EXPECT_EQ(differences(dir_contents(dir), clean), "");
                fs::remove_all(dir);
                break;
            }
            ++stopped;
            if (kill) {
                ASSERT_EQ(cut.signal, SIGKILL) << cut.console;
            } else {
                ASSERT_EQ(cut.status, 1) << cut.console;
                EXPECT_NE(cut.console.find("Cannot rename "), std::string::npos) << cut.console;
            }
            const ProgramRun redo = run_program(dir, words({{"--do_unfinished"}, args}));
            ASSERT_EQ(redo.status, 0) << redo.console;
            EXPECT_EQ(differences(dir_contents(dir), clean), "") << redo.console;
            fs::remove_all(dir);
        }
        // Every output of both micrographs is renamed into place.
        EXPECT_GE(stopped, 2 * 10);
    }
}

TEST(OutputSet, FullDiskAtAnyFileEndsTheRunAndNothingIsTakenAsDone)
{
    const std::vector<std::string> args = words({kSettings, kAllOutputs, kTwoMicrographs});
    const auto clean = clean_run("full_clean", args);
    // A limit just below the size of each output makes that output the first
    // one to fail among those at least as large.
    std::set<long long> limits = {0};
    for (const auto& [name, bytes] : clean)
        if (!bytes.empty() && name != "a.mrc" && name != "b.mrc")
            limits.insert(static_cast<long long>(bytes.size()) - 1);
    for (long long limit : limits) {
        SCOPED_TRACE("files limited to " + std::to_string(limit) + " bytes");
        const fs::path dir = fresh_scratch_dir("full_" + std::to_string(limit));
        write_two_micrographs(dir);
        const ProgramRun full = run_program(dir, args, Limits{limit, 0});
        EXPECT_EQ(full.status, 1) << full.console;
        EXPECT_NE(full.console.find("Permission denied or no space left!"), std::string::npos)
            << full.console;
        // The output is named, never its hidden temporary file.
        EXPECT_EQ(full.console.find(".corvane-"), std::string::npos) << full.console;
        EXPECT_EQ(full.console.find("finished successfully"), std::string::npos);
        EXPECT_EQ(temp_files_in(dir), std::vector<std::string>());
        // A micrograph with a final pick file has all its outputs, as a clean
        // run writes them; one without has none.
        for (const std::string m : {"a", "b"}) {
            const bool done = fs::exists(dir / (m + "_pellimark.box"));
            for (const auto& [name, bytes] : clean) {
                if (name.rfind(m + "_", 0) != 0) continue;
                if (done)
                    EXPECT_EQ(read_all(dir / name), bytes) << name;
                else
                    EXPECT_FALSE(fs::exists(dir / name)) << name;
            }
        }
        const ProgramRun redo = run_program(dir, words({{"--do_unfinished"}, args}));
        EXPECT_EQ(redo.status, 0) << redo.console;
        EXPECT_EQ(differences(dir_contents(dir), clean), "");
        fs::remove_all(dir);
    }
}

TEST(OutputSet, AFailedRunKeepsThePreviousCompleteSet)
{
    const std::vector<std::string> args = words({kSettings, kAllOutputs, kTwoMicrographs});
    const fs::path dir = fresh_scratch_dir("previous_set");
    write_two_micrographs(dir);
    ASSERT_EQ(run_program(dir, args).status, 0);
    const auto complete = dir_contents(dir);
    for (long long limit : {0LL, 2000LL}) {
        SCOPED_TRACE(limit);
        const ProgramRun full = run_program(dir, args, Limits{limit, 0});
        EXPECT_EQ(full.status, 1) << full.console;
        EXPECT_EQ(differences(dir_contents(dir), complete), "");
    }
    const ProgramRun skip = run_program(dir, words({{"--do_unfinished"}, args}));
    EXPECT_EQ(skip.status, 0);
    EXPECT_NE(skip.console.find("Micrograph b.mrc has already been processed."), std::string::npos)
        << skip.console;
}

// A run whose cutoff leaves no final pick: every micrograph gets a particle
// stack of no particles that is a valid MRC2014 stack of box-sized windows
// with the micrograph's pixel size, and the summary counts the micrographs
// picked and no pick.
TEST(OutputSet, AMicrographWithoutPicksGetsAnEmptyStackReadersOpen)
{
    const fs::path dir = fresh_scratch_dir("no_picks");
    write_two_micrographs(dir);
    const ProgramRun r = run_program(
        dir, words({kSettings, {"--boxsize", "64", "--cc_cutoff", "50", "--extract_raw"},
                    kTwoMicrographs}));
    ASSERT_EQ(r.status, 0) << r.console;
    for (const std::string m : {"a", "b"}) {
        SCOPED_TRACE(m);
        EXPECT_EQ(read_all(dir / (m + "_pellimark.box")), "");
        const fs::path stack = dir / (m + "_particles.mrcs");
        MRC_HEAD* head = get_mrcf_head(stack.c_str());
        EXPECT_EQ(head->nx, 64);
        EXPECT_EQ(head->ny, 64);
        EXPECT_EQ(head->nz, 0);
        mrc_delete_head(head);
        EXPECT_EQ(fs::file_size(stack), 1024u);
        EXPECT_EQ(mrc2014_problems({{stack.string(), 2.0f, 2.0f, 2.0f}}), "");
    }
    RunCounts want;
    want.picked = 2;
    want.final_picks = 0;
    want.skipped_done = 0;
    want.skipped_held = 0;
    EXPECT_EQ(counts_of(r.console), want) << r.console;
}

// What killed runs leave behind: the temporary file of an output that was
// being written (the set is complete: skipped, the file removed), the box
// file's temporary file of a set being renamed, and the ".part" file of an
// earlier version killed between its box and STAR files (both redone).
TEST(OutputSet, LeftoversOfKilledRunsAreRemovedAndUnfinishedSetsRedone)
{
    const std::vector<std::string> args = words({kSettings, {"--extract_raw"}, kTwoMicrographs});
    const auto clean = clean_run("leftover_clean", args);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> leave;
        bool a_skipped;
    };
    const std::vector<Case> cases = {
        {"temporary particle stack",
         [](const fs::path& dir) {
             std::ofstream(temp_name_of((dir / "a_particles.mrcs").c_str())) << "half a stack";
         },
         true},
        {"box file's temporary file",
         [](const fs::path& dir) {
             fs::copy_file(dir / "a_pellimark.box",
                           temp_name_of((dir / "a_pellimark.box").c_str()));
             fs::remove(dir / "a_particles.mrcs");
         },
         false},
        {"STAR file of an earlier version not renamed",
         [](const fs::path& dir) {
             fs::rename(dir / "a_pellimark.star", dir / "a_pellimark.star.part");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fresh_scratch_dir("leftover");
        write_two_micrographs(dir);
        ASSERT_EQ(run_program(dir, args).status, 0);
        c.leave(dir);
        const ProgramRun r = run_program(dir, words({{"--do_unfinished"}, args}));
        EXPECT_EQ(r.status, 0) << r.console;
        EXPECT_EQ(r.console.find("Micrograph a.mrc has already been processed.") !=
                      std::string::npos,
                  c.a_skipped)
            << r.console;
        EXPECT_EQ(differences(dir_contents(dir), clean), "");
        fs::remove_all(dir);
    }
}

TEST(OutputSet, OutputsNeverOverwriteInputs)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::function<void(const fs::path&)> prepare;
        const char* message;
    };
    const auto nothing = [](const fs::path&) {};
    const std::vector<Case> cases = {
        {"a mask named like the next micrograph",
         {"--write_mic_mask", "a.mrc", "a_mask.mrc"},
         [](const fs::path& dir) { write_micrograph(dir / "a_mask.mrc", 256, 256, {}, 3); },
         "The output file a_mask.mrc of micrograph a.mrc would overwrite the input a_mask.mrc.\n"},
        {"two micrographs with one stem",
         {"a.mrc", "a.mrcs"},
         [](const fs::path& dir) { write_micrograph(dir / "a.mrcs", 256, 256, {}, 3); },
         "The output file a_nonunique.box of micrograph a.mrcs would overwrite the output file "
         "a_nonunique.box of micrograph a.mrc.\n"},
        {"an output that is a link to an input",
         {"a.mrc", "b.mrc"},
         [](const fs::path& dir) {
             write_micrograph(dir / "b.mrc", 256, 256, {}, 3);
             fs::create_symlink("a.mrc", dir / "b_pellimark.box");
         },
         "The output file b_pellimark.box of micrograph b.mrc would overwrite the input a.mrc.\n"},
        {"particles written over the template stack",
         {"--extract_raw", "--T", "a_particles.mrcs", "a.mrc"},
         [](const fs::path& dir) {
             std::vector<float> t(32 * 32 * 2, 1.0f);
             mrcf_write_xyz_data((dir / "a_particles.mrcs").c_str(), t.data(), 32, 32, 2, 1.0f);
         },
         "The output file a_particles.mrcs of micrograph a.mrc would overwrite the input "
         "a_particles.mrcs.\n"},
        {"a second name of a micrograph (a hard link), whose mask is the next micrograph",
         {"--write_mic_mask", "a.mrc", "b.mrc", "b_mask.mrc"},
         [](const fs::path& dir) {
             fs::create_hard_link(dir / "a.mrc", dir / "b.mrc");
             write_micrograph(dir / "b_mask.mrc", 256, 256, {}, 3);
         },
         "The output file b_mask.mrc of micrograph b.mrc would overwrite the input b_mask.mrc.\n"},
        {"the same micrograph named twice is processed twice", {"a.mrc", "./a.mrc"}, nothing,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fresh_scratch_dir("overwrite");
        write_micrograph(dir / "a.mrc", 256, 256, {{60, 60}});
        c.prepare(dir);
        const auto before = dir_contents(dir);
        const ProgramRun r = run_program(dir, words({kSettings, c.args}));
        if (c.message == nullptr) {
            EXPECT_EQ(r.status, 0) << r.console;
            EXPECT_NE(r.console.find("File ./a.mrc finished."), std::string::npos);
        } else {
            EXPECT_EQ(r.status, 1) << r.console;
            EXPECT_NE(r.console.find(c.message), std::string::npos) << r.console;
            EXPECT_EQ(r.console.find("Template 001"), std::string::npos);
            // Nothing was written: the directory is as it was, inputs included.
            EXPECT_EQ(differences(dir_contents(dir), before), "");
        }
        fs::remove_all(dir);
    }
}

TEST(OutputSet, TheLongestValidNamesGetEveryOutput)
{
    // A 240-character stem: "_pellimark.star" and "_particles.mrcs" make
    // final names of 255 characters, the longest a file name can have.
    const std::string stem(240, 'm');
    const fs::path dir = fresh_scratch_dir("long_names");
    write_micrograph(dir / (stem + ".mrc"), 256, 256, {{60, 60}, {180, 90}});
    const ProgramRun r = run_program(dir, words({kSettings, {"--extract_raw", stem + ".mrc"}}));
    EXPECT_EQ(r.status, 0) << r.console;
    for (const char* ending : {"_pellimark.box", "_pellimark.star", "_particles.mrcs",
                               "_nonunique.box", "_rejected.box"})
        EXPECT_TRUE(fs::exists(dir / (stem + ending))) << ending;
    EXPECT_EQ(temp_files_in(dir), std::vector<std::string>());
}

}  // namespace
