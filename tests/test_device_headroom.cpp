// A pretend device of 8 GB that charges what a GPU charges: whole pages per
// allocation, 1 MB of work area per cuFFT plan beyond cuFFT's estimate, 2 MB
// per plan of its own and 3 MB once at the first plan, and that other
// processes share. On it, the
// template spectra cache keeps the headroom free at its start and at every
// block it allocates, and gives its blocks back when a checked allocation
// finds no memory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cache_runs.h"
#include "files/mrcfile.h"
#include "picker/pellimark50_search.h"
#include "picker/pellimark50_spectra.h"
#include "platform/device_buffer.h"
#include "platform/host_layer.h"
#include "pretend_device.h"
#include "program_runs.h"
#include "run_process.h"
#include "test_support.h"

namespace {

// Set before anything reads them: the host layer reads them once.
// The device is this test process's own (and its children's).
const bool kDeviceSet =
    setenv("CORVANE_HOST_DEVICE_MB", "8192", 1) == 0 &&
    setenv("CORVANE_HOST_PLAN_EXTRA_MB", "1", 1) == 0 &&
    setenv("CORVANE_HOST_FIRST_PLAN_MB", "3", 1) == 0 &&
    setenv("CORVANE_HOST_PLAN_OWN_MB", "2", 1) == 0 &&
    setenv("CORVANE_HOST_DEVICE_SHARED", scratch_path("shared_device").c_str(), 1) == 0;
constexpr size_t kMB = size_t(1) << 20;
constexpr size_t kDeviceBytes = size_t(8192) << 20;

size_t free_bytes() { return pretend_device_free(kDeviceBytes); }

}  // namespace

TEST(PretendGpu, ChargesPagesAWorkAreaBeyondTheEstimateAndTheFirstPlanOnce)
{
    ASSERT_TRUE(kDeviceSet);
    const size_t free0 = free_bytes();
    struct Case {
        size_t bytes, charged;
    } cases[] = {
        {1000, 1024},                        // small ones at 512-byte steps
        {kMB - 512, kMB - 512},
        {kMB, 2 * kMB},                      // from half a page on, whole pages
        {3 * kMB + 1, 4 * kMB},
        {4 * kMB, 4 * kMB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        void* p = nullptr;
        ASSERT_EQ(cudaMalloc(&p, c.bytes), cudaSuccess);
        EXPECT_EQ(free0 - free_bytes(), c.charged);
        EXPECT_EQ(cvgpu::device_allocation_bytes(c.bytes), c.charged);
        EXPECT_EQ(cudaFree(p), cudaSuccess);
    }
    EXPECT_EQ(free_bytes(), free0);

    size_t estimate = 0;
    ASSERT_EQ(cufftEstimate2d(600, 512, CUFFT_C2R, &estimate), CUFFT_SUCCESS);
    EXPECT_EQ(estimate, size_t(600) * 257 * sizeof(float2)) << "the estimate leaves out the extra";
    const size_t work = cvgpu::gpu_allocation_bytes(estimate + kMB);
    const size_t own = 2 * kMB;
    cufftHandle first, second, without_work_area;
    ASSERT_EQ(cufftPlan2d(&first, 600, 512, CUFFT_C2R), CUFFT_SUCCESS);
    EXPECT_EQ(free0 - free_bytes(), work + own + 3 * kMB) << "the first plan";
    ASSERT_EQ(cufftPlan2d(&second, 600, 512, CUFFT_C2R), CUFFT_SUCCESS);
    EXPECT_EQ(free0 - free_bytes(), 2 * (work + own) + 3 * kMB) << "a later plan";
    ASSERT_EQ(cufftCreate(&without_work_area), CUFFT_SUCCESS);
    ASSERT_EQ(cufftSetAutoAllocation(without_work_area, 0), CUFFT_SUCCESS);
    size_t reported = 0;
    ASSERT_EQ(cufftMakePlan2d(without_work_area, 600, 512, CUFFT_C2R, &reported), CUFFT_SUCCESS);
    EXPECT_EQ(reported, estimate + kMB);
    EXPECT_EQ(free0 - free_bytes(), 2 * (work + own) + own + 3 * kMB)
        << "a plan without a work area holds its own memory";
    for (cufftHandle plan : {first, second, without_work_area})
        EXPECT_EQ(cufftDestroy(plan), CUFFT_SUCCESS);
    EXPECT_EQ(free0 - free_bytes(), 3 * kMB) << "the one-time charge stays";
}

TEST(SpectraCache, BudgetLeavesTheNeedAndTheHeadroomFree)
{
    ASSERT_TRUE(kDeviceSet);
    struct Headroom {
        size_t total, headroom;
    } headrooms[] = {
        {kMB, 256 * kMB},
        {size_t(5000) << 20, 256 * kMB},
        {kDeviceBytes, kDeviceBytes / 20},
        {size_t(80) << 30, size_t(4) << 30},
    };
    for (const Headroom& h : headrooms)
        EXPECT_EQ(device_memory_headroom(h.total), h.headroom) << h.total;

    const size_t headroom = kDeviceBytes / 20;
    const size_t room = 300 * kMB;
    const size_t free0 = free_bytes();
    setenv("CORVANE_SPECTRA_CACHE_MB", "100000", 1);
    EXPECT_EQ(template_spectra_budget(room), free0 - room - headroom)
        << "a budget beyond the device";
    {
        Ballast most(free0 - room - headroom + kMB);
        EXPECT_EQ(template_spectra_budget(room), 0u) << "nothing beyond the headroom";
    }
    unsetenv("CORVANE_SPECTRA_CACHE_MB");
    {
        Ballast most(free0 - room - headroom - 100 * kMB);
        EXPECT_EQ(template_spectra_budget(room), 100 * kMB) << "the default budget";
    }
    EXPECT_EQ(template_spectra_budget(room), kDeviceBytes / 4) << "the default budget";
}

// Free memory is read again for every block: a block is allocated only
// while what it leaves free covers what the cache was told to keep free.
TEST(SpectraCache, EveryBlockLeavesTheMemoryToKeepFree)
{
    ASSERT_TRUE(kDeviceSet);
    // 30 spectra of a 1024 x 1024 frame lie in 3 blocks of 10, 42 MB each.
    const size_t values = 513 * 1024, kept = 30;
    ASSERT_EQ(template_spectra_blocks(kept, values), 3u);
    const size_t block = cvgpu::gpu_allocation_bytes(10 * values * sizeof(float2));
    ASSERT_EQ(block, 42 * kMB);
    const size_t keep_free = 300 * kMB;
    const size_t held0 = hostlayer::device_bytes_held();
    {
        Ballast others(free_bytes() - keep_free - block - block / 2);
        Template_Spectra spectra(kept, values, keep_free);
        EXPECT_NE(spectra.slot_to_fill(0), nullptr) << "the first block leaves enough free";
        EXPECT_EQ(spectra.slot_to_fill(1), nullptr) << "the second would not";
        EXPECT_EQ(spectra.slot_to_fill(2), nullptr);
        EXPECT_NE(spectra.slot_to_fill(3), nullptr) << "in the first block";
        EXPECT_EQ(hostlayer::device_bytes_held() - held0 - others.bytes, block);
    }
    EXPECT_EQ(hostlayer::device_bytes_held(), held0);
}

// A search problem on the device: a 256 x 256 micrograph, a full mask and
// a 20 x 14 template, searched at 120 angles (kept spectra of 129 x 256
// values, two blocks of 60 per template); the score and angle maps of a
// search of it as template number `index` of a store (or none).
struct Search_Problem {
    static constexpr int nx = 256, ny = 256, tnx = 20, tny = 14;
    static constexpr size_t n = size_t(nx) * ny;
    float* m;
    float* w;
    float* t;
    cvgpu::DeviceBuffer<float> S{n}, P{n};

    Search_Problem()
    {
        std::vector<float> mic(n), tmpl(size_t(tnx) * tny), ones(n, 1.0f);
        unsigned state = 99u;
        for (float& v : mic) {
            state = state * 1664525u + 1013904223u;
            v = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
        }
        for (int y = 0; y < tny; ++y)
            for (int x = 0; x < tnx; ++x)
                tmpl[size_t(y) * tnx + x] =
                    std::exp(-((x - 6.0f) * (x - 6.0f) + (y - 7.0f) * (y - 7.0f)) / 9.0f);
        m = device_copy(mic);
        w = device_copy(ones);
        t = device_copy(tmpl);
    }
    ~Search_Problem()
    {
        for (float* p : {m, w, t}) cudaFree(p);
    }
    std::vector<float> search(Search_Store* store, int index = 0)
    {
        pellimark_ccmax_psi_by_one_template(store, index, m, w, S.get(), P.get(), 1, nx, ny, t,
                                            tnx, tny, 7.0f, 0.0f, 359.0f, 3.0f);
        std::vector<float> maps = host_copy(S.get(), n);
        std::vector<float> angles = host_copy(P.get(), n);
        maps.insert(maps.end(), angles.begin(), angles.end());
        return maps;
    }
};

// Workers that allocate blocks side by side on a device whose allocations
// take time, so that free memory read meanwhile does not show them yet:
// the blocks being allocated count as taken, and what the cache was told
// to keep free stays free.
TEST(SpectraCache, BlocksAllocatedSideBySideOnASlowDeviceLeaveTheMemoryToKeepFree)
{
    ASSERT_TRUE(kDeviceSet);
    const size_t values = 513 * 1024, kept = 30;  // 3 blocks of 42 MB, as above
    const size_t block = cvgpu::gpu_allocation_bytes(10 * values * sizeof(float2));
    const size_t keep_free = 300 * kMB;
    const size_t held0 = hostlayer::device_bytes_held();
    {
        Ballast others(free_bytes() - keep_free - block - block / 2);
        Template_Spectra spectra(kept, values, keep_free);
        hostlayer::set_malloc_delay_ms(100);
        std::vector<std::thread> workers;
        for (size_t a = 0; a < 3; ++a)  // angle a lies in block a
            workers.emplace_back([&spectra, a] { spectra.slot_to_fill(a); });
        for (std::thread& t : workers) t.join();
        hostlayer::set_malloc_delay_ms(0);
        EXPECT_GE(free_bytes(), keep_free) << "blocks being allocated were not counted";
        EXPECT_EQ(hostlayer::device_bytes_held() - held0 - others.bytes, block);
    }
    EXPECT_EQ(hostlayer::device_bytes_held(), held0);
}

// A checked allocation that finds no memory while the store keeps spectra
// gets their memory: the store gives every block back and keeps nothing
// more, the allocation is made, and the searches' maps stay the same.
TEST(SpectraCache, GivesItsBlocksBackToAnAllocationThatFindsNoMemory)
{
    ASSERT_TRUE(kDeviceSet);
    Search_Problem problem;
    auto search = [&](Search_Store* store) { return problem.search(store); };
    const std::vector<float> without = search(nullptr);

    Search_Store* store = search_store_new(1, size_t(1) << 30, 0);
    EXPECT_ALL_SAME_BITS(search(store), without) << "filling the kept spectra";
    const size_t held_with = hostlayer::device_bytes_held();
    // 120 spectra of 129 x 256 values, in two blocks of 60.
    ASSERT_EQ(template_spectra_blocks(120, 129 * 256), 2u);
    const size_t kept_bytes = 2 * cvgpu::device_allocation_bytes(60 * 129 * 256 * sizeof(float2));
    {
        // Free memory falls short of the allocation by half the kept spectra.
        Ballast others(free_bytes() - 10 * kMB);
        const size_t wanted = 10 * kMB + kept_bytes / 2;
        cvgpu::DeviceBuffer<char> work(wanted);
        EXPECT_NE(work.get(), nullptr);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the failure before the retry is gone";
        EXPECT_EQ(hostlayer::device_bytes_held(),
                  held_with - kept_bytes + cvgpu::device_allocation_bytes(wanted) + others.bytes);
    }
    EXPECT_EQ(search_store_take_given_back(store), kept_bytes);
    EXPECT_EQ(search_store_take_given_back(store), 0u);
    EXPECT_FALSE(cvgpu::memory_giver().load()()) << "nothing is left to give back";
    EXPECT_ALL_SAME_BITS(search(store), without) << "recomputing what was kept";
    EXPECT_EQ(hostlayer::device_bytes_held(), held_with - kept_bytes) << "nothing is kept again";
    search_store_delete(store);
    EXPECT_EQ(cvgpu::memory_giver().load(), nullptr);
}

// Once the store has given its spectra back (here during the first of three
// templates' searches, as an allocation that finds no memory asks), a
// template searched for the first time keeps nothing either: no new blocks,
// the same maps.
TEST(SpectraCache, AfterTheGiveBackATemplateSearchedTheFirstTimeTakesNoBlocks)
{
    ASSERT_TRUE(kDeviceSet);
    Search_Problem problem;
    const std::vector<float> without = problem.search(nullptr);
    Search_Store* store = search_store_new(3, size_t(1) << 30, 0);
    const size_t held0 = hostlayer::device_bytes_held();
    EXPECT_ALL_SAME_BITS(problem.search(store, 0), without);
    EXPECT_GT(hostlayer::device_bytes_held(), held0) << "the first template's spectra are kept";
    EXPECT_TRUE(cvgpu::memory_giver().load()());
    const size_t held_after = hostlayer::device_bytes_held();
    for (int index : {1, 2}) {
        SCOPED_TRACE(index);
        EXPECT_ALL_SAME_BITS(problem.search(store, index), without);
        EXPECT_EQ(hostlayer::device_bytes_held(), held_after) << "new blocks after the give-back";
    }
    search_store_delete(store);
}

// What one process holds on a shared device is what the others find taken:
// the program, started with the same device, sees what this process holds;
// and what a process held when it ended, even at a failure that runs no
// exit handler, is free again, as a GPU frees it.
TEST(PretendGpu, ProcessesSharingTheDeviceSeeWhatEachHolds)
{
    ASSERT_TRUE(kDeviceSet);
#ifdef CORVANE_CPU
    const std::filesystem::path dir = fresh_scratch_dir("shared_run");
    std::vector<float> image(size_t(1036) * 1000, 1.0f);
    mrcf_write_xyz_data((dir / "a.mrc").c_str(), image.data(), 1036, 1000, 1, 1.0f);
    const size_t free0 = free_bytes();
    {
        Ballast held_here(free0 - 5 * kMB);
        RunResult r = run_process({CORVANE_CPU, "a.mrc"}, dir.string(), true);
        EXPECT_EQ(r.status, 1) << r.out;
        // What was free when it began taking its memory, once what cuFFT
        // takes at the process's first plan (3 MB here) was taken.
        EXPECT_NE(r.out.find("but the device has 2 MB free of 8192 MB"), std::string::npos)
            << r.out;
    }
    // The run fails at its first transform, holding its memory.
    RunResult failed = run_process({CORVANE_CPU, "a.mrc"}, dir.string(), true,
                                   [] { setenv("CORVANE_HOST_FAIL", "exec:1", 1); });
    EXPECT_EQ(failed.status, 1) << failed.out;
    EXPECT_NE(failed.out.find("cufftExecR2C failed"), std::string::npos) << failed.out;
    EXPECT_EQ(free_bytes(), free0) << "what the ended run held is free";
#else
    GTEST_SKIP() << "the host program is not built";
#endif
}

#ifdef CORVANE_CPU
namespace {

// Runs the host program in dir on the device this process shares, on one
// core, with the template spectra cache's budget (null: the default);
// while_running as run_process's.
RunResult run_on_shared_device(const fs::path& dir, const std::vector<std::string>& args,
                               const char* budget,
                               const std::function<void(pid_t)>& while_running = {})
{
    std::vector<std::string> argv = {CORVANE_CPU};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(
        argv, dir.string(), true,
        [budget] {
            if (budget != nullptr)
                setenv("CORVANE_SPECTRA_CACHE_MB", budget, 1);
            else
                unsetenv("CORVANE_SPECTRA_CACHE_MB");
            setenv("CORVANE_HOST_MODULE_MB", "1", 1);
            pin_to_first_cpu();
        },
        while_running);
}

// The figure after `key` in a run's console (0 when it is not there).
size_t figure_after(const RunResult& r, const std::string& key)
{
    const size_t at = r.out.find(key);
    EXPECT_NE(at, std::string::npos) << key << " in\n" << r.out;
    return at == std::string::npos ? 0 : std::stoull(r.out.substr(at + key.size()));
}

// Whether process pid still runs (it has not ended, though not yet waited for).
bool still_running(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Micrographs of 1036 x 1000 pixels a.mrc, b.mrc, ... (count of them) and a
// stack t.mrcs of three templates, in the fresh folder `folder`.
fs::path batch_inputs(const std::string& folder, int count)
{
    const fs::path dir = fresh_scratch_dir(folder);
    for (int i = 0; i < count; ++i) {
        synth::Config c = base_config(1036, 1000, 71 + static_cast<uint64_t>(i));
        c.n_shapes = 3;
        write_inputs(dir, c, std::string(1, static_cast<char>('a' + i)) + ".mrc",
                     i == 0 ? "t.mrcs" : "");
    }
    return dir;
}

// Whether the first micrograph's work has begun in dir: its first output
// file is begun (a name beside the inputs and lock files).
bool work_begun(const fs::path& dir, const std::vector<std::string>& inputs)
{
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".lock") == 0) continue;
        bool input = false;
        for (const std::string& i : inputs) input = input || name == i;
        if (!input) return true;
    }
    return false;
}

// Runs args (micrographs a.mrc and b.mrc, templates t.mrcs) on a fresh batch
// until it is finished, then with --do_unfinished and again as it was, with
// nothing free on the device.
void expect_skipped_run_needs_no_device_memory(const std::vector<std::string>& args)
{
    const fs::path dir = batch_inputs("skipped_batch", 2);
    const std::vector<std::string> inputs = {"a.mrc", "b.mrc", "t.mrcs"};
    RunResult first = run_on_shared_device(dir, args, nullptr);
    ASSERT_EQ(first.status, 0) << first.out;
    const std::map<std::string, std::string> finished = outputs_in(dir, inputs);
    ASSERT_EQ(finished.count("b_pellimark.box"), 1u);

    Ballast everything(free_bytes());
    ASSERT_EQ(free_bytes(), 0u);
    std::vector<std::string> unfinished = {"--do_unfinished"};
    unfinished.insert(unfinished.end(), args.begin(), args.end());
    RunResult skipped = run_on_shared_device(dir, unfinished, nullptr);
    EXPECT_EQ(skipped.status, 0) << skipped.out;
    for (const char* m : {"a.mrc", "b.mrc"})
        EXPECT_NE(skipped.out.find(std::string("Micrograph ") + m +
                                   " has already been processed. Automatically skipped."),
                  std::string::npos)
            << skipped.out;
    EXPECT_EQ(figure_after(skipped, "host layer: device memory peak "), 0u);
    EXPECT_EQ(outputs_in(dir, inputs), finished);

    RunResult redone = run_on_shared_device(dir, args, nullptr);
    EXPECT_EQ(redone.status, 1) << redone.out;
    EXPECT_NE(redone.out.find("needs at least"), std::string::npos) << redone.out;
    EXPECT_NE(redone.out.find("but the device has 0 MB free of 8192 MB"), std::string::npos)
        << redone.out;
    EXPECT_EQ(redone.out.find("Error while processing micrograph"), std::string::npos)
        << redone.out;
    EXPECT_EQ(outputs_in(dir, inputs), finished);
}

}  // namespace

// A --do_unfinished run of a finished batch needs no device memory: on a
// device with nothing free it skips every micrograph and ends with status 0,
// also where its templates are to be rescaled to the micrographs' pixel
// size. The same run redoing the batch needs its memory and is refused up
// front, the files as they were.
TEST(SharedDevice, ARunWhoseEveryMicrographIsSkippedNeedsNoDeviceMemory)
{
    ASSERT_TRUE(kDeviceSet);
    for (const char* apixT : {"1.34", "1.6"}) {
        SCOPED_TRACE(std::string("--apixT ") + apixT);
        expect_skipped_run_needs_no_device_memory({"--T", "t.mrcs", "--apixM", "1.34", "--apixT",
                                                   apixT, "--ang_step", "20", "a.mrc", "b.mrc"});
    }
}

namespace {

// The need line of a run's console: the need, whether it is a least figure,
// and the device's free and total memory it states, in MB.
struct Need_Line {
    bool found = false, at_least = false;
    size_t need = 0, free = 0, total = 0;
};
Need_Line need_line(const RunResult& r)
{
    Need_Line line;
    const size_t at = r.out.find(" needs ");
    if (at == std::string::npos) return line;
    const char* text = r.out.c_str() + at + 7;
    line.at_least = strncmp(text, "at least ", 9) == 0;
    if (line.at_least) text += 9;
    line.found = sscanf(text, "%zu MB of device memory at --speed %*d, but the device has %zu MB "
                              "free of %zu MB",
                        &line.need, &line.free, &line.total) == 3;
    return line;
}

// Another process's use of the device: it holds `bytes`, gives them back,
// and again, each for `period`, on a thread of this process, until it is
// destroyed.
class Churn {
public:
    Churn(size_t bytes, std::chrono::microseconds period)
        : thread_([this, bytes, period] {
              while (!stop_) {
                  const bool held = hostlayer::reserve_device_bytes(bytes);
                  std::this_thread::sleep_for(period);
                  if (held) hostlayer::release_device_bytes(bytes);
                  std::this_thread::sleep_for(period);
              }
          })
    {
    }
    ~Churn()
    {
        stop_ = true;
        thread_.join();
    }
    Churn(const Churn&) = delete;
    Churn& operator=(const Churn&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

// While another process allocates and frees 256 MB on the device, again and
// again, a run refused for want of memory states the need that it states on
// a quiet device, within 2 MB, and the device's free and total memory of one
// reading: never more free than total, and less free than the need. The
// device holds the run's plans but not its need (570 MB at --speed 1 for a
// 4096 x 4096 micrograph), whatever the other process holds; its
// allocations take no time or as long as a GPU's may, which makes every
// plan's making slow (every sample of the plans' memory spans the other
// process's changes then).
TEST(SharedDevice, TheStatedNeedHoldsWhileAnotherProcessAllocatesAndFrees)
{
    ASSERT_TRUE(kDeviceSet);
    const fs::path dir = fresh_scratch_dir("busy_device");
    // Pixels all 0, taking no room on the disk: the run is refused before it
    // reads them.
    program_runs::write_header_only(dir / "m.mrc", 4096, 4096, 1, size_t(4096) * 4096 * sizeof(float));
    const std::vector<std::string> args = {"--speed", "1", "m.mrc"};
    const size_t churn = 256 * kMB;
    Ballast others(free_bytes() - 40 * kMB - churn);
    const RunResult quiet = run_on_shared_device(dir, args, "0");
    const Need_Line stated = need_line(quiet);
    ASSERT_TRUE(stated.found && !stated.at_least) << quiet.out;
    std::printf("quiet device: needs %zu MB, %zu MB free of %zu MB\n", stated.need, stated.free,
                stated.total);
    struct Trial {
        const char* what;
        const char* malloc_delay_ms;
        std::chrono::microseconds period;
    } trials[] = {
        {"allocations without delay, changes every 0.2 ms", "0", std::chrono::microseconds(200)},
        {"allocations of 3 ms, changes every 1 ms", "3", std::chrono::microseconds(1000)},
        {"allocations of 3 ms, changes every 5 ms", "3", std::chrono::microseconds(5000)},
    };
    for (const Trial& t : trials) {
        SCOPED_TRACE(t.what);
        setenv("CORVANE_HOST_MALLOC_DELAY_MS", t.malloc_delay_ms, 1);
        for (int k = 0; k < 4; ++k) {
            RunResult busy;
            {
                Churn other_process(churn, t.period);
                busy = run_on_shared_device(dir, args, "0");
            }
            EXPECT_EQ(busy.status, 1) << busy.out;
            const Need_Line line = need_line(busy);
            ASSERT_TRUE(line.found) << busy.out;
            std::printf("%s: needs %s%zu MB, %zu MB free of %zu MB\n", t.what,
                        line.at_least ? "at least " : "", line.need, line.free, line.total);
            EXPECT_FALSE(line.at_least) << busy.out;
            EXPECT_LE(line.need, stated.need + 2) << busy.out;
            EXPECT_GE(line.need + 2, stated.need) << busy.out;
            EXPECT_LE(line.free, line.total) << busy.out;
            EXPECT_LT(line.free, line.need) << busy.out;
        }
        unsetenv("CORVANE_HOST_MALLOC_DELAY_MS");
    }
}

// The need line tells a user how much more the device must have free: a
// run refused with "needs N MB ..., but the device has F MB free" starts
// once N - F MB more are free, on a device where cuFFT takes 3 MB once per
// process (at its first plan) and every plan holds 2 MB of its own; the
// line's free memory is read once that is taken, as the need leaves it out.
TEST(SharedDevice, ARunStartsOnceTheDeviceHasWhatTheNeedLineSaysIsMissing)
{
    ASSERT_TRUE(kDeviceSet);
    const fs::path dir = batch_inputs("what_is_missing", 1);
    const std::vector<std::string> args = {"--T", "t.mrcs", "--ang_step", "20", "a.mrc"};
    const size_t free_mb = 16;  // the plans' 8 MB and 3 MB once, not the rest
    Need_Line refusal;
    {
        Ballast others(free_bytes() - free_mb * kMB);
        const RunResult r = run_on_shared_device(dir, args, "0");
        EXPECT_EQ(r.status, 1) << r.out;
        refusal = need_line(r);
        ASSERT_TRUE(refusal.found && !refusal.at_least) << r.out;
        ASSERT_LT(refusal.free, refusal.need) << r.out;
    }
    const size_t missing_mb = refusal.need - refusal.free;
    Ballast others(free_bytes() - (free_mb + missing_mb) * kMB);
    const RunResult r = run_on_shared_device(dir, args, "0");
    EXPECT_EQ(r.status, 0) << missing_mb << " MB more free\n" << r.out;
}

// A plan that fails while the run works out its need is a shortage of
// device memory only where the device's free memory says so: cuFFT's
// CUFFT_ALLOC_FAILED where the device lacks the need, and cuFFT 11's
// CUFFT_INTERNAL_ERROR where it also has less free than the least headroom
// (256 MB). Then the need line says that the run needs at least its figure,
// as the plans not made are counted at 2 MB each, and that figure is no
// more than the need stated where the plans are made. Otherwise the run
// ends with cuFFT's own line.
TEST(SharedDevice, APlanThatFailsIsAShortageWhereTheDevicesFreeMemorySaysSo)
{
    ASSERT_TRUE(kDeviceSet);
    const fs::path dir = batch_inputs("plan_failure", 1);
    const std::vector<std::string> args = {"--T", "t.mrcs", "--ang_step", "20", "a.mrc"};
    size_t need_mb = 0;
    {
        Ballast plans_only(free_bytes() - 14 * kMB);
        const Need_Line line = need_line(run_on_shared_device(dir, args, "0"));
        ASSERT_TRUE(line.found && !line.at_least);
        need_mb = line.need;
    }
    ASSERT_GT(need_mb, 14u);
    const std::string internal_line =
        "cufftMakePlan2d failed: CUFFT_INTERNAL_ERROR: driver or internal cuFFT library error";
    const std::string alloc_line =
        "cufftMakePlan2d failed: CUFFT_ALLOC_FAILED: cuFFT failed to allocate GPU or CPU memory";
    struct Case {
        const char* what;
        size_t free_mb;                 // 0: all that is free
        std::vector<const char*> host;  // settings of the run
        std::string line;               // "": the need line
    } cases[] = {
        {"injected CUFFT_ALLOC_FAILED, the device free", 0, {"CORVANE_HOST_FAIL=plan:3"},
         alloc_line},
        {"injected CUFFT_INTERNAL_ERROR, the device free", 0,
         {"CORVANE_HOST_FAIL=plan:3", "CORVANE_HOST_CUFFT_SHORTAGE=internal"}, internal_line},
        {"injected CUFFT_INTERNAL_ERROR, the need free but not the headroom", 200,
         {"CORVANE_HOST_FAIL=plan:3", "CORVANE_HOST_CUFFT_SHORTAGE=internal"}, internal_line},
        {"a device short of plans, CUFFT_ALLOC_FAILED", 4, {}, ""},
        {"a device short of plans, CUFFT_INTERNAL_ERROR", 4,
         {"CORVANE_HOST_CUFFT_SHORTAGE=internal"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ballast others(c.free_mb == 0 ? 0 : free_bytes() - c.free_mb * kMB);
        for (const char* setting : c.host) putenv(const_cast<char*>(setting));
        const RunResult r = run_on_shared_device(dir, args, "0");
        for (const char* setting : c.host)
            unsetenv(std::string(setting, strchr(setting, '=')).c_str());
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.out.find("Template 001"), std::string::npos) << r.out;
        const Need_Line line = need_line(r);
        if (!c.line.empty()) {
            EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
            EXPECT_FALSE(line.found) << r.out;
            continue;
        }
        ASSERT_TRUE(line.found) << r.out;
        EXPECT_TRUE(line.at_least) << r.out;
        EXPECT_LE(line.need, need_mb) << r.out;
        EXPECT_EQ(line.free, c.free_mb) << r.out;
    }
}

// Another process that takes every free byte of the device once a run has
// taken its memory leaves the run finishing with the files of a lone run:
// after taking its memory a run allocates nothing (its cache gives way).
TEST(SharedDevice, AnotherProcessTakingEveryFreeByteLeavesAStartedRunFinishing)
{
    ASSERT_TRUE(kDeviceSet);
    const std::vector<std::string> inputs = {"a.mrc", "b.mrc", "c.mrc", "t.mrcs"};
    const std::vector<std::string> args = {"--T", "t.mrcs", "--ang_step", "5",
                                           "a.mrc", "b.mrc", "c.mrc"};
    const fs::path lone_dir = batch_inputs("lone_batch", 3);
    RunResult lone = run_on_shared_device(lone_dir, args, "0");
    ASSERT_EQ(lone.status, 0) << lone.out;

    const fs::path dir = batch_inputs("crowded_batch", 3);
    size_t grabbed = 0;
    bool grabbed_while_running = false;
    RunResult r = run_on_shared_device(dir, args, nullptr, [&](pid_t pid) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (grabbed == 0 && std::chrono::steady_clock::now() < deadline && still_running(pid)) {
            const size_t free = free_bytes();
            if (work_begun(dir, inputs) && hostlayer::reserve_device_bytes(free)) {
                grabbed = free;
                grabbed_while_running = still_running(pid);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    if (grabbed > 0) hostlayer::release_device_bytes(grabbed);
    EXPECT_TRUE(grabbed_while_running) << "the run ended before its memory was seen taken";
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(outputs_in(dir, inputs), outputs_in(lone_dir, inputs));
}

// On a large shared device where other processes hold most of the memory,
// and take more once the run has started, a run and its cache (with a
// budget beyond the device) leave free the headroom of the device's total,
// a twentieth of it here, not one worked out from what is free: when the
// cache's budget is set and at each block it allocates.
TEST(SharedDevice, TheRunAndItsCacheLeaveTheHeadroomOfTheDevicesTotalFree)
{
    ASSERT_TRUE(kDeviceSet);
    const size_t headroom = kDeviceBytes / 20;
    const std::vector<std::string> inputs = {"a.mrc", "b.mrc", "t.mrcs"};
    const std::vector<std::string> args = {"--T", "t.mrcs", "--ang_step", "2", "a.mrc", "b.mrc"};
    const size_t cases[][2] = {{600, 0}, {600, 150}};  // MB free, then MB more taken
    for (const auto& c : cases) {
        const size_t free_mb = c[0], more_mb = c[1];
        SCOPED_TRACE(testing::Message() << free_mb << " MB free, then " << more_mb
                                        << " MB more held elsewhere");
        const fs::path dir = batch_inputs("headroom_batch", 2);
        Ballast others(free_bytes() - free_mb * kMB);
        bool more_taken = false;
        RunResult r = run_on_shared_device(dir, args, "100000", [&](pid_t pid) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (more_mb > 0 && !more_taken && std::chrono::steady_clock::now() < deadline &&
                   still_running(pid)) {
                if (work_begun(dir, inputs))
                    more_taken = hostlayer::reserve_device_bytes(more_mb * kMB);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        if (more_taken) hostlayer::release_device_bytes(more_mb * kMB);
        EXPECT_EQ(more_taken, more_mb > 0);
        ASSERT_EQ(r.status, 0) << r.out;
        const size_t peak = figure_after(r, "host layer: device memory peak ");
        EXPECT_LE(peak, (free_mb - more_mb) * kMB - headroom) << "the run took the headroom";
        if (more_mb == 0) {
            EXPECT_GT(peak, 50 * kMB) << "the cache keeps spectra beyond the headroom";
        }
    }
}
#endif
