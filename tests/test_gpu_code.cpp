// The device code a program carries: which GPUs each list of native code
// and PTX runs on, how a list is read, and how CMake turns every form of
// CMAKE_CUDA_ARCHITECTURES into the list the program records.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/gpu_code.h"
#include "run_process.h"

namespace {

TEST(GpuCode, EachListRunsOnTheCapabilitiesTheDriverAllows)
{
    // From Kepler to a GPU newer than the toolkit, with the minor versions
    // that run a lower minor's native code (3.7, 5.2, 5.3, 6.1, 6.2, 7.2,
    // 8.7, 10.3, 12.1).
    const int capabilities[] = {30, 35,  37,  50,  52,  53,  60,  61,  62,  70,  72, 75,
                                80, 86,  87,  89,  90,  100, 103, 110, 120, 121, 130};
    const std::set<int> from_35 = {35, 37, 50, 52, 53, 60, 61, 62, 70, 72, 75, 80,
                                   86, 87, 89, 90, 100, 103, 110, 120, 121, 130};
    struct Case {
        const char* code;
        std::set<int> runs_on;
    } cases[] = {
        {"sm_89", {89}},
        {"sm_89 compute_89", {89, 90, 100, 103, 110, 120, 121, 130}},
        {"compute_86", {86, 87, 89, 90, 100, 103, 110, 120, 121, 130}},
        {"sm_86", {86, 87, 89}},
        {"sm_80", {80, 86, 87, 89}},
        {"sm_103", {103}},
        {"sm_75 sm_80 sm_86 sm_89 sm_90 sm_100 sm_120 compute_120",
         {75, 80, 86, 87, 89, 90, 100, 103, 120, 121, 130}},
        // Architecture-specific code runs on its own capability alone,
        // family-specific code on its major version from its minor up.
        {"sm_90a compute_90a", {90}},
        {"sm_100a", {100}},
        {"sm_100f", {100, 103}},
        {"compute_100f", {100, 103}},
        {"compute_120f", {120, 121}},
        // CUDA 11.8's set for x86-64 hosts: Kepler 3.5 on, newer GPUs
        // through the PTX of 9.0; for aarch64 hosts, Volta on, each major's
        // code running on all of its GPUs.
        {"sm_35 sm_50 sm_52 sm_60 sm_61 sm_70 sm_75 sm_80 sm_86 sm_89 sm_90 compute_90",
         from_35},
        {"sm_70 sm_80 sm_90 compute_90",
         {70, 72, 75, 80, 86, 87, 89, 90, 100, 103, 110, 120, 121, 130}},
        // Native code of a major does not run on the next one: 8.x falls in
        // the gap between sm_70 and the PTX of 9.0.
        {"sm_52 sm_60 sm_70 compute_90",
         {52, 53, 60, 61, 62, 70, 72, 75, 90, 100, 103, 110, 120, 121, 130}},
        {"compute_35", from_35},
        {"compute_30", {30, 35, 37, 50, 52, 53, 60, 61, 62, 70, 72, 75, 80, 86, 87, 89, 90, 100,
                        103, 110, 120, 121, 130}},
        {"", {}},
        {"sm89", {}},
    };
    for (const auto& c : cases) {
        for (int cc : capabilities) {
            EXPECT_EQ(cvgpu::gpu_code_list_runs_on(c.code, cc), c.runs_on.count(cc) == 1)
                << "\"" << c.code << "\" on compute capability " << cc / 10 << "." << cc % 10;
        }
    }
}

TEST(GpuCode, ReadsOnlyWellFormedLists)
{
    cvgpu::GpuCode codes[cvgpu::kMostGpuCodes];
    struct Case {
        const char* text;
        int want;  // words read, -1 for a refused list
    } cases[] = {
        {"", 0},
        {"  sm_89\tcompute_90a  sm_100f ", 3},
        {"sm_10 compute_999", 2},
        {"sm89", -1},
        {"SM_89", -1},
        {"sm_8", -1},
        {"sm_1000", -1},
        {"sm_089", -1},
        {"sm_89b", -1},
        {"sm_89af", -1},
        {"sm_89,sm_90", -1},
        {"compute_", -1},
        {"lto_89", -1},
        {"sm_89 8.9", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cvgpu::parse_gpu_code_list(c.text, codes), c.want) << "\"" << c.text << "\"";

    std::string many;
    for (int k = 0; k < cvgpu::kMostGpuCodes; ++k) many += "sm_86 ";
    EXPECT_EQ(cvgpu::parse_gpu_code_list(many.c_str(), codes), cvgpu::kMostGpuCodes);
    EXPECT_EQ(cvgpu::parse_gpu_code_list((many + "sm_89").c_str(), codes), -1);

    ASSERT_EQ(cvgpu::parse_gpu_code_list("compute_90a sm_103f sm_75", codes), 3);
    EXPECT_TRUE(codes[0].ptx);
    EXPECT_EQ(codes[0].capability, 90);
    EXPECT_EQ(codes[0].variant, 'a');
    EXPECT_FALSE(codes[1].ptx);
    EXPECT_EQ(codes[1].capability, 103);
    EXPECT_EQ(codes[1].variant, 'f');
    EXPECT_EQ(codes[2].variant, '\0');
    EXPECT_EQ(cvgpu::gpu_code_list_text(" compute_90a  sm_103f\tsm_75"),
              "compute_90a, sm_103f, sm_75");
}

// What cmake/gpu_code.cmake records for a CMAKE_CUDA_ARCHITECTURES value
// (and what all, all-major or native stand for): its printed line, or
// CMake's error, whose lines CMake wraps (joined here by single blanks).
RunResult recorded_code(const std::string& archs, const std::string& expansion)
{
    RunResult r =
        run_process({CORVANE_CMAKE_COMMAND, "-DARCHS=" + archs, "-DEXPANSION=" + expansion, "-P",
                     std::string(CORVANE_SOURCE_DIR) + "/cmake/gpu_code.cmake"},
                    "", true);
    if (r.status != 0) {
        std::string joined;
        for (char ch : r.out) {
            const bool blank = ch == ' ' || ch == '\n';
            if (!blank) joined += ch;
            else if (!joined.empty() && joined.back() != ' ') joined += ' ';
        }
        r.out = joined;
    }
    return r;
}

TEST(GpuCode, CMakeRecordsTheCodeOfEveryArchitectureForm)
{
    // What nvcc 13.0 builds for -arch=all and -arch=all-major.
    const std::string all = "75-real;80-real;86-real;87-real;88-real;89-real;90-real;100-real;"
                            "103-real;110-real;120-virtual;120-real;121-real";
    const std::string all_major = "75-real;80-real;90-real;100-real;110-real;120-virtual;120-real";
    struct Case {
        const char* archs;
        std::string expansion;
        const char* recorded;
    } cases[] = {
        {"89-real", "", "sm_89 (lowest 89)"},
        {"89", "", "sm_89 compute_89 (lowest 89)"},
        {"86-virtual", "", "compute_86 (lowest 86)"},
        // The project's set for CUDA 13.0.
        {"75-real;80-real;86-real;89-real;90-real;100-real;120", "",
         "sm_75 sm_80 sm_86 sm_89 sm_90 sm_100 sm_120 compute_120 (lowest 75)"},
        // Listed in any order, twice: native code, then PTX, oldest first.
        {"120;90a-real;100-real;90a-real;86-virtual", "",
         "sm_90a sm_100 sm_120 compute_86 compute_120 (lowest 86)"},
        {"100f", "", "sm_100f compute_100f (lowest 100)"},
        {"all", all,
         "sm_75 sm_80 sm_86 sm_87 sm_88 sm_89 sm_90 sm_100 sm_103 sm_110 sm_120 sm_121 "
         "compute_120 (lowest 75)"},
        {"all-major", all_major, "sm_75 sm_80 sm_90 sm_100 sm_110 sm_120 compute_120 (lowest 75)"},
        // The project's set for CUDA 11.8, and what nvcc 11.8 builds for
        // -arch=all-major.
        {"35-real;50-real;52-real;60-real;61-real;70-real;75-real;80-real;86-real;89-real;90", "",
         "sm_35 sm_50 sm_52 sm_60 sm_61 sm_70 sm_75 sm_80 sm_86 sm_89 sm_90 compute_90 (lowest "
         "35)"},
        {"all-major", "35-real;50-real;60-real;70-real;80-real;90-virtual;90-real",
         "sm_35 sm_50 sm_60 sm_70 sm_80 sm_90 compute_90 (lowest 35)"},
        {"native", "86-real;89-real", "sm_86 sm_89 (lowest 86)"},
    };
    for (const auto& c : cases) {
        RunResult r = recorded_code(c.archs, c.expansion);
        EXPECT_EQ(r.status, 0) << c.archs << "\n" << r.out;
        EXPECT_EQ(r.out, std::string(c.recorded) + "\n") << c.archs;
    }

    struct Refused {
        const char* archs;
        const char* expansion;
        const char* error;
    } refused[] = {
        {"native", "", "builds for the GPUs of this machine, and CMake found none here"},
        {"all", "", "CMAKE_CUDA_ARCHITECTURES=all: the CUDA compiler does not say"},
        {"8.9", "", "entry '8.9' is none of XY, XY-real, XY-virtual"},
        {"89-real;sm_90", "", "entry 'sm_90' is none of"},
        {"89-both", "", "entry '89-both' is none of"},
        {"", "", "CMAKE_CUDA_ARCHITECTURES is empty"},
    };
    for (const auto& c : refused) {
        RunResult r = recorded_code(c.archs, c.expansion);
        EXPECT_NE(r.status, 0) << c.archs;
        EXPECT_NE(r.out.find(c.error), std::string::npos) << c.archs << "\n" << r.out;
    }
}

// What cmake/gpu_code.cmake chooses from a toolkit's list of native code
// (nvcc --list-gpu-code) for a program of that toolkit's major version for
// `host` (x86_64 or aarch64).
std::string chosen_architectures(const std::string& toolkit_code, int toolkit_major,
                                 const std::string& host)
{
    RunResult r = run_process({CORVANE_CMAKE_COMMAND, "-DTOOLKIT_CODE=" + toolkit_code,
                               "-DTOOLKIT_MAJOR=" + std::to_string(toolkit_major),
                               "-DHOST=" + host, "-P",
                               std::string(CORVANE_SOURCE_DIR) + "/cmake/gpu_code.cmake"},
                              "", true);
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
}

TEST(GpuCode, EachToolkitGetsItsArchitecturesForItsHosts)
{
    // What nvcc 11.8 and 13.0 list, and a list of CUDA 12.
    const std::string cuda118 =
        "sm_35\nsm_37\nsm_50\nsm_52\nsm_53\nsm_60\nsm_61\nsm_62\nsm_70\nsm_72\nsm_75\nsm_80\n"
        "sm_86\nsm_87\nsm_89\nsm_90\n";
    const std::string cuda124 = "sm_50\nsm_52\nsm_53\nsm_60\nsm_61\nsm_62\nsm_70\nsm_72\nsm_75\n"
                                "sm_80\nsm_86\nsm_87\nsm_89\nsm_90\n";
    const std::string cuda130 = "sm_75\nsm_80\nsm_86\nsm_87\nsm_88\nsm_89\nsm_90\nsm_100\nsm_110\n"
                                "sm_103\nsm_120\nsm_121\n";
    struct Case {
        const char* what;
        std::string code;
        int major;
        const char* host;
        const char* chosen;
    } cases[] = {
        // The program kept for older GPUs and drivers: Kepler 3.5 to Hopper
        // for x86-64 hosts (3.7, 5.3, 6.2, 7.2 and 8.7 left out), the
        // oldest of each major; for ARM servers Volta on, likewise.
        {"11.8, x86-64", cuda118, 11, "x86_64", "35-real;50-real;60-real;70-real;80-real;90\n"},
        {"11.8, aarch64", cuda118, 11, "aarch64", "70-real;80-real;90\n"},
        // A CUDA 12 program gets every minor version its toolkit lists for
        // x86-64, as the newest toolkit's: only a toolkit older than 12
        // gives each major version's code alone.
        {"12.4, x86-64", cuda124, 12, "x86_64",
         "50-real;52-real;60-real;61-real;70-real;75-real;80-real;86-real;89-real;90\n"},
        {"12.4, aarch64", cuda124, 12, "aarch64", "70-real;80-real;90\n"},
        // The newest toolkit's: every minor version it lists for x86-64.
        {"13.0, x86-64", cuda130, 13, "x86_64",
         "75-real;80-real;86-real;89-real;90-real;100-real;120\n"},
        {"13.0, aarch64", cuda130, 13, "aarch64", "75-real;80-real;90-real;100-real;120\n"},
        {"a list naming no architecture", "", 13, "x86_64", "30\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chosen_architectures(c.code, c.major, c.host), c.chosen) << c.what;
}

}  // namespace
