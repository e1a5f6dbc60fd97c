// The checks of a built GPU program that need no GPU and no toolkit of
// their own here: scripts/check_fat_binary.sh, on a stand-in build whose
// program holds fat binaries made by hand and whose toolkit's cuobjdump, if
// any, is a script, and the comparison of what a program
// needs with the README's table of needs (scripts/gpu_program_needs.py).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fat_binary_bytes.h"
#include "run_process.h"
#include "test_support.h"

namespace {

const std::string kScripts = std::string(CORVANE_SOURCE_DIR) + "/scripts";

void write_file(const std::string& path, const std::string& text, mode_t mode)
{
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

// text with its first `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A stand-in cuobjdump that lists the pieces of device code named in `elf`
// and `ptx` ("sm_75 sm_120"), as cuobjdump names them, for any file; without
// options it lists them as entries of code version 1.8 (native code) and 9.0
// (PTX), as stand_in_program writes them.
std::string stand_in_cuobjdump(const std::string& elf, const std::string& ptx)
{
    return "#!/bin/sh\n"
           "n=0\n"
           "entry() { printf 'Fatbin %s code:\\n====\\narch = %s\\ncode version = [%s]\\n"
           "host = linux\\ncompile_size = 64bit\\n\\n' \"$1\" \"$2\" \"$3\"; }\n"
           "case \"$1\" in\n"
           "--list-elf) for a in " + elf + "; do n=$((n+1)); "
           "echo \"ELF file $n: p.$n.$a.cubin\"; done ;;\n"
           "--list-ptx) for a in " + ptx + "; do n=$((n+1)); "
           "echo \"PTX file $n: p.$n.$a.ptx\"; done ;;\n"
           "*) for a in " + elf + "; do entry elf $a 1,8; done; "
           "for a in " + ptx + "; do entry ptx $a 9,0; done ;;\n"
           "esac\n";
}

// The bytes of a stand-in program whose fat binaries carry the code named:
// "stated" (sm_75, sm_120, compute_120), "lacks" (no sm_120), "variant"
// (sm_120a for sm_120), "cut short" (a fat binary running past the end),
// "none" (no fat binary).
std::string stand_in_program(const std::string& code)
{
    const FatBinaryPiece sm75{2, 75, 1, 8, kLinux64}, ptx120{1, 120, 9, 0, kLinux64 | 0x8000, 96};
    FatBinaryPiece sm120{2, 120, 1, 8, kLinux64};
    if (code == "variant") sm120.flags |= 0x100000;
    std::string fat =
        code == "lacks" ? fat_binary({sm75, ptx120}) : fat_binary({sm75, sm120, ptx120});
    if (code == "cut short") fat.resize(fat.size() - 1);
    if (code == "none") fat.clear();
    return "host code " + fat;
}

// A build directory of a program stating sm_75, sm_120 and compute_120,
// built by toolkit/nvcc, and bin/ holding another toolkit's cuobjdump, first
// on PATH, that lists other code.
struct StandInBuild {
    ScratchDir scratch{"fat_binary_check"};
    std::string dir = scratch.path().string();
    std::string build = dir + "/build", toolkit = dir + "/toolkit", bin = dir + "/bin";

    explicit StandInBuild(const std::string& program_code)
    {
        for (const std::string& d : {build, toolkit, bin}) EXPECT_EQ(mkdir(d.c_str(), 0755), 0);
        write_file(build + "/CMakeCache.txt",
                   "CMAKE_CUDA_COMPILER:FILEPATH=" + toolkit + "/nvcc\n", 0644);
        write_file(build + "/gpu_architectures.txt", "sm_75\nsm_120\ncompute_120\n", 0644);
        write_file(build + "/corvane_cuda130", stand_in_program(program_code), 0755);
        write_file(bin + "/cuobjdump", stand_in_cuobjdump("sm_80", "sm_80"), 0755);
    }
    RunResult check() const
    {
        return run_process({"/bin/bash", kScripts + "/check_fat_binary.sh", build}, dir, true,
                           [&] { setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1); });
    }
};

}  // namespace

// The program's code is read from its fat binaries' headers, and by the
// cuobjdump beside the build's nvcc where there is one (never another on
// PATH): the two must agree and find the code stated. A program lacking
// code it states, or carrying another variant of it, fails; so does one
// that either cannot read.
TEST(FatBinaryCheck, ReadByTheHeadersAndTheToolkitsOwnCuobjdumpOrFails)
{
    const std::string stated = "'sm_75 sm_120 compute_120'";
    const struct {
        const char* what;
        const char* beside;   // the toolkit's cuobjdump; "" for none
        const char* program;  // stand_in_program's code
        int status;
        std::string said;
    } cases[] = {
        {"the code stated, read both ways", "stated", "stated", 0,
         "carries the device code it states (sm_75 sm_120 compute_120), read by "},
        {"cuobjdump finds no 12.0 native code, the headers do", "lacks", "stated", 1,
         "finds the device code 'compute_120 sm_75' in "},
        {"both find no 12.0 native code", "lacks", "lacks", 1,
         "carries the device code 'compute_120 sm_75', but states " + stated},
        {"cuobjdump cannot read it", "fails", "stated", 1, "cannot read the native code of"},
        {"cuobjdump lists another code version", "version 1.7", "stated", 1,
         "entry 1 is read here as ('elf', 'sm_75', '[1,8]', 'linux', '64bit', False), by " +
             std::string("<beside> as ('elf', 'sm_75', '[1,7]'")},
        {"cuobjdump lists it, but it holds no fat binary", "stated", "none", 1,
         "holds no fat binary of device code"},
        {"no cuobjdump: the headers alone", "", "stated", 0,
         "(sm_75 sm_120 compute_120), read by scripts/fat_binary.py from its fat binaries' "
         "headers (the toolkit of "},
        {"no cuobjdump, no 12.0 native code", "", "lacks", 1,
         "carries the device code 'compute_120 sm_75', but states " + stated +
             " (read by scripts/fat_binary.py"},
        {"no cuobjdump, the a variant of 12.0", "", "variant", 1,
         "carries the device code 'compute_120 sm_120a sm_75', but states " + stated},
        {"no cuobjdump, a fat binary cut short", "", "cut short", 1,
         "the headers of the fat binaries of "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const StandInBuild b(c.program);
        const std::string beside = b.toolkit + "/cuobjdump";
        const std::string kind = c.beside;
        if (kind == "stated")
            write_file(beside, stand_in_cuobjdump("sm_75 sm_120", "sm_120"), 0755);
        else if (kind == "lacks")
            write_file(beside, stand_in_cuobjdump("sm_75", "sm_120"), 0755);
        else if (kind == "version 1.7")
            write_file(beside,
                       replaced(stand_in_cuobjdump("sm_75 sm_120", "sm_120"), "entry elf $a 1,8",
                                "entry elf $a 1,7"),
                       0755);
        else if (kind == "fails")
            write_file(beside,
                       "#!/bin/sh\necho \"cuobjdump info : File '$2' does not contain device "
                       "code\" >&2\nexit 255\n",
                       0755);
        const RunResult r = b.check();
        EXPECT_EQ(r.status, c.status) << r.out;
        const std::string said = replaced(c.said, "<beside>", beside);
        EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(b.bin + "/cuobjdump"), std::string::npos) << r.out;
        if (c.status == 0) {
            const std::string read_by = kind.empty() ? b.toolkit + "/nvcc has no cuobjdump"
                                                     : beside + " and by scripts/fat_binary.py";
            EXPECT_NE(r.out.find(read_by), std::string::npos) << r.out;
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

RunResult compare(const std::string& dir, const std::string& findings,
                  const std::string& readme = kNeedsTable)
{
    write_file(dir + "/findings.txt", findings, 0644);
    write_file(dir + "/README.md", readme, 0644);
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

// The RUNPATH names the toolkit's folder as the build found it, through the
// link /usr/local/cuda or as /usr/local/cuda-13.0 when nvcc was found through
// a wrapper: the README's folder agrees when it is the same folder here.
TEST(GpuProgramNeeds, TheReadmeFolderAgreesWhenItIsTheSameFolderByAnotherName)
{
    const ScratchDir scratch("gpu_program_needs_folders");
    const std::string dir = scratch.path().string();
    std::filesystem::create_directories(dir + "/cuda-13.0/lib");
    std::filesystem::create_directories(dir + "/other/lib");
    std::filesystem::create_directory_symlink("cuda-13.0", dir + "/cuda");
    const std::string row = "cuFFT, and where the program looks for it (RUNPATH)";
    const std::string readme = "| | `corvane_cuda130`, x86-64 |\n|---|---|\n| " + row +
                               " | `libcufft.so.12` in `" + dir + "/cuda/lib` |\n";
    const struct {
        const char* folder;
        const char* soname;
        int status;
    } cases[] = {
        {"/cuda-13.0/lib", "libcufft.so.12", 0},
        {"/cuda/lib", "libcufft.so.12", 0},
        {"/other/lib", "libcufft.so.12", 1},
        {"/cuda-13.0/lib", "libcufft.so.11", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " " + c.soname);
        const RunResult r = compare(dir,
                                    "`corvane_cuda130`, x86-64\n" + row + "\t`" + c.soname +
                                        "` in `" + dir + c.folder + "`\n",
                                    readme);
        EXPECT_EQ(r.status, c.status) << r.out;
        if (c.status != 0) {
            EXPECT_NE(r.out.find("but the check finds: `" + std::string(c.soname) + "` in `" +
                                 dir + c.folder + "`"),
                      std::string::npos)
                << r.out;
        }
    }
}

// A library's code counted from the headers of its fat binaries, as for a
// toolkit without cuobjdump: by architecture the fat binaries of each kind,
// and by GPU those that hold PTX it runs but no native code it runs, which
// the driver compiles if the library loads them. Native code runs on its
// major version from its minor up (sm_86 not on 8.0), PTX on its
// architecture and newer, an a variant on its architecture alone.
TEST(GpuProgramNeeds, CountsTheFatBinariesTheDriverCompilesByGpu)
{
    const ScratchDir scratch("cufft_code_from_headers");
    const std::string library = scratch.path().string() + "/libcufft.so.12";
    const uint64_t a = 0x100000;
    const FatBinaryPiece sm75{2, 75, 1, 8, kLinux64}, sm80{2, 80, 1, 8, kLinux64},
        sm80a{2, 80, 1, 8, kLinux64 | a}, sm86{2, 86, 1, 8, kLinux64}, sm90{2, 90, 1, 8, kLinux64},
        ptx75{1, 75, 7, 0, kLinux64}, ptx80{1, 80, 7, 0, kLinux64}, ptx86{1, 86, 7, 5, kLinux64},
        ptx90a{1, 90, 7, 8, kLinux64 | a}, lto75{8, 75, 1, 61, kLinux64};
    write_file(library,
               "data " + fat_binary({sm75, ptx75}) + fat_binary({ptx86}) + " data " +
                   kFatBinaryMagic + little_endian(2, 2) + little_endian(16, 2) +
                   fat_binary({sm80, ptx80}) + fat_binary({lto75}) + fat_binary({sm90, ptx90a}) +
                   fat_binary({sm86, ptx80}) + fat_binary({sm80a, ptx75}),
               0644);
    const RunResult r = run_process({kScripts + "/gpu_program_needs.py", "--cufft-code", library, "-"},
                                    scratch.path().string(), true);
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char* row : {
             "read by scripts/fat_binary.py from the headers of its 7 fat binaries (the toolkit "
             "has no cuobjdump) (1 other occurrences of their magic number begin no fat binary of "
             "version 1)",
             "native code: compute capability (how many): 7.5 (1 fat binaries), 8.0 (1), 8.0a (1), "
             "8.6 (1), 9.0 (1)\n",
             "PTX: compute capability (how many, PTX ISA): 7.5 (2 fat binaries, 7.0), 8.0 (2, 7.0), "
             "8.6 (1, 7.5), 9.0a (1, 7.8)\n",
             "link-time optimisation: compute capability (how many, IR version): 7.5 (1 fat binaries, "
             "1.61)\n",
             "the driver compiles at its first use, by GPU: 7.5: 1 fat binaries at most; 8.0: 2; "
             "8.6, 8.9: 3; 9.0 to 12.1: 5\n",
         }) {
        EXPECT_NE(r.out.find(row), std::string::npos) << row << "\n" << r.out;
    }
}
