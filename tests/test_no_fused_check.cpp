// scripts/check_no_fused.sh on small objects of each architecture whose
// compiler is installed (x86-64: g++; aarch64: aarch64-linux-gnu-g++): it
// fails on the fused instructions a contraction gives, scalar and vector,
// naming the function and the instruction, and passes an fmaf that stays a
// call, which it counts; and it names every fused form of each architecture
// planted in assembly, the negated, subtracting, alternating, complex and
// widening ones too.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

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

namespace {

// Every fused multiply-add form of x86-64, as GNU as writes it: FMA3 in its
// three operand orders, FMA4, AVX-512 FP16 with its complex forms, the
// four-iteration forms of AVX512_4FMAPS and the BF16 dot product.
std::vector<std::string> x86_fused_forms()
{
    std::vector<std::string> forms;
    for (const char* op : {"fmadd", "fmsub", "fnmadd", "fnmsub"}) {
        for (const char* order : {"132", "213", "231"})
            for (const char* type : {"ps", "pd", "ss", "sd", "ph", "sh"})
                forms.push_back(std::string("v") + op + order + type + " %xmm2, %xmm1, %xmm0");
        for (const char* type : {"ps", "pd", "ss", "sd"})
            forms.push_back(std::string("v") + op + type + " %xmm3, %xmm2, %xmm1, %xmm0");
    }
    for (const char* op : {"fmaddsub", "fmsubadd"}) {
        for (const char* order : {"132", "213", "231"})
            for (const char* type : {"ps", "pd", "ph"})
                forms.push_back(std::string("v") + op + order + type + " %xmm2, %xmm1, %xmm0");
        for (const char* type : {"ps", "pd"})
            forms.push_back(std::string("v") + op + type + " %xmm3, %xmm2, %xmm1, %xmm0");
    }
    for (const char* op : {"vfmaddcph", "vfcmaddcph", "vfmaddcsh", "vfcmaddcsh"})
        forms.push_back(std::string(op) + " %xmm2, %xmm1, %xmm0");
    forms.push_back("v4fmaddps (%rax), %zmm4, %zmm0");
    forms.push_back("v4fnmaddps (%rax), %zmm4, %zmm0");
    forms.push_back("v4fmaddss (%rax), %xmm4, %xmm0");
    forms.push_back("v4fnmaddss (%rax), %xmm4, %xmm0");
    forms.push_back("vdpbf16ps %xmm2, %xmm1, %xmm0");
    return forms;
}

// Every fused multiply-add form of aarch64: scalar, Advanced SIMD (by
// element too), the FP16 widening and complex forms, SVE and SVE2, BF16,
// the matrix multiply-accumulates and the fused reciprocal steps.
const std::vector<std::string> kAarch64FusedForms = {
    "fmadd s0, s1, s2, s3",           "fmadd d0, d1, d2, d3",
    "fmadd h0, h1, h2, h3",           "fmsub s0, s1, s2, s3",
    "fmsub d0, d1, d2, d3",           "fnmadd s0, s1, s2, s3",
    "fnmadd d0, d1, d2, d3",          "fnmsub s0, s1, s2, s3",
    "fnmsub h0, h1, h2, h3",          "fmla v0.4s, v1.4s, v2.4s",
    "fmla v0.2d, v1.2d, v2.d[1]",     "fmla s0, s1, v2.s[3]",
    "fmls v0.4s, v1.4s, v2.4s",       "fmls v0.8h, v1.8h, v2.h[7]",
    "fmlal v0.2s, v1.2h, v2.2h",      "fmlal2 v0.4s, v1.4h, v2.h[3]",
    "fmlsl v0.4s, v1.4h, v2.4h",      "fmlsl2 v0.2s, v1.2h, v2.h[1]",
    "fcmla v0.4s, v1.4s, v2.4s, #90", "fcmla v0.4s, v1.4s, v2.s[1], #180",
    "fmad z0.s, p0/m, z1.s, z2.s",    "fmsb z0.d, p0/m, z1.d, z2.d",
    "fnmad z0.h, p0/m, z1.h, z2.h",   "fnmsb z0.s, p0/m, z1.s, z2.s",
    "fmla z0.s, p0/m, z1.s, z2.s",    "fmla z0.h, z1.h, z2.h[3]",
    "fmls z0.d, p0/m, z1.d, z2.d",    "fnmla z0.s, p0/m, z1.s, z2.s",
    "fnmls z0.d, p0/m, z1.d, z2.d",   "fcmla z0.s, p0/m, z1.s, z2.s, #90",
    "fmlalb z0.s, z1.h, z2.h",        "fmlalt z0.s, z1.h, z2.h[1]",
    "fmlslb z0.s, z1.h, z2.h",        "fmlslt z0.s, z1.h, z2.h",
    "bfmlalb v0.4s, v1.8h, v2.8h",    "bfmlalt z0.s, z1.h, z2.h",
    "bfdot v0.4s, v1.8h, v2.8h",      "bfmmla v0.4s, v1.8h, v2.8h",
    "fmmla z0.s, z1.s, z2.s",         "fmmla z0.d, z1.d, z2.d",
    "frecps v0.4s, v1.4s, v2.4s",     "frecps s0, s1, s2",
    "frsqrts v0.2d, v1.2d, v2.2d",    "frsqrts d0, d1, d2",
};

struct Planted {
    const char* machine;
    const char* compiler;
    const char* flags;  // what the assembler needs to accept every form
    std::vector<std::string> forms;
};

}  // namespace

// Each form in a function of its own, all in one object: the check fails and
// names every function with its instruction, so one it does not know is
// named in the failure.
TEST(NoFusedCheck, NamesEveryFusedFormOfEachArchitecture)
{
    const ScratchDir scratch("no_fused_planted");
    const std::string dir = scratch.path().string();
    const Planted planted[] = {
        {"x86_64", "g++", "", x86_fused_forms()},
        {"aarch64", "aarch64-linux-gnu-g++",
         "-Wa,-march=armv8.6-a+sve2+bf16+fp16+fp16fml+f32mm+f64mm", kAarch64FusedForms},
    };
    int checked = 0;
    for (const Planted& p : planted) {
        SCOPED_TRACE(p.machine);
        if (target_of(p.compiler) != p.machine) continue;
        std::string text = "\t.text\n";
        for (size_t k = 0; k < p.forms.size(); ++k)
            text += "planted_" + std::to_string(k) + ":\n\t" + p.forms[k] + "\n";
        std::ofstream(dir + "/t.s") << text;
        const RunResult built = run_process(
            {"/bin/sh", "-c", std::string(p.compiler) + " " + p.flags + " -c t.s -o t.o"}, dir,
            true);
        ASSERT_EQ(built.status, 0) << built.out;
        const RunResult r =
            run_process({"/bin/bash", kSourceDir + "/scripts/check_no_fused.sh", "t.o"}, dir, true);
        EXPECT_EQ(r.status, 1) << r.out;
        for (size_t k = 0; k < p.forms.size(); ++k) {
            const std::string mnemonic = p.forms[k].substr(0, p.forms[k].find(' '));
            EXPECT_NE(r.out.find(" <planted_" + std::to_string(k) + ">: " + mnemonic + "\n"),
                      std::string::npos)
                << "the check misses " << mnemonic << " (" << p.forms[k] << ")";
        }
        ++checked;
    }
    if (checked == 0) GTEST_SKIP() << "neither g++ for x86-64 nor aarch64-linux-gnu-g++ is here";
}
