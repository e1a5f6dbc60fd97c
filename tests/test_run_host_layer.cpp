// End-to-end runs that need the host layer's pretend GPU, so they have no
// twin against the GPU build: calls made to fail with CORVANE_HOST_FAIL, and
// pretend devices (CORVANE_HOST_DEVICES), several or none.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "program_runs.h"
#include "road_runs.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using road_runs::kOptions;
using road_runs::run_program;
using road_runs::write_micrograph;

TEST(RunDevices, SecondOfTwoDevicesPicksWhatTheFirstPicks)
{
    // Two micrographs, so that the next is read ahead while one is picked,
    // and the peak search of each template on a thread of its own: every
    // thread that touches device memory must work on the chosen device.
    fs::path dir = fresh_scratch_dir("run_devices");
    write_micrograph(dir / "a.mrc", 512, 512, {{100, 100}, {300, 120}, {180, 320}});
    write_micrograph(dir / "b.mrc", 512, 512, {{380, 360}, {120, 400}});
    const std::vector<std::string> outputs = {"a_pellimark.box", "a_pellimark.star",
                                              "a_nonunique.box", "b_pellimark.box",
                                              "b_pellimark.star", "b_nonunique.box"};
    std::vector<std::string> on_first;
    for (int gid : {0, 1}) {
        SCOPED_TRACE("--gid " + std::to_string(gid));
        RunResult r = run_program(dir,
                                  std::string(kOptions) + "--cc_cutoff 0 --gid " +
                                      std::to_string(gid) + " a.mrc b.mrc",
                                  "CORVANE_HOST_DEVICES=2");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("       --gid                  " + std::to_string(gid) + "\n"),
                  std::string::npos)
            << r.out;
        std::vector<std::string> files;
        for (const std::string& name : outputs) files.push_back(read_all(dir / name));
        ASSERT_FALSE(files[0].empty());
        if (gid == 0)
            on_first = files;
        else
            for (size_t k = 0; k < outputs.size(); ++k)
                EXPECT_EQ(files[k], on_first[k]) << outputs[k] << " differs from --gid 0's";
    }
}

TEST(RunDevices, NoUsableDeviceEndsTheRunWithTheRuntimesReason)
{
    fs::path dir = fresh_scratch_dir("run_no_device");
    write_micrograph(dir / "a.mrc", 512, 512, {});
    struct Case {
        const char* setting;
        const char* reason;
    } cases[] = {
        {"no-driver", "CUDA driver version is insufficient for CUDA runtime version"},
        {"0", "no CUDA-capable device is detected"},
    };
    for (const Case& c : cases) {
        RunResult r = run_program(dir, std::string(kOptions) + "a.mrc",
                                  std::string("CORVANE_HOST_DEVICES=") + c.setting);
        EXPECT_EQ(r.status, 1) << c.setting;
        EXPECT_NE(r.out.find(std::string("Warning: no GPU device found! (cudaGetDeviceCount: ") +
                             c.reason + ")\n"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("Failed to find any usable GPU device!"), std::string::npos) << r.out;
        EXPECT_EQ(program_runs::dir_contents(dir).size(), 1u) << c.setting;  // a.mrc alone
    }
}

// Runs the program in dir with each value of the host-layer setting
// `variable`: every one stops the run with the host layer's line naming the
// setting and what it expects.
void expect_unreadable_setting(const fs::path& dir, const std::string& variable,
                               std::initializer_list<const char*> values,
                               const std::string& expected)
{
    for (const char* value : values) {
        const std::string setting = variable + "=" + value;
        RunResult r =
            run_program(dir, std::string(kOptions) + "a.mrc", std::vector<std::string>{setting});
        EXPECT_NE(r.status, 0) << setting;
        EXPECT_NE(r.out.find("host layer: " + setting + ": expected " + expected),
                  std::string::npos)
            << r.out;
    }
}

TEST(RunDevices, UnreadableDeviceSettingStopsTheHostLayer)
{
    fs::path dir = fresh_scratch_dir("run_device_setting");
    write_micrograph(dir / "a.mrc", 512, 512, {});
    expect_unreadable_setting(dir, "CORVANE_HOST_DEVICES",
                              {"two", "-1", "2x", "65", "no_driver", "9.", "9.0,", "9.10", "0.5",
                               "100.0", "8.6;9.0", " 8.6"},
                              "a number of devices from 0 to 64, compute capabilities such as "
                              "8.6,9.0, or no-driver");
    expect_unreadable_setting(dir, "CORVANE_HOST_GPU_CODE", {"sm89", "sm_89,compute_89", "8.9", " "},
                              "words sm_XY or compute_XY");
}

TEST(RunDevices, AProgramBuiltForOneArchitectureRefusesAGpuOfAnother)
{
    // The program pretends to carry native code for 8.9 alone (as a GPU
    // build of -DCMAKE_CUDA_ARCHITECTURES=89-real does): a 9.0 or 12.0 GPU
    // cannot run it, an 8.9 GPU or PTX from 8.6 up can.
    fs::path dir = fresh_scratch_dir("run_device_code");
    write_micrograph(dir / "a.mrc", 512, 512, {{100, 100}, {300, 120}});
    struct Case {
        const char* code;
        const char* devices;
        const char* options;
        const char* refusal;  // nullptr: the run picks
    } cases[] = {
        {"sm_89", "9.0", "",
         "Warning: GPU 0 has compute capability 9.0, which this program has no GPU code for (it "
         "carries sm_89)!\n"},
        {"sm_89", "12.0,8.9", "--gid 0 ",
         "Warning: GPU 0 has compute capability 12.0, which this program has no GPU code for (it "
         "carries sm_89); --gid 1 (compute capability 8.9) would fit!\n"},
        {"sm_89 sm_90", "8.6", "",
         "Warning: GPU 0 has compute capability 8.6, which this program has no GPU code for (it "
         "carries sm_89, sm_90)!\n"},
        {"sm_89", "8.9", "", nullptr},
        {"sm_89", "12.0,8.9", "--gid 7 ", nullptr},
        {"compute_86", "12.0", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " on " + c.devices);
        RunResult r = run_program(dir, std::string(kOptions) + c.options + "a.mrc",
                                  std::vector<std::string>{
                                      std::string("CORVANE_HOST_GPU_CODE=") + c.code,
                                      std::string("CORVANE_HOST_DEVICES=") + c.devices});
        if (c.refusal == nullptr) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_NE(r.out.find("File a.mrc finished."), std::string::npos) << r.out;
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.refusal), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Failed to find any usable GPU device!"), std::string::npos) << r.out;
        EXPECT_EQ(program_runs::dir_contents(dir).size(), 1u);  // a.mrc alone
    }
}

// The number of calls of one kind (malloc, launch, plan, exec) a run makes,
// as the host layer counts them with CORVANE_HOST_FAIL=<kind>:0, under the
// further settings env.
unsigned long long calls_of_run(const fs::path& dir, const char* kind, const std::string& args,
                                const std::string& env = "")
{
    RunResult r =
        run_program(dir, args, std::string("CORVANE_HOST_FAIL=") + kind + ":0 " + env);
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string line = "host layer: ";
    size_t at = r.out.rfind(line);
    unsigned long long calls = 0;
    char word[16] = "";
    if (at == std::string::npos ||
        sscanf(r.out.c_str() + at + line.size(), "%llu %15s calls", &calls, word) != 2 ||
        std::string(word) != kind)
        ADD_FAILURE() << "no " << kind << " count in\n" << r.out;
    return calls;
}

// The last line of a console, without its line end.
std::string last_line(const std::string& console)
{
    size_t end = console.size();
    if (end > 0 && console[end - 1] == '\n') --end;
    size_t begin = console.rfind('\n', end - 1);
    return console.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin + 1));
}

// A micrograph after the first allocates no device memory and makes no
// cuFFT plan, with the template spectra cache at its default and off: the
// run took its working memory at start-up and holds its plans, so nothing
// there can find the device short.
TEST(RunFaults, ALaterMicrographAllocatesNothingAndMakesNoPlan)
{
    fs::path dir = fresh_scratch_dir("road_no_allocation");
    write_micrograph(dir / "a.mrc", 512, 512, {{100, 100}, {300, 120}, {180, 320}});
    const std::string options = std::string(kOptions) + "--cc_cutoff 0 ";
    for (const char* kind : {"malloc", "plan"}) {
        for (const char* cache : {"", "CORVANE_SPECTRA_CACHE_MB=0"}) {
            SCOPED_TRACE(std::string(kind) + " " + cache);
            const unsigned long long two = calls_of_run(dir, kind, options + "a.mrc a.mrc", cache);
            EXPECT_GT(two, 0u);
            EXPECT_EQ(calls_of_run(dir, kind, options + "a.mrc a.mrc a.mrc", cache), two);
        }
    }
}

// Every allocation and cuFFT plan of a run is made while it takes its
// memory, before its first micrograph's work; later only the template
// spectra cache allocates, and where it finds no memory it keeps nothing and
// the outputs stay the same. On the machine's memory, with the device's
// memory free, a call made to fail as if short of memory failed for another
// reason: it ends the run with the call's own line, not the need line, and
// with nothing written. So failing each call of the kind in turn, with the
// cache off and on, either ends the run up front or leaves the files of a
// clean run, never a micrograph's error.
TEST(RunFaults, AFailureWhileTheRunTakesItsMemoryEndsItUpFrontWithTheCallsOwnLine)
{
    fs::path dir = fresh_scratch_dir("road_taking");
    write_micrograph(dir / "a.mrc", 512, 512, {{100, 100}, {300, 120}, {180, 320}});
    write_micrograph(dir / "b.mrc", 512, 512, {{380, 360}});
    const std::string args = std::string(kOptions) + "--cc_cutoff 0 a.mrc b.mrc";
    ASSERT_EQ(run_program(dir, args).status, 0);
    const std::vector<std::string> outputs = {"a_pellimark.box", "a_pellimark.star",
                                              "b_pellimark.box", "b_pellimark.star"};
    std::vector<std::string> clean;
    for (const std::string& name : outputs) clean.push_back(read_all(dir / name));
    struct Case {
        const char* kind;
        const char* cache;
        const char* call;  // the failed call's line
    } cases[] = {
        {"malloc", "CORVANE_SPECTRA_CACHE_MB=0", "cudaMalloc failed: out of memory! Exit now!"},
        {"malloc", "CORVANE_SPECTRA_CACHE_MB=100000",
         "cudaMalloc failed: out of memory! Exit now!"},
        {"plan", "CORVANE_SPECTRA_CACHE_MB=0",
         "cufftMakePlan2d failed: CUFFT_ALLOC_FAILED: cuFFT failed to allocate GPU or CPU "
         "memory! Exit now!"},
        {"plan", "CORVANE_SPECTRA_CACHE_MB=100000",
         "cufftMakePlan2d failed: CUFFT_ALLOC_FAILED: cuFFT failed to allocate GPU or CPU "
         "memory! Exit now!"},
    };
    for (const Case& c : cases) {
        const unsigned long long calls = calls_of_run(dir, c.kind, args, c.cache);
        ASSERT_GT(calls, 0u) << c.kind;
        size_t refused = 0;
        for (unsigned long long n = 1; n <= calls; ++n) {
            const std::string setting = std::string("CORVANE_HOST_FAIL=") + c.kind + ":" +
                                        std::to_string(n);
            SCOPED_TRACE(setting + " " + c.cache);
            const fs::path run_dir = fresh_scratch_dir("road_taking_run");
            fs::copy_file(dir / "a.mrc", run_dir / "a.mrc");
            fs::copy_file(dir / "b.mrc", run_dir / "b.mrc");
            RunResult r = run_program(run_dir, args, setting + " " + c.cache);
            EXPECT_EQ(r.out.find("Error while processing micrograph"), std::string::npos)
                << r.out;
            if (r.status == 0) {
                for (size_t k = 0; k < outputs.size(); ++k)
                    EXPECT_EQ(read_all(run_dir / outputs[k]), clean[k]) << outputs[k];
                continue;
            }
            ++refused;
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_NE(r.out.find(c.call), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find(" needs "), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("Template 001"), std::string::npos) << r.out;
            EXPECT_EQ(program_runs::dir_contents(run_dir).size(), 2u);  // the inputs alone
        }
        EXPECT_GT(refused, 0u) << c.kind << " " << c.cache;
    }
}

// cuFFT of CUDA 11 reports a plan that finds no device memory as
// CUFFT_INTERNAL_ERROR: while the run takes its memory that is a shortage
// only where the device has less free than the least headroom, and less
// than the run's need (SharedDevice tests show that); where the device has
// its need free, on the machine's memory or on a small device, it is the
// error it names.
TEST(RunFaults, AnInternalErrorAtAPlanWithTheNeedFreeIsTheErrorItNames)
{
    fs::path dir = fresh_scratch_dir("road_internal_error");
    write_micrograph(dir / "a.mrc", 512, 512, {{100, 100}});
    for (const char* device : {"", "CORVANE_HOST_DEVICE_MB=200"}) {
        SCOPED_TRACE(device);
        RunResult r = run_program(dir, std::string(kOptions) + "a.mrc",
                                  std::string("CORVANE_HOST_FAIL=plan:2 "
                                              "CORVANE_HOST_CUFFT_SHORTAGE=internal ") +
                                      device);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("cufftMakePlan2d failed: CUFFT_INTERNAL_ERROR: driver or internal "
                             "cuFFT library error"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find(" needs "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Error while processing micrograph"), std::string::npos) << r.out;
        EXPECT_EQ(program_runs::dir_contents(dir).size(), 1u);  // a.mrc alone
    }
}

// With the template spectra cache off, as with a cache that holds nothing
// when a call fails: every failure of a later micrograph ends the run.
TEST(RunFaults, GpuFailureInTheSecondMicrographEndsTheRunWithoutItsFinalPicks)
{
    fs::path dir = fresh_scratch_dir("road_gpu_failure");
    write_micrograph(dir / "a.mrc", 512, 512, {{100, 100}, {300, 120}, {180, 320}});
    write_micrograph(dir / "b.mrc", 512, 512, {{380, 360}});
    const std::string options = std::string(kOptions) + "--cc_cutoff 0 ";
    const std::string cache_off = "CORVANE_SPECTRA_CACHE_MB=0";
    ASSERT_EQ(run_program(dir, options + "a.mrc").status, 0);
    const std::string a_box = read_all(dir / "a_pellimark.box");
    const std::string a_star = read_all(dir / "a_pellimark.star");
    ASSERT_FALSE(a_box.empty());

    struct Case {
        const char* kind;
        std::vector<std::string> calls;  // how the failed call's name begins
        const char* text;                // the runtime's or cuFFT's text
    } cases[] = {
        {"launch", {"launch of cuda_"}, "too many resources requested for launch"},
        {"exec", {"cufftExecR2C", "cufftExecC2R"},
         "CUFFT_EXEC_FAILED: failed to execute an FFT on the GPU"},
    };
    for (const Case& c : cases) {
        // The share of a micrograph after the first, and start-up plus a
        // first micrograph that a later one follows (it alone fills the
        // template spectra cache).
        unsigned long long two = calls_of_run(dir, c.kind, options + "a.mrc a.mrc", cache_off);
        unsigned long long per_micrograph =
            calls_of_run(dir, c.kind, options + "a.mrc a.mrc a.mrc", cache_off) - two;
        unsigned long long through_a = two - per_micrograph;
        ASSERT_GT(per_micrograph, 0u) << c.kind;
        // b's first call, one in the middle of its road and its last.
        for (unsigned long long n :
             {through_a + 1, through_a + per_micrograph / 2, through_a + per_micrograph}) {
            std::string setting = std::string("CORVANE_HOST_FAIL=") + c.kind + ":" +
                                  std::to_string(n);
            SCOPED_TRACE(setting);
            fs::remove(dir / "a_pellimark.box");
            fs::remove(dir / "a_pellimark.star");
            RunResult r = run_program(dir, options + "a.mrc b.mrc", setting + " " + cache_off);
            EXPECT_EQ(r.status, 1) << r.out;
            // The run ends with the micrograph line, on a line of its own even
            // after the search's progress dots, and the fatal line
            // "Error in function f(), file u.cu on line n: <call> failed: <text>! Exit now!".
            const std::string fatal = last_line(r.out);
            EXPECT_NE(r.out.find("\nError while processing micrograph b.mrc:\n" + fatal),
                      std::string::npos)
                << r.out;
            const std::string ending = std::string(" failed: ") + c.text + "! Exit now!";
            size_t failed_at = fatal.rfind(ending);
            ASSERT_NE(failed_at, std::string::npos) << fatal;
            EXPECT_EQ(failed_at + ending.size(), fatal.size()) << fatal;
            EXPECT_EQ(fatal.rfind("Error in function ", 0), 0u) << fatal;
            std::string call = fatal.substr(0, failed_at);
            call = call.substr(call.find(": ") + 2);
            bool named = false;
            for (const std::string& name : c.calls) named = named || call.rfind(name, 0) == 0;
            EXPECT_TRUE(named) << fatal;
            EXPECT_NE(r.out.find("File a.mrc finished."), std::string::npos);
            EXPECT_EQ(r.out.find("File b.mrc finished."), std::string::npos);
            EXPECT_EQ(r.out.find("finished successfully"), std::string::npos);
            EXPECT_EQ(read_all(dir / "a_pellimark.box"), a_box);
            EXPECT_EQ(read_all(dir / "a_pellimark.star"), a_star);
            EXPECT_FALSE(fs::exists(dir / "b_pellimark.box"));
            EXPECT_FALSE(fs::exists(dir / "b_pellimark.star"));
            // b's outputs written so far under temporary names are removed.
            EXPECT_EQ(program_runs::temp_files_in(dir), std::vector<std::string>());
        }
    }
}

TEST(RunFaults, UnreadableFailureSettingStopsTheHostLayer)
{
    fs::path dir = fresh_scratch_dir("road_gpu_setting");
    write_micrograph(dir / "a.mrc", 512, 512, {});
    expect_unreadable_setting(dir, "CORVANE_HOST_FAIL", {"free:3", "malloc", "exec:x", "plan:-1"},
                              "malloc, launch, plan or exec");
}

}  // namespace
