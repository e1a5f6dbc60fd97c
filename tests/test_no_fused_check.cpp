// scripts/check_no_fused.sh on small objects of each architecture whose
// compiler is installed (x86-64: g++; aarch64: aarch64-linux-gnu-g++): it
// fails on the fused instructions a contraction gives, scalar and vector,
// naming the function and the instruction, and passes an fmaf that stays a
// call, which it counts.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "run_process.h"
#include "test_support.h"

namespace {

const std::string kSourceDir = CORVANE_SOURCE_DIR;

// The code the compiler at `compiler` makes for the machine it targets
// ("" when the compiler is not installed or targets another machine).
std::string target_of(const std::string& compiler)
{
    const RunResult r = run_process({"/bin/sh", "-c", compiler + " -dumpmachine"}, "", false);
    if (r.status != 0) return "";
    return r.out.substr(0, r.out.find('-'));
}

struct Case {
    const char* what;
    const char* machine;  // what the compiler targets: x86_64 or aarch64
    const char* compiler;
    const char* flags;
    const char* source;
    const char* found;  // the script's line of the fused instruction; "" when it passes
};

const char* const kMultiplyAdd = "float madd(float a, float b, float c) { return a * b + c; }\n";
const char* const kFmaf =
    "#include <math.h>\nfloat fused(float a, float b, float c) { return fmaf(a, b, c); }\n";
const char* const kLoop =
    "void axpy(float* y, const float* x, float a, int n)\n"
    "{ for (int i = 0; i < n; ++i) y[i] = a * x[i] + y[i]; }\n";

const Case kCases[] = {
    {"x86 contraction", "x86_64", "g++", "-O2 -mfma -ffp-contract=fast", kMultiplyAdd,
     "1 <madd(float, float, float)>: vfmadd"},
    {"x86 vectorised contraction", "x86_64", "g++", "-O3 -mavx2 -mfma -ffp-contract=fast", kLoop,
     "<axpy(float*, float const*, float, int)>: vfmadd"},
    {"x86 fmaf call", "x86_64", "g++", "-O2 -mno-fma -ffp-contract=off", kFmaf, ""},
    {"aarch64 contraction", "aarch64", "aarch64-linux-gnu-g++", "-O2 -ffp-contract=fast",
     kMultiplyAdd, "1 <madd(float, float, float)>: fmadd"},
    {"aarch64 vectorised contraction", "aarch64", "aarch64-linux-gnu-g++",
     "-O3 -ffp-contract=fast", kLoop, "<axpy(float*, float const*, float, int)>: fmla"},
    {"aarch64 fmaf expanded in place", "aarch64", "aarch64-linux-gnu-g++",
     "-O2 -ffp-contract=off", kFmaf, "1 <fused(float, float, float)>: fmadd"},
    {"aarch64 fmaf call", "aarch64", "aarch64-linux-gnu-g++",
     "-O2 -ffp-contract=off -fno-builtin-fmaf", kFmaf, ""},
};

}  // namespace

TEST(NoFusedCheck, FailsOnEachArchitecturesFusedFormsAndPassesFmafCalls)
{
    const ScratchDir scratch("no_fused");
    const std::string dir = scratch.path().string();
    int checked = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        if (target_of(c.compiler) != c.machine) continue;
        std::ofstream(dir + "/t.cpp") << c.source;
        const RunResult built = run_process(
            {"/bin/sh", "-c", std::string(c.compiler) + " " + c.flags + " -c t.cpp -o t.o"}, dir,
            true);
        ASSERT_EQ(built.status, 0) << built.out;
        const RunResult r =
            run_process({"/bin/bash", kSourceDir + "/scripts/check_no_fused.sh", "t.o"}, dir, true);
        if (*c.found == 0) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_NE(r.out.find(": no fused multiply-add instruction; 1 fmaf calls\n"),
                      std::string::npos)
                << r.out;
        } else {
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_NE(r.out.find("holds fused multiply-add instructions"), std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find(c.found), std::string::npos) << r.out;
        }
        ++checked;
    }
    if (checked == 0) GTEST_SKIP() << "neither g++ for x86-64 nor aarch64-linux-gnu-g++ is here";
}
