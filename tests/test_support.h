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
inline bool same_bits(float2 a, float2 b) { return same_bits(a.x, b.x) && same_bits(a.y, b.y); }

// A float as "%a (%.9g)": the exact bits and a readable value.
inline std::string exact_text(float v)
{
    char text[64];
    snprintf(text, sizeof text, "%a (%.9g)", static_cast<double>(v), static_cast<double>(v));
    return text;
}
inline std::string exact_text(float2 v) { return "(" + exact_text(v.x) + ", " + exact_text(v.y) + ")"; }

// Predicate formatter for bit equality of two floats (or float2 values):
// on failure it names both expressions and prints both values exactly.
template <class T>
testing::AssertionResult same_bits_result(const char* got_expr, const char* want_expr, T got, T want)
{
    if (same_bits(got, want)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << got_expr << " is " << exact_text(got) << ", but "
                                       << want_expr << " is " << exact_text(want);
}
inline testing::AssertionResult SameBits(const char* got_expr, const char* want_expr, float got,
                                         float want)
{
    return same_bits_result(got_expr, want_expr, got, want);
}
inline testing::AssertionResult SameBits(const char* got_expr, const char* want_expr, float2 got,
                                         float2 want)
{
    return same_bits_result(got_expr, want_expr, got, want);
}

// Element-wise bit equality of two arrays: on failure the number of differing
// elements and, for the first few, the index and both values exactly.
template <class T>
testing::AssertionResult AllSameBits(const char* got_expr, const char* want_expr,
                                     const std::vector<T>& got, const std::vector<T>& want)
{
    if (got.size() != want.size())
        return testing::AssertionFailure() << got_expr << " has " << got.size() << " elements, "
                                           << want_expr << " has " << want.size();
    testing::AssertionResult result = testing::AssertionFailure();
    size_t differing = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        if (same_bits(got[i], want[i])) continue;
        if (++differing <= 5)
            result << "\n  [" << i << "] " << got_expr << ": " << exact_text(got[i]) << ", "
                   << want_expr << ": " << exact_text(want[i]);
    }
    if (differing == 0) return testing::AssertionSuccess();
    return testing::AssertionFailure() << differing << " of " << got.size() << " elements differ"
                                       << (differing > 5 ? " (first 5 shown)" : "")
                                       << result.message();
}

#define EXPECT_SAME_BITS(got, want) EXPECT_PRED_FORMAT2(SameBits, got, want)
#define ASSERT_SAME_BITS(got, want) ASSERT_PRED_FORMAT2(SameBits, got, want)
#define EXPECT_ALL_SAME_BITS(got, want) EXPECT_PRED_FORMAT2(AllSameBits, got, want)
#define ASSERT_ALL_SAME_BITS(got, want) ASSERT_PRED_FORMAT2(AllSameBits, got, want)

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
