// Helpers shared by the unit tests: host vectors copied to and from device
// memory, bit-exact float comparison, special float values, whole-file reads,
// scratch files, child processes (run_process.h) and a death test for fatal
// messages on standard output.
#pragma once

#include <gtest/gtest.h>
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/gpu.h"
#include "run_process.h"

// A CUDA runtime or cuFFT call that must succeed: a failure names the call
// and the runtime's or cuFFT's text, so that a test run on a GPU says what
// failed there.
inline testing::AssertionResult GpuCallOk(const char* call, cudaError_t status)
{
    if (status == cudaSuccess) return testing::AssertionSuccess();
    return testing::AssertionFailure() << call << " failed: " << cudaGetErrorString(status);
}
inline testing::AssertionResult GpuCallOk(const char* call, cufftResult status)
{
    if (status == CUFFT_SUCCESS) return testing::AssertionSuccess();
    return testing::AssertionFailure() << call << " failed: " << cvgpu::cufft_result_text(status);
}
#define EXPECT_GPU_OK(call) EXPECT_PRED_FORMAT1(GpuCallOk, call)

// A fresh device allocation holding a copy of h. An empty vector still gets
// one element of storage, so the pointer is never null. T defaults to float
// so that a braced list of values can be passed directly.
template <class T = float>
inline T* device_copy(const std::vector<T>& h)
{
    T* d = nullptr;
    EXPECT_GPU_OK(cudaMalloc(&d, (h.empty() ? 1 : h.size()) * sizeof(T)));
    if (!h.empty()) {
        EXPECT_GPU_OK(cudaMemcpy(d, h.data(), h.size() * sizeof(T), cudaMemcpyHostToDevice));
    }
    return d;
}

// The first n elements of device memory at d, copied to the host.
template <class T>
inline std::vector<T> host_copy(const T* d, size_t n)
{
    std::vector<T> h(n);
    EXPECT_GPU_OK(cudaMemcpy(h.data(), d, n * sizeof(T), cudaMemcpyDeviceToHost));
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

// Runs /usr/bin/python3 (the Python with mrcfile and numpy) with args in
// directory cwd (empty: the current one); standard output and error together.
inline RunResult run_python(const std::vector<std::string>& args, const std::string& cwd = "")
{
    std::vector<std::string> argv = {"/usr/bin/python3"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, cwd, true);
}

// An MRC file and the pixel size in A that its header must give along x, y
// and z.
struct MrcPixelSize {
    std::string path;
    float x, y, z;
};

// Every file through python's mrcfile.validate (MRC2014: version word, space
// group, grid and cell, statistics, length) and its voxel size compared with
// the given one; "" when all pass, else a line naming each file and what
// failed.
inline std::string mrc2014_problems(const std::vector<MrcPixelSize>& files)
{
    static const char* const script = R"PY(
import io, sys, numpy as np, mrcfile
args, bad = sys.argv[1:], []
for i in range(0, len(args), 4):
    path, want = args[i], [float(v) for v in args[i + 1:i + 4]]
    report = io.StringIO()
    if not mrcfile.validate(path, print_file=report):
        bad.append("%s: %s" % (path, " / ".join(report.getvalue().splitlines()[1:])))
        continue
    with mrcfile.open(path, permissive=True) as m:
        size = m.voxel_size
        got = [float(size.x), float(size.y), float(size.z)]
        if not np.allclose(got, want, rtol=1e-5):
            bad.append("%s: voxel size %s, want %s" % (path, got, want))
        if int(m.header.ispg) != 0:
            bad.append("%s: space group %d" % (path, int(m.header.ispg)))
print("\n".join(bad))
)PY";
    std::vector<std::string> args = {"-c", script};
    for (const MrcPixelSize& f : files) {
        args.push_back(f.path);
        for (float v : {f.x, f.y, f.z}) args.push_back(std::to_string(v));
    }
    const RunResult r = run_python(args);
    if (r.status != 0) return "mrcfile check failed: " + r.out;
    return r.out == "\n" ? "" : r.out;
}

// ---------------------------------------------------------------------------
// Scratch files. Each test process has one scratch directory under /tmp,
// made before its first test and removed with all it holds after its last.
// Death-test children, forked or started again, find it through the
// environment and neither clear nor remove it, so what a dying child wrote
// is where the parent looks, and nothing is left behind.

namespace scratch_detail {

inline const char* const kRootVariable = "CORVANE_TEST_SCRATCH_DIR";

struct Root {
    std::string path;
    pid_t owner = 0;  // the process that made it; 0 when inherited
};

inline const Root& root()
{
    static const Root made = [] {
        Root r;
        if (const char* inherited = getenv(kRootVariable)) {
            r.path = inherited;
            return r;
        }
        std::string pattern = std::string("/tmp/corvane_") + program_invocation_short_name + "_XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr) {
            fprintf(stderr, "cannot make a scratch directory %s\n", pattern.c_str());
            abort();
        }
        r.path = name.data();
        r.owner = getpid();
        setenv(kRootVariable, r.path.c_str(), 1);
        return r;
    }();
    return made;
}

// True in the process that made the scratch directory (not in its
// death-test children).
inline bool owned() { return root().owner == getpid(); }

// Made before the first test (so the test process, not a child, owns it);
// removed after the last.
class Cleanup : public testing::Environment {
public:
    void SetUp() override { root(); }
    void TearDown() override
    {
        if (!owned()) return;
        std::error_code ec;
        std::filesystem::remove_all(root().path, ec);
        if (ec) fprintf(stderr, "cannot remove %s: %s\n", root().path.c_str(), ec.message().c_str());
    }
};

inline testing::Environment* const cleanup = testing::AddGlobalTestEnvironment(new Cleanup);

}  // namespace scratch_detail

// A file name in the scratch directory of this test process.
inline std::string scratch_path(const std::string& name)
{
    return scratch_detail::root().path + "/" + name;
}

// The directory name in the scratch directory, empty and ready: the test
// process clears what an earlier test left there, a death-test child uses it
// as it is.
inline std::filesystem::path fresh_scratch_dir(const std::string& name)
{
    const std::filesystem::path dir = scratch_path(name);
    std::error_code ec;
    if (scratch_detail::owned()) std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir, ec);
    if (ec) ADD_FAILURE() << "cannot make " << dir << ": " << ec.message();
    return dir;
}

// A fresh scratch directory for one test, removed with its files when the
// test is done with it.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& name) : path_(fresh_scratch_dir(name)) {}
    ~ScratchDir()
    {
        std::error_code ec;
        if (scratch_detail::owned()) std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Fixture with a scratch directory named after the test, for tests that
// write and read files.
class ScratchTest : public testing::Test {
protected:
    void SetUp() override
    {
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(test->test_suite_name()) + "." + test->name();
        for (char& c : name)
            if (c == '/') c = '_';
        dir_.emplace(name);
    }
    void TearDown() override { dir_.reset(); }

    std::string path(const std::string& name) const { return dir_->file(name); }

    // Writes text as the whole file name; returns its path.
    std::string write(const std::string& name, const std::string& text) const
    {
        const std::string p = path(name);
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

    static bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

    std::optional<ScratchDir> dir_;
};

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
