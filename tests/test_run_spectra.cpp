// Whole runs with the template spectra cache at its default budget, at a
// budget that holds only some spectra, and off, on all cores and on one:
// every output file must be the same to the byte. And a budget setting that
// is not a whole number of megabytes ends the run before anything is written.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cache_runs.h"
#include "e2e_support.h"
#include "test_support.h"

TEST(RunSpectraCache, EveryOutputIsTheSameWithAndWithoutTheCacheOnAnyCoreCount)
{
    REQUIRE_PROGRAM();
    // 1036 x 1000 shrinks to 259 x 250: 259 = 7 x 37 is transformed in the
    // extended layout. Two different micrographs, so the second reads back
    // spectra kept from the first; three templates, so a partial budget
    // keeps some templates whole and others not at all.
    const std::vector<std::string> inputs = {"a.mrc", "b.mrc", "t.mrcs"};
    synth::Config a = base_config(1036, 1000, 31), b = base_config(1036, 1000, 32);
    a.n_shapes = b.n_shapes = 3;
    a.contamination = true;
    b.carbon = true;
    const std::vector<std::string> args = {"--T", "t.mrcs", "--ang_step", "20", "--write_ccmax_mic",
                                           "--write_mic_mask", "--write_bgfree_mic",
                                           "--write_lave_mic", "--write_lsigma_mic",
                                           "--extract_raw", "a.mrc", "b.mrc"};
    // The 192 x 192 templates make the frame 450 x 250; its spectrum takes
    // 226 x 250 x 8 bytes, so 10 MB hold 23 of the 54 (18 angles, 3
    // templates): the first template's, 5 of the second's, none of the third's.
    const Setting settings[] = {
        {"default budget, all cores", nullptr, false},
        {"cache off, all cores", "0", false},
        {"10 MB, all cores", "10", false},
        {"default budget, one core", nullptr, true},
        {"10 MB, one core", "10", true},
    };
    std::map<std::string, std::string> reference;
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.what);
        fs::path dir = fresh_scratch_dir("cache");
        write_inputs(dir, a, "a.mrc", "t.mrcs");
        write_inputs(dir, b, "b.mrc");
        RunResult r = run_with(dir, args, s);
        ASSERT_EQ(r.status, 0) << r.out;
        std::map<std::string, std::string> files = outputs_in(dir, inputs);
        EXPECT_EQ(files.count("b_ccmax.mrc"), 1u);
        EXPECT_EQ(files.count("b_particles.mrcs"), 1u);
        if (reference.empty()) {
            reference = files;
            continue;
        }
        ASSERT_EQ(files.size(), reference.size());
        for (const auto& [name, bytes] : reference)
            EXPECT_TRUE(files[name] == bytes) << name << " differs";
    }
}

TEST(RunSpectraCache, BudgetThatIsNotWholeMegabytesEndsTheRunFirst)
{
    REQUIRE_PROGRAM();
    fs::path dir = fresh_scratch_dir("budget");
    write_inputs(dir, base_config(1036, 1000, 5), "a.mrc");
    for (const char* value : {"", "12x", "-1", "1.5", "99999999999999999999"}) {
        SCOPED_TRACE(std::string("CORVANE_SPECTRA_CACHE_MB=") + value);
        RunResult r = run_with(dir, {"a.mrc"}, {"", value, false});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("CORVANE_SPECTRA_CACHE_MB must be a whole number of megabytes"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("Template 001"), std::string::npos) << r.out;
        EXPECT_EQ(outputs_in(dir, {"a.mrc"}).size(), 0u);
    }
}
