// The checks of a built GPU program that need no GPU and no toolkit of
// their own here: scripts/check_fat_binary.sh, on a stand-in build whose
// toolkit's cuobjdump is a script, and the comparison of what a program
// needs with the README's table of needs (scripts/gpu_program_needs.py).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run_process.h"
#include "test_support.h"

namespace {

const std::string kScripts = std::string(CORVANE_SOURCE_DIR) + "/scripts";

void write_file(const std::string& path, const std::string& text, mode_t mode)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// A stand-in cuobjdump that lists the pieces of device code named in `elf`
// and `ptx` ("sm_75 sm_120"), as cuobjdump names them, for any file.
std::string stand_in_cuobjdump(const std::string& elf, const std::string& ptx)
{
    return "#!/bin/sh\n"
           "n=0\n"
           "case \"$1\" in\n"
           "--list-elf) for a in " + elf + "; do n=$((n+1)); "
           "echo \"ELF file $n: p.$n.$a.cubin\"; done ;;\n"
           "--list-ptx) for a in " + ptx + "; do n=$((n+1)); "
           "echo \"PTX file $n: p.$n.$a.ptx\"; done ;;\n"
           "esac\n";
}

// A build directory of a program stating sm_75, sm_120 and compute_120,
// built by toolkit/nvcc, and bin/ holding another toolkit's cuobjdump that
// lists exactly that code, first on PATH.
struct StandInBuild {
    ScratchDir scratch{"fat_binary_check"};
    std::string dir = scratch.path().string();
    std::string build = dir + "/build", toolkit = dir + "/toolkit", bin = dir + "/bin";

    StandInBuild()
    {
        for (const std::string& d : {build, toolkit, bin}) EXPECT_EQ(mkdir(d.c_str(), 0755), 0);
        write_file(build + "/CMakeCache.txt",
                   "CMAKE_CUDA_COMPILER:FILEPATH=" + toolkit + "/nvcc\n", 0644);
        write_file(build + "/gpu_architectures.txt", "sm_75\nsm_120\ncompute_120\n", 0644);
        write_file(build + "/corvane_cuda130", "stand-in program\n", 0755);
        write_file(bin + "/cuobjdump", stand_in_cuobjdump("sm_75 sm_120", "sm_120"), 0755);
    }
    RunResult check(const std::string& without_cuobjdump) const
    {
        return run_process({"/bin/bash", kScripts + "/check_fat_binary.sh", build}, dir, true, [&] {
            setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
            if (without_cuobjdump.empty())
                unsetenv("CORVANE_WITHOUT_CUOBJDUMP");
            else
                setenv("CORVANE_WITHOUT_CUOBJDUMP", without_cuobjdump.c_str(), 1);
        });
    }
};

}  // namespace

// Only the cuobjdump beside the build's nvcc reads the fat binary: a program
// lacking code it states fails even where another cuobjdump on PATH would
// list it, a toolkit without one fails unless that is allowed, and one that
// cannot read the program fails.
TEST(FatBinaryCheck, ReadByTheToolkitsOwnCuobjdumpOrFails)
{
    const struct {
        const char* what;
        const char* beside;  // the toolkit's cuobjdump; "" for none
        const char* without_cuobjdump;
        int status;
        const char* said;
    } cases[] = {
        {"the code stated", "elf", "", 0,
         "carries the device code it states (sm_75 sm_120 compute_120), read by "},
        {"native code of 12.0 missing", "lacks", "", 1,
         "carries the device code 'compute_120 sm_75', but states 'sm_75 sm_120 compute_120'"},
        {"no cuobjdump beside nvcc", "", "", 1,
         "has no cuobjdump beside it"},
        {"no cuobjdump, allowed", "", "1", 0,
         "has no cuobjdump: the device code that corvane_cuda130 carries is not read"},
        {"no cuobjdump, another setting", "", "yes", 1, "has no cuobjdump beside it"},
        {"cuobjdump cannot read it", "fails", "", 1,
         "cannot read the native code of"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const StandInBuild b;
        const std::string beside = b.toolkit + "/cuobjdump";
        const std::string kind = c.beside;
        if (kind == "elf")
            write_file(beside, stand_in_cuobjdump("sm_75 sm_120", "sm_120"), 0755);
        else if (kind == "lacks")
            write_file(beside, stand_in_cuobjdump("sm_75", "sm_120"), 0755);
        else if (kind == "fails")
            write_file(beside,
                       "#!/bin/sh\necho \"cuobjdump info : File '$2' does not contain device "
                       "code\" >&2\nexit 255\n",
                       0755);
        const RunResult r = b.check(c.without_cuobjdump);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        if (c.status == 0 && kind == "elf") {
            EXPECT_NE(r.out.find(beside), std::string::npos) << r.out;
        }
    }
}

// ---------------------------------------------------------------------------
// The README's table of needs against a program's findings: each row of the
// program's column must say what the check found; a column or row that is
// missing, or a cell that differs, fails and says which.

namespace {

const char* kNeedsTable =
    "Some text.\n"
    "\n"
    "| | `corvane_cuda118`, x86-64 | `corvane_cuda118`, aarch64 |\n"
    "|---|---|---|\n"
    "| glibc: newest symbol version | `GLIBC_2.34`; cuFFT: `GLIBC_2.14` | `GLIBC_2.34`; cuFFT: "
    "`GLIBC_2.17` |\n"
    "| oldest driver, by GPU | 3.5 to 8.0: 450.80.02; 8.6 to 9.0: 495.29.05 | 7.0 to 8.0: "
    "450.80.02 |\n"
    "\n"
    "| program | oldest driver, by GPU |\n"
    "|---|---|\n"
    "| `corvane_cuda118`, x86-64 | 580 |\n";

RunResult compare(const std::string& dir, const std::string& findings)
{
    write_file(dir + "/findings.txt", findings, 0644);
    write_file(dir + "/README.md", kNeedsTable, 0644);
    return run_process({kScripts + "/gpu_program_needs.py", "--compare", dir + "/findings.txt",
                        dir + "/README.md"},
                       dir, true);
}

}  // namespace

TEST(GpuProgramNeeds, TheReadmeTableSaysWhatTheCheckFound)
{
    const ScratchDir scratch("gpu_program_needs");
    const std::string dir = scratch.path().string();
    const std::string glibc = "glibc: newest symbol version\t`GLIBC_2.34`; cuFFT: `GLIBC_2.14`\n";
    const std::string driver =
        "oldest driver, by GPU\t3.5 to 8.0: 450.80.02; 8.6 to 9.0: 495.29.05\n";
    const struct {
        const char* what;
        std::string findings;
        int status;
        const char* said;
    } cases[] = {
        {"the same", "`corvane_cuda118`, x86-64\n" + glibc + driver, 0,
         "agrees with `corvane_cuda118`, x86-64"},
        {"another glibc", "`corvane_cuda118`, x86-64\nglibc: newest symbol version\t`GLIBC_2.36`; "
         "cuFFT: `GLIBC_2.14`\n" + driver, 1,
         "says for `corvane_cuda118`, x86-64, 'glibc: newest symbol version': `GLIBC_2.34`; cuFFT: "
         "`GLIBC_2.14`\n  but the check finds: `GLIBC_2.36`; cuFFT: `GLIBC_2.14`"},
        {"another driver", "`corvane_cuda118`, x86-64\n" + glibc +
         "oldest driver, by GPU\t3.5 to 9.0: 450.80.02\n", 1,
         "'oldest driver, by GPU': 3.5 to 8.0: 450.80.02; 8.6 to 9.0: 495.29.05\n  but the check "
         "finds: 3.5 to 9.0: 450.80.02"},
        {"a row the README lacks", "`corvane_cuda118`, aarch64\n" + glibc +
         "libstdc++ and libgcc_s: newest symbol versions\t`GLIBCXX_3.4.29`\n", 1,
         "column '`corvane_cuda118`, aarch64' has no row 'libstdc++ and libgcc_s: newest symbol "
         "versions'"},
        {"a program the README lacks", "`corvane_cuda130`, x86-64\n" + glibc, 1,
         "has no table with the column '`corvane_cuda130`, x86-64'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult r = compare(dir, c.findings);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    }
}
