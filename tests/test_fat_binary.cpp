// The reader of fat binaries' headers (scripts/fat_binary.py): what it reads
// from fat binaries made by hand, the fat binaries it refuses, and that it
// reads real ones as the toolkits' cuobjdump lists them, entry by entry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "fat_binary_bytes.h"
#include "run_process.h"
#include "test_support.h"

namespace {

const std::string kReader = std::string(CORVANE_SOURCE_DIR) + "/scripts/fat_binary.py";

void write_bytes(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

RunResult read_with(const std::string& command, const std::string& path)
{
    return run_python({kReader, command, path});
}

}  // namespace

// Two fat binaries among other bytes, after an occurrence of the magic that
// begins none (version 2): every kind, architecture, code version and
// variant is read from its own field, and the file's code is named as nvcc
// names it.
TEST(FatBinaryReader, ReadsEachEntrysKindArchitectureVersionAndVariant)
{
    const ScratchDir scratch("fat_binary_reader");
    const std::string path = scratch.path().string() + "/program";
    const std::string first = fat_binary({
        {2, 75, 1, 8, kLinux64},
        {1, 120, 9, 0, kLinux64 | 0x8000, 96},
        {8, 75, 1, 61, kLinux64 | 0x12000, 128},
    });
    const std::string second = fat_binary({
        {2, 90, 1, 8, kLinux64 | 0x100000},
        {1, 100, 8, 8, kLinux64 | 0x200000 | 0x2000},
    });
    const std::string head = "host code" + kFatBinaryMagic + little_endian(2, 2) + little_endian(16, 2) + "..";
    write_bytes(path, head + first + std::string(8, '\0') + second + "more host code");
    const size_t at_first = head.size(), at_second = head.size() + first.size() + 8;

    const RunResult list = read_with("list", path);
    EXPECT_EQ(list.status, 0) << list.out;
    const std::string a = std::to_string(at_first) + " ", b = std::to_string(at_second) + " ";
    EXPECT_EQ(list.out, a + "elf sm_75 1.8 0x11\n" + a + "ptx compute_120 9.0 0x8011\n" + a +
                            "nvvm lto_75 1.61 0x12011\n" + b + "elf sm_90a 1.8 0x100011\n" + b +
                            "ptx compute_100f 8.8 0x202011\n");
    const RunResult code = read_with("code", path);
    EXPECT_EQ(code.status, 0) << code.out;
    EXPECT_EQ(code.out, "compute_100f compute_120 lto_75 sm_75 sm_90a\n");
}

// A fat binary that begins as one (magic, version 1, 16-byte header) but
// cannot be read to its end is refused, with the file, its byte and the
// cause; a file without one holds no device code.
TEST(FatBinaryReader, RefusesAFatBinaryItCannotReadToItsEnd)
{
    const ScratchDir scratch("fat_binary_refusals");
    const std::string good = fat_binary({{2, 75, 1, 8, kLinux64}});
    std::string code_past_end =
        fat_binary({{2, 75, 1, 8, kLinux64}, {1, 75, 7, 0, kLinux64}});
    put_little_endian(code_past_end, 16 + 80 + 8, 17, 8);  // the second entry's code: 17 bytes of 16
    std::string entries_past_file = good;
    put_little_endian(entries_past_file, 8, good.size() - 16 + 1, 8);
    const struct {
        const char* what;
        std::string bytes;
        const char* said;
    } cases[] = {
        {"its header cut short", kFatBinaryMagic + little_endian(1, 2) + little_endian(16, 2) + "abc",
         "the fat binary at byte 4: its header is cut short by the end of the file (11 bytes of 16)"},
        {"its entries past the end of the file", entries_past_file,
         "the fat binary at byte 4: its entries (81 bytes) run past the end of the file"},
        {"an entry's header cut short",
         kFatBinaryMagic + little_endian(1, 2) + little_endian(16, 2) + little_endian(8, 8) + "12345678",
         "the fat binary at byte 4: entry 1's header is cut short (8 bytes left of the fat binary)"},
        {"an entry's code past the fat binary's end", code_past_end,
         "the fat binary at byte 4: entry 2's code (17 bytes) runs past the fat binary's end"},
        {"an unknown kind", fat_binary({{2, 75, 1, 8, kLinux64}, {4, 75, 1, 8, kLinux64}}),
         "the fat binary at byte 4: entry 2 is of kind 4, which is not read here"},
        {"another entry header version", fat_binary({{2, 75, 1, 8, kLinux64, 64, 0x0102}}),
         "the fat binary at byte 4: entry 1 has a header of version 0x0102, not 0x0101"},
        {"an entry header too short", fat_binary({{2, 75, 1, 8, kLinux64, 40}}),
         "the fat binary at byte 4: entry 1's header of 40 bytes is shorter than the 48 read"},
        {"both variants", fat_binary({{2, 100, 1, 8, kLinux64 | 0x300000}}),
         "the fat binary at byte 4: entry 1 is flagged as both the a and the f variant"},
        {"no fat binary", kFatBinaryMagic + little_endian(2, 2) + little_endian(16, 2) + "host code only",
         "holds no fat binary of device code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = scratch.path().string() + "/file";
        write_bytes(path, "pad." + c.bytes);
        for (const char* command : {"code", "list"}) {
            const RunResult r = read_with(command, path);
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_NE(r.out.find("fat_binary: " + path), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        }
    }
}

// Where a cuobjdump reads a file, the reader reads its fat binaries alike,
// entry by entry (kind, architecture, code version, host, 64-bit,
// compression): Debian's CUDA 11.8 cuobjdump on Debian's cuFFT 11.8 for
// x86-64 and arm64, on the 11.8 GPU programs where they are built, and on
// code of every kind written by 11.8's nvcc. A file that is not here is
// left out and named; the test is skipped only where none is.
TEST(FatBinaryReader, ReadsAsCuobjdumpListsWhereItCan)
{
    const std::string cuobjdump = "/usr/bin/cuobjdump", nvcc = "/usr/bin/nvcc";
    if (access(cuobjdump.c_str(), X_OK) != 0)
        GTEST_SKIP() << cuobjdump << " is not installed (scripts/setup_cuda118.sh installs it)";
    const ScratchDir scratch("fat_binary_cuobjdump");
    const std::string dir = scratch.path().string();
    std::vector<std::string> files = {
        "/usr/lib/x86_64-linux-gnu/libcufft.so.10",
        "/usr/lib/aarch64-linux-gnu/libcufft.so.10",
        std::string(CORVANE_SOURCE_DIR) + "/build-cuda118/corvane_cuda118",
        std::string(CORVANE_BINARY_DIR) + "-cuda118/corvane_cuda118",
        std::string(CORVANE_SOURCE_DIR) + "/build-aarch64-cuda118/corvane_cuda118",
    };
    if (access(nvcc.c_str(), X_OK) == 0) {
        // 11.8's nvcc runs the tools found first on PATH: its own folder's.
        write_bytes(dir + "/k.cu", "__global__ void k(float* p) { p[threadIdx.x] *= 2.0f; }\n");
        const RunResult built = run_process(
            {nvcc, "-fatbin", "-gencode", "arch=compute_75,code=[sm_75,compute_75,lto_75]",
             "k.cu", "-o", "k.fatbin"},
            dir, true, [] { setenv("PATH", ("/usr/bin:" + std::string(getenv("PATH"))).c_str(), 1); });
        ASSERT_EQ(built.status, 0) << built.out;
        files.push_back(dir + "/k.fatbin");
    }
    int compared = 0;
    std::string absent;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& file = files[i];
        if (std::find(files.begin(), files.begin() + i, file) != files.begin() + i) continue;
        if (access(file.c_str(), R_OK) != 0) {
            absent += " " + file;
            continue;
        }
        SCOPED_TRACE(file);
        const RunResult r = run_python({kReader, "compare", cuobjdump, file});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("entries, listed alike by " + cuobjdump), std::string::npos) << r.out;
        ++compared;
    }
    if (compared == 0) GTEST_SKIP() << "none of the files is here:" << absent;
    if (!absent.empty()) std::cout << "not here, so not compared:" << absent << "\n";
}

// The a and f variants as CUDA 13's nvcc writes them: read from the flags of
// the entry's header, which the 11.8 cuobjdump cannot name.
TEST(FatBinaryReader, ReadsTheVariantsThatCuda13Writes)
{
    const std::string nvcc = "/usr/local/cuda/bin/nvcc";
    const RunResult version = run_process({nvcc, "--version"}, "", true);
    if (version.status != 0 || version.out.find("release 13.") == std::string::npos)
        GTEST_SKIP() << nvcc << " is not CUDA 13's: " << version.out;
    const ScratchDir scratch("fat_binary_variants");
    const std::string dir = scratch.path().string();
    write_bytes(dir + "/k.cu", "__global__ void k(float* p) { p[threadIdx.x] *= 2.0f; }\n");
    const RunResult built = run_process(
        {nvcc, "-fatbin", "-gencode", "arch=compute_90a,code=[sm_90a,compute_90a]", "-gencode",
         "arch=compute_100f,code=[sm_100f,compute_100f]", "-gencode",
         "arch=compute_120,code=[sm_120,lto_120]", "k.cu", "-o", "k.fatbin"},
        dir, true);
    ASSERT_EQ(built.status, 0) << built.out;
    const RunResult code = read_with("code", dir + "/k.fatbin");
    EXPECT_EQ(code.status, 0) << code.out;
    EXPECT_EQ(code.out, "compute_100f compute_90a lto_120 sm_100f sm_120 sm_90a\n");
}
