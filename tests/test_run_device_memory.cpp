// The template spectra cache and the device's memory, on the host layer's
// pretend device of fixed memory (CORVANE_HOST_DEVICE_MB), which reports its
// peak at exit: the cache keeps nothing that no later micrograph reads back,
// nor spectra of small frames, and no more than its budget over all
// templates; a run whose micrographs need more than the device has ends
// before the first one with a line naming the need; and a device just large
// enough for one micrograph's road picks a batch with the cache on as an
// unlimited one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cache_runs.h"
#include "e2e_support.h"
#include "platform/host_layer.h"
#include "other_user.h"
#include "program_runs.h"
#include "test_support.h"

namespace {

// The largest device memory of a run on a pretend device, as the host layer
// reports it at exit, in bytes.
size_t device_peak(const RunResult& r)
{
    const std::string key = "host layer: device memory peak ";
    size_t at = r.out.find(key);
    EXPECT_NE(at, std::string::npos) << r.out;
    return at == std::string::npos ? 0 : std::stoull(r.out.substr(at + key.size()));
}

// The device memory a run holds at its peak with the default cache against
// the cache off: the same where nothing kept could be read back (a run of
// one micrograph, frames below 128 x 128), several spectra more otherwise,
// and never more than a budget that the spectra of all templates together
// exceed.
TEST(RunSpectraCache, KeepsNothingThatNoLaterMicrographReadsOrThatCostsMoreThanItSaves)
{
    REQUIRE_PROGRAM();
    struct Case {
        const char* what;
        int nx, ny;
        std::vector<std::string> args;
        bool grows;
        int templates = 0;                 // a stack of this many; 0: the generated one
        const char* budget_mb = nullptr;   // null: the default budget
    } cases[] = {
        // 1036 x 1000 is searched in 450 x 250 frames: 18 spectra of 452 kB.
        {"one micrograph", 1036, 1000, {"--ang_step", "20", "a.mrc"}, false},
        {"two micrographs", 1036, 1000, {"--ang_step", "20", "a.mrc", "b.mrc"}, true},
        {"two micrographs in 120 x 120 frames", 480, 480,
         {"--diameter", "200", "--ang_step", "20", "a.mrc", "b.mrc"}, false},
        // 10 MB hold most of the first template's 36 spectra; the three
        // templates' 108 would take 49 MB.
        {"three templates, two micrographs, 10 MB", 1036, 1000,
         {"--T", "t.mrcs", "--ang_step", "10", "a.mrc", "b.mrc"}, true, 3, "10"},
    };
    const size_t spectrum = 226 * 250 * 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path dir = fresh_scratch_dir("keeps");
        synth::Config a = base_config(c.nx, c.ny, 41);
        a.n_shapes = c.templates;
        write_inputs(dir, a, "a.mrc", c.templates > 0 ? "t.mrcs" : "");
        write_inputs(dir, base_config(c.nx, c.ny, 42), "b.mrc");
        // On one core the search has one worker, so each peak is the same
        // from run to run.
        Setting on{"cache on", c.budget_mb, true, "100000"};
        Setting off{"cache off", "0", true, "100000"};
        RunResult with = run_with(dir, c.args, on), without = run_with(dir, c.args, off);
        ASSERT_EQ(with.status, 0) << with.out;
        ASSERT_EQ(without.status, 0) << without.out;
        const size_t grown = device_peak(with) - std::min(device_peak(with), device_peak(without));
        if (c.grows)
            EXPECT_GE(grown, 18 * spectrum) << "the first micrograph keeps every spectrum";
        else
            EXPECT_LT(grown, spectrum) << "nothing is kept";
        if (c.budget_mb != nullptr) {
            EXPECT_LE(grown, std::stoull(c.budget_mb) << 20) << "the cache outgrows its budget";
        }
        std::printf("%s: the cache adds %zu bytes to the peak\n", c.what, grown);
    }
}

const std::vector<std::string> kBatchInputs = {"a.mrc", "b.mrc", "c.mrc", "t.mrcs"};
const std::vector<std::string> kBatchArgs = {"--T", "t.mrcs", "--ang_step", "20", "a.mrc",
                                             "b.mrc", "c.mrc"};

// The inputs of a batch of three micrographs of 1036 x 1000 pixels and three
// templates (so that a cache count that keeps one template's bytes shows),
// in the fresh folder `folder`.
fs::path batch_inputs(const std::string& folder)
{
    fs::path dir = fresh_scratch_dir(folder);
    synth::Config a = base_config(1036, 1000, 51);
    a.n_shapes = 3;
    write_inputs(dir, a, "a.mrc", "t.mrcs");
    write_inputs(dir, base_config(1036, 1000, 52), "b.mrc");
    write_inputs(dir, base_config(1036, 1000, 53), "c.mrc");
    return dir;
}

// The batch run under s in dir, which holds its inputs: its console and
// status, and its files.
std::pair<RunResult, std::map<std::string, std::string>> run_batch_in(const fs::path& dir,
                                                                      const Setting& s)
{
    RunResult r = run_with(dir, kBatchArgs, s);
    return std::make_pair(r, outputs_in(dir, kBatchInputs));
}

// The batch run under s in the fresh folder `folder`.
std::pair<RunResult, std::map<std::string, std::string>> run_batch(
    const Setting& s, const std::string& folder = "device")
{
    return run_batch_in(batch_inputs(folder), s);
}

// A device too small for every run here, but large enough for a run's
// plans (4 of 2 MB each), so that the need stated on it is the need itself.
const char* const kPlansOnlyDeviceMB = "9";

// The need in MB that a run's refusal states for a.mrc ("a.mrc needs N MB
// ..."); 0, a failure of the test, where it states none.
size_t stated_need_mb(const RunResult& r)
{
    const std::string key = "a.mrc needs ";
    const size_t at = r.out.find(key);
    EXPECT_NE(at, std::string::npos) << r.out;
    return at == std::string::npos ? 0 : std::stoull(r.out.substr(at + key.size()));
}

// The device memory the batch says it needs, from its refusal on a device
// that holds its plans alone, in MB.
size_t batch_need_mb()
{
    auto [tiny, tiny_files] = run_batch({"plans-only device", nullptr, true, kPlansOnlyDeviceMB});
    return stated_need_mb(tiny);
}

void expect_same_files(const std::map<std::string, std::string>& files,
                       const std::map<std::string, std::string>& reference)
{
    EXPECT_EQ(files.size(), reference.size());
    for (const auto& [name, bytes] : reference) {
        auto it = files.find(name);
        EXPECT_TRUE(it != files.end() && it->second == bytes) << name << " differs";
    }
}

// The headroom the cache keeps free on the devices below 5 GB used here.
constexpr size_t kHeadroomMB = 256;

}  // namespace

// A batch of three micrographs on a device just large enough for one
// micrograph's road, with the cache on: the same files as on an unlimited
// device. On half of it, the run ends before the first micrograph with a
// line that names the need. What the run says it needs covers its peak.
TEST(RunDeviceMemory, ABatchFitsTheDeviceThatHoldsOneMicrographsRoad)
{
    REQUIRE_PROGRAM();
    auto run_in_fresh_dir = [](const Setting& s) { return run_batch(s); };
    // On one core the search has one worker, as on a GPU, so the peaks are
    // the same from run to run.
    auto [unlimited, reference] = run_in_fresh_dir({"no device limit", nullptr, true});
    ASSERT_EQ(unlimited.status, 0) << unlimited.out;
    ASSERT_EQ(reference.count("c_pellimark.box"), 1u);

    const size_t need_mb = batch_need_mb();
    ASSERT_GT(need_mb, 0u);

    // The peak of the road without the cache lies within the stated need,
    // which overstates it by less than 2 MB.
    auto [off, off_files] = run_in_fresh_dir({"cache off", "0", true, "100000"});
    ASSERT_EQ(off.status, 0) << off.out;
    EXPECT_LE(device_peak(off), need_mb << 20);
    EXPECT_GT(device_peak(off) + (size_t(2) << 20), need_mb << 20);

    // Beyond the need, the cache keeps free a headroom of 256 MB (on
    // devices below 5 GB) and takes what is left: what is left when the
    // run starts, and what is still left when it allocates, after a charge
    // of 30 MB at the first plan that no model foresees.
    struct Case {
        size_t mb;
        const char* budget;
        std::vector<std::string> host;
        bool cache_grows;
    } cases[] = {
        {need_mb, nullptr, {}, false},
        {need_mb, "10", {}, false},
        {need_mb + kHeadroomMB + 4, nullptr, {}, true},
        {need_mb + kHeadroomMB + 40, "100000", {"CORVANE_HOST_FIRST_PLAN_MB=30"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mb << " MB device, cache budget "
                                        << (c.budget ? c.budget : "default") << " MB, "
                                        << (c.host.empty() ? "" : c.host[0]));
        auto [r, files] =
            run_in_fresh_dir({"limited", c.budget, true, std::to_string(c.mb), c.host});
        ASSERT_EQ(r.status, 0) << r.out;
        expect_same_files(files, reference);
        EXPECT_LE(device_peak(r), std::max(need_mb, c.mb - kHeadroomMB) << 20)
            << "the cache never takes the headroom";
        if (c.cache_grows) {
            EXPECT_GT(device_peak(r), device_peak(off) + (size_t(2) << 20))
                << "the cache keeps spectra in what the road and the headroom leave";
        }
    }

    // On a device too small for a plan, the need of the plans that could
    // not be made is not known: the line says so.
    const std::pair<size_t, const char*> too_small[] = {{1, "at least "}, {need_mb / 2, ""}};
    for (const auto& [mb, at_least] : too_small) {
        SCOPED_TRACE(testing::Message() << mb << " MB device");
        auto [r, files] = run_in_fresh_dir({"too small", nullptr, true, std::to_string(mb)});
        EXPECT_EQ(r.status, 1) << r.out;
        const std::string line = "a.mrc needs " + std::string(at_least) + std::to_string(need_mb) +
                                 " MB of device memory at --speed 2, but the device has " +
                                 std::to_string(mb) + " MB free of " + std::to_string(mb) +
                                 " MB; a larger --speed needs less";
        EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Template 001"), std::string::npos) << r.out;
        EXPECT_TRUE(files.empty()) << files.begin()->first;
    }
}

// cuFFT's work areas may be larger than its estimates: with every plan
// taking 1 MB more than estimated and a one-time charge of 8 MB at the first
// plan, on a device of the stated need and the headroom, a batch finishes
// with the files of a lone run without the cache, the cache on or off.
TEST(RunDeviceMemory, ABatchFinishesWhenPlansTakeMoreThanEstimated)
{
    REQUIRE_PROGRAM();
    auto [lone, reference] = run_batch({"cache off", "0", true});
    ASSERT_EQ(lone.status, 0) << lone.out;
    const size_t need_mb = batch_need_mb();
    ASSERT_GT(need_mb, 0u);
    const std::string device = std::to_string(need_mb + kHeadroomMB);
    for (const char* budget : {static_cast<const char*>(nullptr), "0", "100000"})
        for (const char* extra : {"0", "1"}) {
            SCOPED_TRACE(testing::Message() << "cache budget " << (budget ? budget : "default")
                                            << " MB, plans " << extra << " MB beyond the estimate");
            auto [r, files] = run_batch({"tight device", budget, true, device,
                                         {std::string("CORVANE_HOST_PLAN_EXTRA_MB=") + extra,
                                          "CORVANE_HOST_FIRST_PLAN_MB=8"}});
            ASSERT_EQ(r.status, 0) << r.out;
            expect_same_files(files, reference);
        }
}

// How a batch run ended: with the reference's files, or refused before its
// first micrograph with the line naming its need and nothing written. A run
// that started never fails later for device memory.
void expect_finished_or_refused_up_front(const RunResult& r,
                                         const std::map<std::string, std::string>& files,
                                         const std::map<std::string, std::string>& reference,
                                         size_t* finished)
{
    if (r.status == 0) {
        expect_same_files(files, reference);
        ++*finished;
        return;
    }
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("a.mrc needs "), std::string::npos) << "not refused up front:\n" << r.out;
    EXPECT_EQ(r.out.find("Template 001"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" finished."), std::string::npos) << r.out;
    EXPECT_TRUE(files.empty()) << files.begin()->first;
}

// cuFFT's work areas may be larger than its estimates: with every plan
// taking 1 MB more than estimated and a one-time charge of 8 MB at the first
// plan, on a device of the stated need or 4 MB more, a batch either finishes
// with the files of a lone run or is refused up front, never mid-batch.
TEST(RunDeviceMemory, ABatchOnADeviceOfItsNeedFinishesOrIsRefusedUpFront)
{
    REQUIRE_PROGRAM();
    auto [lone, reference] = run_batch({"cache off", "0", true});
    ASSERT_EQ(lone.status, 0) << lone.out;
    const size_t need_mb = batch_need_mb();
    ASSERT_GT(need_mb, 0u);
    for (size_t mb : {need_mb, need_mb + 4}) {
        SCOPED_TRACE(testing::Message() << mb << " MB device");
        auto [r, files] = run_batch({"device of the need", nullptr, true, std::to_string(mb),
                                     {"CORVANE_HOST_PLAN_EXTRA_MB=1", "CORVANE_HOST_FIRST_PLAN_MB=8"}});
        size_t finished = 0;
        expect_finished_or_refused_up_front(r, files, reference, &finished);
    }
}

// Runs started together on one pretend device of three times the stated
// need and the headroom, as on one GPU, each in its own folder with the
// cache at its default and at a budget beyond the device. The headroom is
// pretended smaller than a micrograph's stage memory, as it is on a GPU for
// large micrographs, so that memory a run gave back between micrographs
// would be free for another run's cache. Three runs all finish with the
// files of a lone run without the cache; of four, each finishes or is
// refused up front.
TEST(RunDeviceMemory, RunsStartedTogetherShareOneDevice)
{
    REQUIRE_PROGRAM();
    auto [lone, reference] = run_batch({"alone, cache off", "0", true});
    ASSERT_EQ(lone.status, 0) << lone.out;
    const size_t need_mb = batch_need_mb();
    ASSERT_GT(need_mb, 0u);
    const size_t headroom_mb = 1;
    const std::string device = std::to_string(3 * need_mb + headroom_mb);
    for (size_t count : {3, 4})
        for (const char* budget : {static_cast<const char*>(nullptr), "100000"}) {
            SCOPED_TRACE(testing::Message() << count << " runs, cache budget "
                                            << (budget ? budget : "default"));
            const fs::path shared = fresh_scratch_dir("shared_device") / "device";
            const Setting setting{"shared device", budget, true, device,
                                  {"CORVANE_HOST_DEVICE_SHARED=" + shared.string(),
                                   "CORVANE_HOST_HEADROOM_MB=" + std::to_string(headroom_mb)}};
            std::vector<fs::path> dirs;
            for (size_t i = 0; i < count; ++i)
                dirs.push_back(batch_inputs("device_" + std::to_string(i)));
            std::vector<std::pair<RunResult, std::map<std::string, std::string>>> runs(count);
            std::vector<std::thread> starts;
            for (size_t i = 0; i < runs.size(); ++i)
                starts.emplace_back([&runs, &dirs, &setting, i] {
                    runs[i] = run_batch_in(dirs[i], setting);
                });
            for (std::thread& t : starts) t.join();
            size_t finished = 0;
            for (size_t i = 0; i < runs.size(); ++i) {
                SCOPED_TRACE(testing::Message() << "run " << i);
                expect_finished_or_refused_up_front(runs[i].first, runs[i].second, reference,
                                                    &finished);
            }
            if (count == 3) {
                EXPECT_EQ(finished, count) << "three runs fit the device";
            }
        }
}

// The README's table of the device memory one micrograph needs is what the
// program states on a pretend device too small for it but large enough for
// its plans, which charges a GPU's pages, on one core as the search runs on
// a GPU.
TEST(RunDeviceMemory, TheReadmesTableIsWhatTheProgramStates)
{
    REQUIRE_PROGRAM();
    std::istringstream readme(read_all(fs::path(CORVANE_SOURCE_DIR) / "README.md"));
    const fs::path dir = fresh_scratch_dir("readme_table");
    int rows = 0;
    for (std::string line; std::getline(readme, line);) {
        int nx = 0, ny = 0;
        size_t mb[5] = {};
        if (sscanf(line.c_str(), "| %d x %d | %zu MB | %zu MB | %zu MB | %zu MB | %zu MB |", &nx,
                   &ny, &mb[0], &mb[1], &mb[2], &mb[3], &mb[4]) != 7)
            continue;
        ++rows;
        const std::string name = "m" + std::to_string(nx) + ".mrc";
        program_runs::write_header_only(dir / name, nx, ny, 1, size_t(nx) * ny * sizeof(float));
        for (int speed = 0; speed < 5; ++speed) {
            SCOPED_TRACE(testing::Message() << nx << " x " << ny << " at --speed " << speed);
            RunResult r = run_with(dir, {"--speed", std::to_string(speed), name},
                                   {"too small", "0", true, kPlansOnlyDeviceMB});
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_NE(r.out.find(name + " needs " + std::to_string(mb[speed]) + " MB"),
                      std::string::npos)
                << r.out;
        }
    }
    EXPECT_EQ(rows, 3) << "the README's table of device memory";
}

// On a device of exactly the need the batch states, where every cuFFT plan
// holds memory of its own and device code loaded at a kernel's first launch
// would take memory too, the batch finishes with the files of a lone run:
// the need counts the plans' memory, and the run makes its plans and loads
// its code before it takes the rest, also where the user asks for code
// loaded lazily (the program replaces CUDA_MODULE_LOADING).
TEST(RunDeviceMemory, ABatchOnADeviceOfExactlyItsStatedNeedFinishes)
{
    REQUIRE_PROGRAM();
    auto [lone, reference] = run_batch({"cache off", "0", true});
    ASSERT_EQ(lone.status, 0) << lone.out;
    const size_t need_mb = batch_need_mb();
    ASSERT_GT(need_mb, 0u);
    for (const char* budget : {static_cast<const char*>(nullptr), "0"})
        for (const char* loading : {"", "CUDA_MODULE_LOADING=LAZY"}) {
            SCOPED_TRACE(testing::Message() << "cache budget " << (budget ? budget : "default")
                                            << " " << loading);
            std::vector<std::string> host;
            if (*loading != '\0') host.push_back(loading);
            auto [r, files] =
                run_batch({"device of the need", budget, true, std::to_string(need_mb), host});
            ASSERT_EQ(r.status, 0) << r.out;
            expect_same_files(files, reference);
        }
}

// Templates read at another pixel size than the micrographs' are rescaled
// as the run takes its memory, in its workspace, which the need counts: with
// one template of 2000 x 2000 pixels read at 0.201 A, rescaled by 0.15, the
// rescale is the largest stage of the road, and a device of exactly the
// stated need picks the micrograph as an unlimited one does.
TEST(RunDeviceMemory, TheRescaleOfTheTemplatesIsCountedInTheNeed)
{
    REQUIRE_PROGRAM();
    const fs::path dir = fresh_scratch_dir("rescale_need");
    synth::Config mic = base_config(1036, 1000, 93);
    mic.n_shapes = 1;
    write_inputs(dir, mic, "a.mrc");
    synth::Config fine = mic;
    fine.apix = 0.201f;
    int side = 0, count = 0;
    const std::vector<float> stack = synth::make_templates(fine, side, count);
    ASSERT_GE(side, 1900);
    ASSERT_TRUE(synth::write_mrc((dir / "t.mrcs").string(), stack.data(), side, side, count,
                                 fine.apix));
    const std::vector<std::string> args = {"--T", "t.mrcs", "--apixT", "0.201", "--apixM", "1.34",
                                           "--ang_step", "20", "a.mrc"};
    const std::vector<std::string> inputs = {"a.mrc", "t.mrcs"};
    ASSERT_EQ(run_with(dir, args, {"unlimited", "0", true}).status, 0);
    const std::map<std::string, std::string> reference = outputs_in(dir, inputs);
    ASSERT_EQ(reference.count("a_pellimark.box"), 1u);
    for (const auto& file : reference) fs::remove(dir / file.first);

    const RunResult refused = run_with(dir, args, {"plans-only device", "0", true, "12"});
    const size_t need_mb = stated_need_mb(refused);
    ASSERT_GT(need_mb, 0u);
    const RunResult r =
        run_with(dir, args, {"device of the need", "0", true, std::to_string(need_mb)});
    ASSERT_EQ(r.status, 0) << r.out;
    expect_same_files(outputs_in(dir, inputs), reference);
}

// A resumed batch, whose first micrograph is done: the need line names the
// micrograph the run took its memory for, the first that needs work.
TEST(RunDeviceMemory, TheNeedLineNamesTheFirstMicrographThatNeedsWork)
{
    REQUIRE_PROGRAM();
    const fs::path dir = batch_inputs("resumed");
    ASSERT_EQ(run_with(dir, {"--T", "t.mrcs", "--ang_step", "20", "a.mrc"}, {"a", "0", true}).status,
              0);
    const RunResult r = run_with(dir,
                                 {"--do_unfinished", "--T", "t.mrcs", "--ang_step", "20", "a.mrc",
                                  "b.mrc", "c.mrc"},
                                 {"plans-only device", "0", true, kPlansOnlyDeviceMB});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("micrograph b.mrc needs "), std::string::npos) << r.out;
}

// What a plan holds of its own beside its work area counts at least 2 MB,
// whatever less the device's free memory shows at its making, and as much
// as it shows beyond: the need stated where plans hold 0, 1 or 2 MB of their
// own is the same, and where they hold 3 MB it is 1 MB more for each of the
// run's 4 plans.
TEST(RunDeviceMemory, APlansOwnMemoryCountsAtLeastTwoMegabytes)
{
    REQUIRE_PROGRAM();
    const fs::path dir = batch_inputs("plan_own");
    auto need_mb = [&dir](int own_mb) {
        // The device holds the 4 plans, 2 MB more, but not the rest of the
        // need (about 10 MB).
        const RunResult r = run_with(dir, kBatchArgs,
                                     {"plans-only device", "0", true, std::to_string(4 * own_mb + 2),
                                      {"CORVANE_HOST_PLAN_OWN_MB=" + std::to_string(own_mb)}});
        return stated_need_mb(r);
    };
    const size_t at_allowance = need_mb(2);
    ASSERT_GT(at_allowance, 0u);
    EXPECT_EQ(need_mb(0), at_allowance);
    EXPECT_EQ(need_mb(1), at_allowance);
    EXPECT_EQ(need_mb(3), at_allowance + 4);
}

// A micrograph the run cannot pick for its size is refused for that before
// the run takes device memory for it: an odd size, or another size than
// the first micrograph's (a resumed batch whose first micrograph is done).
// On a device without room the run ends with that line, not the need line,
// having held no device memory.
TEST(RunDeviceMemory, AMicrographOfAWrongSizeIsRefusedForItBeforeTheRunTakesMemory)
{
    REQUIRE_PROGRAM();
    const fs::path dir = fresh_scratch_dir("wrong_size");
    write_inputs(dir, base_config(1036, 1000, 81), "a.mrc");
    write_inputs(dir, base_config(1024, 1000, 82), "narrower.mrc");
    program_runs::write_micrograph(dir / "odd.mrc", 1035, 1000, {});
    ASSERT_EQ(run_with(dir, {"a.mrc"}, {"a", "0", true}).status, 0);
    struct Case {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"odd.mrc"}, "Image size must be even in both dimensions!"},
        {{"--do_unfinished", "a.mrc", "narrower.mrc"},
         "micrograph narrower.mrc is 1024 x 1000 pixels, but this run is sized for 1036 x 1000 "
         "by the first micrograph"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const RunResult r = run_with(dir, c.args, {"1 MB device", "0", true, "1"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(" needs "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("host layer: device memory peak 0 bytes"), std::string::npos)
            << r.out;
    }
}

// A run refused for its folder (one it may not write, as another user) or
// skipping a micrograph for another user's files (in a folder with the
// sticky bit) says so on a device without room, as on any: the run checks
// a micrograph's set before it takes device memory for it.
TEST(RunDeviceMemory, ARunRefusedForItsFolderOrOtherUsersFilesSaysSoOnADeviceWithoutRoom)
{
    REQUIRE_PROGRAM();
    SKIP_WITHOUT_OTHER_USER();
    auto as_other_user_on_1_mb = [](const fs::path& dir, const std::vector<std::string>& args) {
        return run_process(other_user::as_other_user(args), dir.string(), true, [] {
            setenv("CORVANE_HOST_DEVICE_MB", "1", 1);
            setenv("CORVANE_HOST_PLAN_OWN_MB", "2", 1);
        });
    };
    const std::vector<std::string> args = {"--ang_step", "20", "a.mrc"};
    {
        SCOPED_TRACE("a folder the user may not write");
        const fs::path dir = other_user::folder_for_users("tiny_read_only", fs::perms(0755));
        write_inputs(dir, base_config(1036, 1000, 91), "a.mrc");
        fs::permissions(dir / "a.mrc", fs::perms(0644));
        const RunResult r = as_other_user_on_1_mb(dir, args);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("Cannot write in the folder .: "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(" needs "), std::string::npos) << r.out;
    }
    {
        SCOPED_TRACE("another user's set in a folder with the sticky bit");
        const fs::path dir = other_user::folder_for_users("tiny_sticky", fs::perms(01777));
        write_inputs(dir, base_config(1036, 1000, 92), "a.mrc");
        fs::permissions(dir / "a.mrc", fs::perms(0644));
        ASSERT_EQ(run_with(dir, args, {"root's run", "0", true}).status, 0);
        const RunResult r = as_other_user_on_1_mb(dir, args);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("Micrograph a.mrc is skipped, not done: "), std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find(" needs "), std::string::npos) << r.out;
    }
}

// The number of cuFFT plans a run makes, as the host layer counts the
// makings.
size_t plans_made(const fs::path& dir, const std::vector<std::string>& args)
{
    RunResult r = run_with(dir, args, {"plans counted", nullptr, true, "", {"CORVANE_HOST_FAIL=plan:0"}});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string key = "host layer: ";
    const size_t at = r.out.rfind(key);
    size_t plans = 0;
    char kind[16] = "";
    if (at == std::string::npos ||
        sscanf(r.out.c_str() + at + key.size(), "%zu %15s calls", &plans, kind) != 2 ||
        std::string(kind) != "plan")
        ADD_FAILURE() << "no plan count in\n" << r.out;
    return plans;
}

// A run holds one plan per shape and kind (the search's frame and the
// filters' padded frame, each forward and back, with the search's one
// worker on one core) and makes them all before its first micrograph, each
// twice as it measures what a plan of the shape holds, after one small plan
// that takes what cuFFT takes once, so that a batch makes no plan after it:
// square micrographs and others alike.
TEST(RunDeviceMemory, ARunMakesOnePlanPerShapeAndKindAndNoneAfterItsFirstMicrograph)
{
    REQUIRE_PROGRAM();
    const int sizes[][2] = {{1036, 1000}, {1024, 1024}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(testing::Message() << size[0] << " x " << size[1]);
        const fs::path dir = fresh_scratch_dir("plans_per_shape");
        write_inputs(dir, base_config(size[0], size[1], 61), "a.mrc");
        write_inputs(dir, base_config(size[0], size[1], 62), "b.mrc");
        EXPECT_EQ(plans_made(dir, {"--ang_step", "20", "a.mrc"}), 1 + 2 * 4u);
        EXPECT_EQ(plans_made(dir, {"--ang_step", "20", "a.mrc", "b.mrc", "a.mrc"}), 1 + 2 * 4u)
            << "plans made after the first micrograph";
    }
}
