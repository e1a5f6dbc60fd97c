// GPU selection, boolean option values, file access tests and device fills.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "gpu/cuda_general.h"
#include "platform/host_layer.h"

namespace {

struct SelectionCase {
    const char* what;
    std::vector<hostlayer::FakeDevice> devices;
    cudaError_t failure;  // what every device query returns
    int gid_in;
    int want_result;
    int want_gid;
    const char* want_output;
};

}  // namespace

TEST(GpuSelection, PicksTheMostCapableReadableDeviceOrSaysWhyNone)
{
    const SelectionCase cases[] = {
        {"invalid id on one device", {{3, 0}}, cudaSuccess, 1, 0, 0, ""},
        {"equal devices: lowest index", {{5, 2}, {5, 2}}, cudaSuccess, 7, 0, 0, ""},
        {"3.0, 3.5, 3.5: first 3.5", {{3, 0}, {3, 5}, {3, 5}}, cudaSuccess, -1, 0, 1, ""},
        {"valid weaker id stays", {{3, 0}, {5, 0}}, cudaSuccess, 0, 0, 0, ""},
        {"unreadable ids are skipped", {{-1, 0}, {3, 5}, {-1, 0}}, cudaSuccess, 9, 0, 1, ""},
        {"higher major beats higher minor", {{3, 7}, {5, 0}}, cudaSuccess, 4, 0, 1, ""},
        {"no device", {}, cudaSuccess, 0, -1, 0,
         "Warning: no GPU device found! (cudaGetDeviceCount: no CUDA-capable device is "
         "detected)\n"},
        {"driver older than the runtime, or none", {{3, 0}}, cudaErrorInsufficientDriver, 5, -1,
         5,
         "Warning: no GPU device found! (cudaGetDeviceCount: CUDA driver version is "
         "insufficient for CUDA runtime version)\n"},
        {"no readable device", {{-1, 0}, {-1, 0}}, cudaSuccess, 0, -1, 0,
         "Warning: no usable GPU device found! (cudaGetDeviceProperties of GPU 0: invalid "
         "device ordinal)\n"},
    };
    for (const auto& c : cases) {
        hostlayer::set_device_table(c.devices, c.failure);
        int gid = c.gid_in;
        testing::internal::CaptureStdout();
        int result = check_and_set_gid(gid);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.want_result) << c.what;
        EXPECT_EQ(gid, c.want_gid) << c.what;
        EXPECT_EQ(out, c.want_output) << c.what;
    }
    hostlayer::reset_device_table();
}

TEST(GpuSelection, RefusesADeviceTheProgramHasNoCodeFor)
{
    // A GPU build of CUDA 13's default set: native code from 7.5 to 12.0
    // and PTX of 12.0; one of native code for 8.9 alone; and CUDA 11.8's.
    const char* cuda13 = "sm_75 sm_80 sm_86 sm_89 sm_90 sm_100 sm_120 compute_120";
    const char* ada = "sm_89";
    const char* cuda118 =
        "sm_35 sm_50 sm_52 sm_60 sm_61 sm_70 sm_75 sm_80 sm_86 sm_89 sm_90 compute_90";
    const std::string cuda13_words =
        "(it carries sm_75, sm_80, sm_86, sm_89, sm_90, sm_100, sm_120, compute_120)";
    const std::string refused_61 =
        "Warning: GPU 0 has compute capability 6.1, which this program has no GPU code for " +
        cuda13_words;
    struct Case {
        const char* what;
        const char* code;
        std::vector<hostlayer::FakeDevice> devices;
        int gid_in;
        int want_result;
        int want_gid;
        std::string want_output;
    } cases[] = {
        {"6.1 chosen, 8.6 at 1", cuda13, {{6, 1}, {8, 6}}, 0, -1, 0,
         refused_61 + "; --gid 1 (compute capability 8.6) would fit!\n"},
        {"8.6 chosen, 6.1 at 1", cuda13, {{8, 6}, {6, 1}}, 0, 0, 0, ""},
        {"6.1 chosen at 1, 8.6 at 0", cuda13, {{8, 6}, {6, 1}}, 1, -1, 1,
         "Warning: GPU 1 has compute capability 6.1, which this program has no GPU code for " +
             cuda13_words + "; --gid 0 (compute capability 8.6) would fit!\n"},
        {"invalid id selects the fitting 8.6", cuda13, {{6, 1}, {8, 6}}, 4, 0, 1, ""},
        {"the lowest capability itself fits", cuda13, {{7, 5}}, 0, 0, 0, ""},
        {"a GPU newer than the toolkit runs the PTX", cuda13, {{13, 0}}, 0, 0, 0, ""},
        {"only older devices", cuda13, {{6, 1}, {7, 0}}, 0, -1, 0, refused_61 + "!\n"},
        {"invalid id selects the best, still too old", cuda13, {{6, 1}, {7, 0}}, 3, -1, 1,
         "Warning: GPU 1 has compute capability 7.0, which this program has no GPU code for " +
             cuda13_words + "!\n"},
        // Native code for 8.9 alone runs on neither older nor newer GPUs.
        {"8.9 only: 9.0 refused, 8.9 at 1", ada, {{9, 0}, {8, 9}}, 0, -1, 0,
         "Warning: GPU 0 has compute capability 9.0, which this program has no GPU code for "
         "(it carries sm_89); --gid 1 (compute capability 8.9) would fit!\n"},
        {"8.9 only: 12.0 refused", ada, {{12, 0}}, 0, -1, 0,
         "Warning: GPU 0 has compute capability 12.0, which this program has no GPU code for "
         "(it carries sm_89)!\n"},
        {"8.9 only: invalid id takes the 8.9 over a 12.0", ada, {{12, 0}, {8, 9}, {8, 6}}, 5, 0,
         1, ""},
        {"8.9 only: invalid id and no 8.9 takes the most capable", ada, {{8, 6}, {12, 0}}, 5, -1,
         1,
         "Warning: GPU 1 has compute capability 12.0, which this program has no GPU code for "
         "(it carries sm_89)!\n"},
        {"a list that cannot be read fits nothing", "sm89", {{8, 9}}, 0, -1, 0,
         "Warning: GPU 0 has compute capability 8.9, which this program has no GPU code for "
         "(it carries sm89)!\n"},
        // CUDA 11.8's set: Kepler 3.7 runs the 3.5 code, 6.1 its own, 12.0
        // the PTX of 9.0; a 3.0 GPU is older than its oldest code.
        {"11.8: 3.7 runs sm_35", cuda118, {{3, 7}}, 0, 0, 0, ""},
        {"11.8: 6.1", cuda118, {{6, 1}}, 0, 0, 0, ""},
        {"11.8: 12.0 runs the PTX", cuda118, {{12, 0}}, 0, 0, 0, ""},
        {"11.8: 3.0 refused", cuda118, {{3, 0}}, 0, -1, 0,
         "Warning: GPU 0 has compute capability 3.0, which this program has no GPU code for "
         "(it carries sm_35, sm_50, sm_52, sm_60, sm_61, sm_70, sm_75, sm_80, sm_86, sm_89, "
         "sm_90, compute_90)!\n"},
    };
    for (const auto& c : cases) {
        hostlayer::set_device_table(c.devices);
        int gid = c.gid_in;
        testing::internal::CaptureStdout();
        int result = check_and_set_gid_for(gid, c.code);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.want_result) << c.what;
        EXPECT_EQ(gid, c.want_gid) << c.what;
        EXPECT_EQ(out, c.want_output) << c.what;
        // Probing unreadable ids leaves no error for the run's first launch.
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.what;
    }
    hostlayer::reset_device_table();
}

TEST(BoolKeyword, TakesOnlyNumericWordsAsValues)
{
    struct Case {
        const char* next;  // nullptr: the flag is the last word
        int want_value;
        bool consumed;
    } cases[] = {
        {nullptr, 1, false}, {"0", 0, true},         {"2", 1, true},
        {"+1", 1, true},     {"0.5", 0, true},       {"", 0, true},
        {"-T", 1, false},    {"--diameter", 1, false}, {"-1", 1, false},
        {"mic.mrc", 1, false},
        // Paths are micrograph names, never a flag's value.
        {"./a.mrc", 1, false}, {"/data/a.mrc", 1, false}, {"1.mrc", 1, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words = {"corvane", "--extract_raw"};
        if (c.next) words.push_back(c.next);
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(&w[0]);
        int i = 1, value = -7;
        EXPECT_EQ(get_bool_keyword(static_cast<int>(argv.size()), argv.data(), value, i), 0);
        const char* label = c.next ? c.next : "(last word)";
        EXPECT_EQ(value, c.want_value) << label;
        EXPECT_EQ(i, c.consumed ? 2 : 1) << label;
    }
}

TEST(FileAccess, StopsAtTheFirstFailingMode)
{
    char missing[] = "/nonexistent/corvane/file.mrc";
    char modes_fr[] = "fr";
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_file_access(missing, modes_fr), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("the file /nonexistent/corvane/file.mrc does NOT exist! Automatically "
                       "ignored!"),
              std::string::npos);
    EXPECT_EQ(out.find("NOT readable"), std::string::npos);
    EXPECT_EQ(out.rfind("\033[41m\033[1m\033[5mWarning in function check_file_access(), file "
                        "cuda_general.cu on line ",
                        0),
              0u);

    char self[] = "/proc/self/exe";
    char modes_ok[] = "FRX";
    char empty[] = "";
    EXPECT_EQ(check_file_access(self, modes_ok), 0);
    EXPECT_EQ(check_file_access(self, empty), 0);
    char bad_mode[] = "q";
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_file_access(self, bad_mode), -1);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(":  the mode 'q' for checking access of file /proc/self/exe are NOT "
                       "recoganized!\033[m\n\n"),
              std::string::npos);
}

TEST(DeviceFills, WriteExactlyTheFirstNElements)
{
    const size_t total = 2100;
    float* d = nullptr;
    cudaMalloc(&d, total * sizeof(float));
    hcuda_memset_float(d, 5.0f, total);
    hcuda_empty_float(d, 0);  // n = 0 writes nothing
    hcuda_memset_float(d, -2.5f, 1025);
    std::vector<float> h(total);
    memcpy_D2H(h.data(), d, total * sizeof(float));
    for (size_t i = 0; i < total; ++i) ASSERT_EQ(h[i], i < 1025 ? -2.5f : 5.0f) << i;
    hcuda_memset_float(d, 1.1f, 3);
    hcuda_empty(d, 6);  // bytes: the first float and the low half of the second
    memcpy_D2H(h.data(), d, 3 * sizeof(float));
    EXPECT_EQ(h[0], 0.0f);
    EXPECT_NE(h[1], 1.1f);
    EXPECT_EQ(h[2], 1.1f);
    cudaFree(d);

    unsigned* du = nullptr;
    cudaMalloc(&du, 3 * sizeof(unsigned));
    hcuda_memset_uint(du, 0xDEADBEEFu, 3);
    unsigned hu[3];
    memcpy_D2H(hu, du, sizeof(hu));
    EXPECT_EQ(hu[2], 0xDEADBEEFu);
    cudaFree(du);
}
