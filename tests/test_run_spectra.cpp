// Whole runs with the template spectra cache at its default budget, at a
// budget that holds only some spectra, and off, on all cores and on one:
// every output file must be the same to the byte. A budget setting that is
// not a whole number of megabytes ends the run before anything is written.
// The cache keeps nothing that no later micrograph reads back, nor spectra
// of small frames. On a device of fixed memory, a run whose micrographs need
// more ends before the first one, and a device just large enough for one
// micrograph's road picks a batch with the cache on as an unlimited one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

struct Setting {
    const char* what;
    const char* budget_mb;  // null: the variable unset
    bool one_core;
    std::string device_mb = "";  // the pretend device's memory; empty: the machine's
};

// Runs the program in dir under the setting; returns its status and console.
RunResult run_with(const fs::path& dir, const std::vector<std::string>& args, const Setting& s)
{
    std::vector<std::string> argv = {CORVANE_CPU};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, dir.string(), true, [&] {
        if (s.budget_mb != nullptr)
            setenv("CORVANE_SPECTRA_CACHE_MB", s.budget_mb, 1);
        else
            unsetenv("CORVANE_SPECTRA_CACHE_MB");
        if (s.device_mb.empty())
            unsetenv("CORVANE_HOST_DEVICE_MB");
        else
            setenv("CORVANE_HOST_DEVICE_MB", s.device_mb.c_str(), 1);
        if (s.one_core) pin_to_first_cpu();
    });
}

// The largest device memory of a run on a pretend device, as the host layer
// reports it at exit, in bytes.
size_t device_peak(const RunResult& r)
{
    const std::string key = "host layer: device memory peak ";
    size_t at = r.out.find(key);
    EXPECT_NE(at, std::string::npos) << r.out;
    return at == std::string::npos ? 0 : std::stoull(r.out.substr(at + key.size()));
}

// Every file of dir but the inputs, by name.
std::map<std::string, std::string> outputs_in(const fs::path& dir, const std::vector<std::string>& inputs)
{
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        bool input = false;
        for (const std::string& i : inputs) input = input || name == i;
        if (!input) files[name] = read_all(e.path());
    }
    return files;
}

}  // namespace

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

// The device memory a run holds at its peak with the default cache against
// the cache off: the same where nothing kept could be read back (a run of
// one micrograph, frames below 128 x 128), several spectra more otherwise.
TEST(RunSpectraCache, KeepsNothingThatNoLaterMicrographReadsOrThatCostsMoreThanItSaves)
{
    REQUIRE_PROGRAM();
    struct Case {
        const char* what;
        int nx, ny;
        std::vector<std::string> args;
        bool grows;
    } cases[] = {
        // 1036 x 1000 is searched in 450 x 250 frames: 18 spectra of 452 kB.
        {"one micrograph", 1036, 1000, {"--ang_step", "20", "a.mrc"}, false},
        {"two micrographs", 1036, 1000, {"--ang_step", "20", "a.mrc", "b.mrc"}, true},
        {"two micrographs in 120 x 120 frames", 480, 480,
         {"--diameter", "200", "--ang_step", "20", "a.mrc", "b.mrc"}, false},
    };
    const size_t spectrum = 226 * 250 * 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path dir = fresh_scratch_dir("keeps");
        write_inputs(dir, base_config(c.nx, c.ny, 41), "a.mrc");
        write_inputs(dir, base_config(c.nx, c.ny, 42), "b.mrc");
        Setting on{"default cache", nullptr, false, "100000"};
        Setting off{"cache off", "0", false, "100000"};
        RunResult with = run_with(dir, c.args, on), without = run_with(dir, c.args, off);
        ASSERT_EQ(with.status, 0) << with.out;
        ASSERT_EQ(without.status, 0) << without.out;
        const size_t grown = device_peak(with) - std::min(device_peak(with), device_peak(without));
        if (c.grows)
            EXPECT_GE(grown, 18 * spectrum) << "the first micrograph keeps every spectrum";
        else
            EXPECT_LT(grown, spectrum) << "nothing is kept";
    }
}

// A batch of three micrographs on a device just large enough for one
// micrograph's road, with the cache on: the same files as on an unlimited
// device. On half of it, the run ends before the first micrograph with a
// line that names the need. What the run says it needs covers its peak.
TEST(RunDeviceMemory, ABatchFitsTheDeviceThatHoldsOneMicrographsRoad)
{
    REQUIRE_PROGRAM();
    const std::vector<std::string> inputs = {"a.mrc", "b.mrc", "c.mrc", "t.mrcs"};
    const std::vector<std::string> args = {"--T", "t.mrcs", "--ang_step", "20", "a.mrc", "b.mrc",
                                           "c.mrc"};
    auto run_in_fresh_dir = [&](const Setting& s) {
        fs::path dir = fresh_scratch_dir("device");
        synth::Config a = base_config(1036, 1000, 51);
        a.n_shapes = 2;
        write_inputs(dir, a, "a.mrc", "t.mrcs");
        write_inputs(dir, base_config(1036, 1000, 52), "b.mrc");
        write_inputs(dir, base_config(1036, 1000, 53), "c.mrc");
        RunResult r = run_with(dir, args, s);
        return std::make_pair(r, outputs_in(dir, inputs));
    };
    auto [unlimited, reference] = run_in_fresh_dir({"no device limit", nullptr, false});
    ASSERT_EQ(unlimited.status, 0) << unlimited.out;
    ASSERT_EQ(reference.count("c_pellimark.box"), 1u);

    // The need, from the refusal on a 1 MB device.
    auto [tiny, tiny_files] = run_in_fresh_dir({"1 MB device", nullptr, false, "1"});
    const std::string key = "a.mrc needs ";
    const size_t at = tiny.out.find(key);
    ASSERT_NE(at, std::string::npos) << tiny.out;
    const size_t need_mb = std::stoull(tiny.out.substr(at + key.size()));

    // The peak of the road without the cache lies within the stated need,
    // which overstates it by less than 2 MB.
    auto [off, off_files] = run_in_fresh_dir({"cache off", "0", false, "100000"});
    ASSERT_EQ(off.status, 0) << off.out;
    EXPECT_LE(device_peak(off), need_mb << 20);
    EXPECT_GT(device_peak(off) + (size_t(2) << 20), need_mb << 20);

    for (size_t mb : {need_mb, need_mb + 4}) {
        SCOPED_TRACE(testing::Message() << mb << " MB device, default cache");
        auto [r, files] = run_in_fresh_dir({"limited", nullptr, false, std::to_string(mb)});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(files.size(), reference.size());
        for (const auto& [name, bytes] : reference)
            EXPECT_TRUE(files[name] == bytes) << name << " differs";
        if (mb > need_mb) {
            EXPECT_GT(device_peak(r), device_peak(off) + (size_t(2) << 20))
                << "the cache keeps spectra in what the road leaves";
        }
    }

    for (size_t mb : {size_t(1), need_mb / 2}) {
        SCOPED_TRACE(testing::Message() << mb << " MB device");
        auto [r, files] = run_in_fresh_dir({"too small", nullptr, false, std::to_string(mb)});
        EXPECT_EQ(r.status, 1) << r.out;
        const std::string line = "a.mrc needs " + std::to_string(need_mb) +
                                 " MB of device memory at --speed 2, but the device has " +
                                 std::to_string(mb) + " MB free of " + std::to_string(mb) +
                                 " MB; a larger --speed needs less";
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Template 001"), std::string::npos) << r.out;
        EXPECT_TRUE(files.empty()) << files.begin()->first;
    }
}
