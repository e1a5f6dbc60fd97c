// MRC files: header bytes, the exact-length rule, mode conversions and plane
// orders of the readers, the host and device writers with their statistics,
// checked writes on a full disk, and the input/output pair opener.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "files/mrcfile.h"
#include "gpu/cuda_general.h"
#include "platform/gpu.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes read_bytes(const std::string& path)
{
    const std::string bytes = read_all(path);
    return Bytes(bytes.begin(), bytes.end());
}

void write_bytes(const std::string& path, const Bytes& bytes)
{
    FILE* fp = fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), fp);
    fclose(fp);
}

template <typename T>
void put(Bytes& b, size_t offset, T v)
{
    memcpy(b.data() + offset, &v, sizeof(T));
}

template <typename T>
T get(const Bytes& b, size_t offset)
{
    T v;
    memcpy(&v, b.data() + offset, sizeof(T));
    return v;
}

// The bytes of a new header, spelled out field by field.
Bytes golden_new_head()
{
    Bytes b(1024, 0);
    put<int32_t>(b, 0, 1);
    put<int32_t>(b, 4, 1);
    put<int32_t>(b, 8, 1);
    put<int32_t>(b, 12, 2);
    put<int32_t>(b, 28, 1);
    put<int32_t>(b, 32, 1);
    put<int32_t>(b, 36, 1);
    put<float>(b, 40, 1.0f);
    put<float>(b, 44, 1.0f);
    put<float>(b, 48, 1.0f);
    put<float>(b, 52, 90.0f);
    put<float>(b, 56, 90.0f);
    put<float>(b, 60, 90.0f);
    put<int32_t>(b, 64, 1);
    put<int32_t>(b, 68, 2);
    put<int32_t>(b, 72, 3);
    put<float>(b, 76, 0.0f);
    put<float>(b, 80, 255.0f);
    put<float>(b, 84, 128.0f);
    put<int16_t>(b, 88, 1);
    put<int16_t>(b, 96, 1000);
    memcpy(b.data() + 208, "MAP DA\0\0", 8);
    return b;
}

// A file: header with the given sizes and mode, then `payload` bytes.
void make_file(const std::string& path, int nx, int ny, int nz, int mode, const Bytes& payload)
{
    MRC_HEAD head;
    mrc_init_head(&head);
    mrc_set_head_xyz_mode(&head, nx, ny, nz, mode);
    Bytes b(1024);
    memcpy(b.data(), &head, 1024);
    b.insert(b.end(), payload.begin(), payload.end());
    write_bytes(path, b);
}

Bytes float_bytes(const std::vector<float>& v)
{
    Bytes b(v.size() * 4);
    memcpy(b.data(), v.data(), b.size());
    return b;
}

// Messages go to standard output; death tests match standard error.
void stdout_to_stderr()
{
    fflush(stdout);
    dup2(2, 1);
}

class MrcDeath : public testing::Test {
protected:
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// ---------------------------------------------------------------------------
// Header record.

TEST(MrcHead, NewRecordGoldenBytes)
{
    MRC_HEAD* head = mrc_new_head();
    Bytes got(1024);
    memcpy(got.data(), head, 1024);
    EXPECT_EQ(got, golden_new_head());
    mrc_delete_head(head);
}

TEST(MrcHead, AShortReadGivesMinusOne)
{
    // An empty file, a file shorter than the header and a directory leave the
    // record's tail as it was, and say so; a whole header reads with 0.
    const std::string path = scratch_path("short.mrc");
    const std::string dir = scratch_path("short_dir.mrc");
    mkdir(dir.c_str(), 0755);
    for (size_t bytes : {0, 100, 1024}) {
        SCOPED_TRACE(bytes);
        write_bytes(path, Bytes(bytes, 0));
        FILE* fp = fopen(path.c_str(), "r");
        MRC_HEAD head;
        mrc_init_head(&head);
        EXPECT_EQ(mrc_read_head(fp, &head), bytes == 1024 ? 0 : -1);
        fclose(fp);
    }
    FILE* fp = fopen(dir.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    MRC_HEAD head;
    mrc_init_head(&head);
    EXPECT_EQ(mrc_read_head(fp, &head), -1);
    EXPECT_EQ(head.nx, 1);  // the defaults stay
    fclose(fp);
}

TEST(MrcHead, ReadKeepsOrRepairsTheMapWord)
{
    Bytes stored = golden_new_head();
    put<int32_t>(stored, 0, 64);
    memcpy(stored.data() + 212, "\x11\x22\x33\x44", 4);  // foreign machine stamp
    put<float>(stored, 1020, 3.5f);
    const std::string path = scratch_path("head.mrc");
    write_bytes(path, stored);

    FILE* fp = fopen(path.c_str(), "r");
    fseek(fp, 500, SEEK_SET);  // mid-file: the header is still read from byte 0
    MRC_HEAD head;
    mrc_init_head(&head);
    EXPECT_EQ(mrc_read_head(fp, &head), 0);
    EXPECT_EQ(ftell(fp), 1024);
    fclose(fp);
    EXPECT_EQ(memcmp(&head, stored.data(), 1024), 0);

    Bytes bad = stored;
    memcpy(bad.data() + 208, "MAX ", 4);
    write_bytes(path, bad);
    fp = fopen(path.c_str(), "r");
    mrc_read_head(fp, &head);
    fclose(fp);
    Bytes want = bad;
    memcpy(want.data() + 208, "MAP DA\0\0", 8);
    EXPECT_EQ(memcmp(&head, want.data(), 1024), 0);
    EXPECT_EQ(read_bytes(path), bad);  // the file itself is not touched
}

TEST(MrcHead, WriteRewindsAndWarnsWithoutMapWord)
{
    const std::string path = scratch_path("write_head.mrc");
    write_bytes(path, Bytes(2000, 0xAB));
    MRC_HEAD* head = mrc_new_head();
    mrc_set_head_xyz(head, 4, 5, 6);
    FILE* fp = fopen(path.c_str(), "r+");
    fseek(fp, 0, SEEK_END);
    testing::internal::CaptureStdout();
    mrc_write_head(fp, head);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(ftell(fp), 1024);
    fclose(fp);
    Bytes got = read_bytes(path);
    ASSERT_EQ(got.size(), 2000u);
    EXPECT_EQ(memcmp(got.data(), head, 1024), 0);
    EXPECT_EQ(got[1024], 0xAB);

    memcpy(head->map, "XYZ ", 4);
    fp = fopen(path.c_str(), "r+");
    testing::internal::CaptureStdout();
    mrc_write_head(fp, head);
    std::string out = testing::internal::GetCapturedStdout();
    fclose(fp);
    EXPECT_NE(out.find("Warning in function mrc_write_head(), file mrcfile.cu on line "),
              std::string::npos);
    EXPECT_NE(out.find(": MRC format problem! Check file format!\n!\n"), std::string::npos);
    EXPECT_EQ(read_bytes(path)[208], 'X');  // written all the same
    mrc_delete_head(head);
}

TEST(MrcHead, SettersModeNamesAndChecks)
{
    MRC_HEAD head;
    mrc_init_head(&head);
    mrc_set_head_xyz_mmm(&head, 3, 4, 5, 5.0f, 1.0f, 2.0f);
    EXPECT_EQ(head.amin, 1.0f);
    EXPECT_EQ(head.amax, 5.0f);
    EXPECT_EQ(head.amean, 2.0f);
    mrc_set_head_xyz_mmmm(&head, 3, 4, 5, 6, 0.0f, 1.0f, 0.5f);
    EXPECT_EQ(head.mode, 6);
    EXPECT_EQ(head.nz, 5);

    struct {
        int mode;
        const char* name;
    } names[] = {{0, "Byte"}, {1, "Short"}, {2, "Float"}, {3, "Complex Short"},
                 {4, "Complex Float"}, {6, "Unsigned Short"}, {16, "RGB"},
                 {20, "Complex Float (Real, Imag)"}, {21, "Complex Float (Amp, Rad)"},
                 {22, "Complex Float (Amp, Deg)"}, {5, "Unknown"}, {7, "Unknown"},
                 {15, "Unknown"}, {17, "Unknown"}, {23, "Unknown"}, {-1, "Unknown"}};
    for (const auto& n : names) {
        mrc_set_head_mode(&head, n.mode);
        EXPECT_STREQ(mrc_get_head_mode(&head), n.name) << n.mode;
    }

    EXPECT_EQ(mrc_check_head(&head), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(mrc_check_head(nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning: in function 'mrc_check_head()'! Not a valid mrc file head!\n");

    const std::string good = scratch_path("check_good.mrc"), bad = scratch_path("check_bad.mrc");
    make_file(good, 1, 1, 1, 6, Bytes(2, 0));
    Bytes b = golden_new_head();
    memcpy(b.data() + 208, "MAX", 3);
    write_bytes(bad, b);
    EXPECT_EQ(mrcf_check_head(good.c_str()), 0);
    EXPECT_STREQ(mrcf_get_head_mode(good.c_str()), "Unsigned Short");
    testing::internal::CaptureStdout();
    EXPECT_EQ(mrcf_check_head(bad.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning: in function 'mrcf_check_head()'! '" + bad + "' is not a valid mrc file !\n");
}

TEST_F(MrcDeath, HeaderOpenFailures)
{
    const std::string missing = scratch_path("no_such_dir/x.mrc");
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            mrcf_check_head(missing.c_str());
        },
        testing::ExitedWithCode(1),
        "Cannot open file .*x.mrc. Permission denied or wrong file name.\n"
        "Error in function mrcf_check_head\\(\\), file mrcfile.cu on line [0-9]+: open file "
        "failed.! Exit now!");
    MRC_HEAD head;
    mrc_init_head(&head);
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            mrc_replace_head(missing.c_str(), &head);
        },
        testing::ExitedWithCode(1), "Error in function mrc_replace_head\\(\\).*open file failed");
}

// ---------------------------------------------------------------------------
// Exact-length rule.

struct LengthCase {
    const char* what;
    int nx, ny, nz, mode;
    long payload;       // data bytes after the header
    int32_t next;       // extended-header field
    const char* warning;
    const char* reasons;  // lines before the warning, after "File <path> "; "" for none
};

TEST_F(MrcDeath, LengthRuleRefusesEveryMismatch)
{
    const LengthCase cases[] = {
        {"one byte more", 64, 32, 3, 2, 24576 + 1, 0, "File size error!!",
         "has 1 byte after its data \\(64 x 32 x 3 pixels of mode 2\\)\\.\n"},
        {"one byte less", 64, 32, 3, 2, 24576 - 1, 0, "File size error!!",
         "is 1 byte shorter than its header describes \\(64 x 32 x 3 pixels of mode 2\\)\\.\n"},
        {"extended header", 64, 32, 1, 2, 1024 + 8192, 1024, "File size error!!",
         "has an extended header of 1024 bytes, which is not read\\.\n"},
        {"extended header, 6 bytes more", 64, 32, 1, 1, 1024 + 4096 + 6, 1024, "File size error!!",
         "has an extended header of 1024 bytes, which is not read\\.\nFile .*length\\.mrc "
         "has 6 bytes after its data \\(64 x 32 x 1 pixels of mode 1\\)\\.\n"},
        {"extended header missing", 64, 32, 1, 0, 2047, 1024, "File size error!!",
         "has an extended header of 1024 bytes, which is not read\\.\nFile .*length\\.mrc "
         "is 1025 bytes shorter than its header describes \\(64 x 32 x 1 pixels of mode 0\\)\\.\n"},
        {"mode 4", 4, 4, 1, 4, 128, 0, "File type unknown!!", ""},
        {"bare header, nz 0", 4, 4, 0, 2, 0, 0, "File size error!!", ""},
        {"negative sizes", -2, -2, 1, 2, 16, 0, "File size error!!", ""},
        {"zero width", 0, 4, 1, 1, 0, 0, "File size error!!", ""},
        {"section of 2^31 pixels", 65536, 32768, 1, 0, 0, 0, "File size error!!", ""},
        {"product overflows", 46340, 46340, 2147483647, 2, 0, 0, "File size error!!",
         "is [0-9]+ bytes shorter than its header describes \\(46340 x 46340 x 2147483647 "
         "pixels of mode 2\\)\\.\n"},
    };
    const std::string path = scratch_path("length.mrc");
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.what);
        make_file(path, c.nx, c.ny, c.nz, c.mode, Bytes(c.payload, 0));
        if (c.next) {
            Bytes b = read_bytes(path);
            put<int32_t>(b, 92, c.next);
            write_bytes(path, b);
        }
        // The lines that say why, naming the file, and nothing else before
        // the warning.
        const std::string reasons =
            std::string("^") + (*c.reasons ? std::string("File .*length\\.mrc ") + c.reasons : "");
        const std::string warning = reasons +
                                    "Warning in function mrc_check_fsize\\(\\), file "
                                    "mrcfile_read.cu on line [0-9]+: " +
                                    c.warning + "\n";
        const std::string fatal_tail =
            "\\(\\), file mrcfile_read.cu on line [0-9]+: File size error!! Exit now!\n$";
        EXPECT_EXIT(
            {
                stdout_to_stderr();
                float* data = get_mrcf_data_sliceN(path.c_str(), 0);
                free(data);
                exit(0);
            },
            testing::ExitedWithCode(1), warning + "Error in function mrc_read_slice" + fatal_tail);
        EXPECT_EXIT(
            {
                stdout_to_stderr();
                float* data = get_mrcf_data_all(path.c_str());
                free(data);
                exit(0);
            },
            testing::ExitedWithCode(1), warning + "Error in function mrc_read_all" + fatal_tail);
    }
    // The same file at its exact length reads.
    std::vector<float> v(64 * 32 * 3);
    for (size_t i = 0; i < v.size(); i++) v[i] = (float)i;
    make_file(path, 64, 32, 3, 2, float_bytes(v));
    FILE* fp = fopen(path.c_str(), "r");
    MRC_HEAD head;
    mrc_read_head(fp, &head);
    EXPECT_EQ(mrc_check_fsize(fp, &head), 0);
    fclose(fp);
    float* all = get_mrcf_data_all(path.c_str());
    EXPECT_EQ(std::vector<float>(all, all + v.size()), v);
    free(all);
}

TEST_F(MrcDeath, PlaneIndexOutsideItsAxisIsRefused)
{
    const std::string path = scratch_path("planes_bad.mrc");
    make_file(path, 4, 3, 2, 2, Bytes(4 * 3 * 2 * 4, 0));
    struct {
        int n;
        char axis;
    } cases[] = {{2, 'z'}, {-1, 'Z'}, {3, 'y'}, {4, 'x'}, {-1, 'X'}};
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                stdout_to_stderr();
                FILE* fp = fopen(path.c_str(), "r");
                MRC_HEAD head;
                mrc_read_head(fp, &head);
                std::vector<float> out(64);
                mrc_read_slice(fp, &head, c.n, c.axis, out.data());
                exit(0);
            },
            testing::ExitedWithCode(1),
            "Error in function mrc_read_slice\\(\\).*Plane index out of range! Exit now!")
            << c.axis << c.n;
    }
}

TEST_F(MrcDeath, PixelOutsideTheVolumeIsRefused)
{
    // x = -1 would read header bytes, x = nx the next row's first pixel.
    const std::string path = scratch_path("pixel_bad.mrc");
    make_file(path, 4, 3, 2, 2, Bytes(4 * 3 * 2 * 4, 0));
    struct {
        int x, y, z;
    } cases[] = {{-1, 0, 0}, {4, 0, 0}, {0, -1, 0}, {0, 3, 1}, {0, 0, -1}, {3, 2, 2}};
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                stdout_to_stderr();
                FILE* fp = fopen(path.c_str(), "r");
                MRC_HEAD head;
                mrc_read_head(fp, &head);
                float raw = 0.0f;
                mrc_read_pixel(&raw, fp, &head, c.x, c.y, c.z);
                exit(0);
            },
            testing::ExitedWithCode(1),
            "is outside the 4 x 3 x 2 volume.*Error in function mrc_read_pixel\\(\\).*"
            "Pixel position out of range! Exit now!")
            << c.x << "," << c.y << "," << c.z;
    }
}

// ---------------------------------------------------------------------------
// Conversions and plane orders.

TEST(MrcRead, EveryModeConvertsInEveryReader)
{
    struct {
        int mode;
        Bytes pixels;  // two pixels
        float first, second;
    } cases[] = {
        {0, {0x05, 0xC8}, 5.0f, 200.0f},
        {1, {0x02, 0x00, 0xFF, 0xFF}, 2.0f, -1.0f},
        {6, {0x02, 0x00, 0xFF, 0xFF}, 2.0f, 65535.0f},
        {2, float_bytes({-1.5f, 3.25f}), -1.5f, 3.25f},
    };
    const std::string path = scratch_path("modes.mrc");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        make_file(path, 2, 1, 1, c.mode, c.pixels);
        float* slice = get_mrcf_data_sliceN(path.c_str(), 0);
        float* all = get_mrcf_data_all(path.c_str());
        std::vector<float> by_name(2);
        mrcf_read_all(path.c_str(), by_name.data());
        std::vector<float> quietly(2);
        MRC_HEAD quiet_head;
        EXPECT_TRUE(mrc_read_first_section_quietly(path.c_str(), 2, 1, &quiet_head, quietly.data()));
        EXPECT_EQ(quiet_head.mode, c.mode);
        const float* readers[] = {slice, all, by_name.data(), quietly.data()};
        for (const float* got : readers) {
            EXPECT_EQ(got[0], c.first);
            EXPECT_EQ(got[1], c.second);
        }
        free(slice);
        free(all);

        FILE* fp = fopen(path.c_str(), "r");
        MRC_HEAD head;
        mrc_read_head(fp, &head);
        double d[2];
        mrc_read_slice_double(fp, &head, 0, 'z', d);
        EXPECT_EQ(d[0], (double)c.first);
        EXPECT_EQ(d[1], (double)c.second);
        fclose(fp);
    }
}

TEST(MrcRead, QuietReaderRefusesWhatTheCheckedReadersRefuseAndSaysNothing)
{
    // A 4 x 2 float image with a second section; the reader expects 4 x 2.
    std::vector<float> two_sections(16);
    for (size_t i = 0; i < two_sections.size(); ++i) two_sections[i] = 0.5f * i;
    const Bytes valid = float_bytes(two_sections);
    struct {
        const char* what;
        int nx, ny, nz, mode;
        Bytes payload;
        int expect_nx, expect_ny;
        bool read;
    } cases[] = {
        {"valid, section 0 of two", 4, 2, 2, 2, valid, 4, 2, true},
        {"one byte short", 4, 2, 2, 2, Bytes(valid.begin(), valid.end() - 1), 4, 2, false},
        {"one byte long", 4, 2, 2, 2, [&] { Bytes b = valid; b.push_back(0); return b; }(), 4, 2, false},
        {"mode that is not read", 4, 2, 2, 3, valid, 4, 2, false},
        {"no positive size", 4, -2, 2, 2, valid, 4, -2, false},
        {"another width", 4, 2, 2, 2, valid, 2, 4, false},
        {"another height", 4, 2, 2, 2, valid, 4, 4, false},
    };
    const std::string path = scratch_path("quiet.mrc");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make_file(path, c.nx, c.ny, c.nz, c.mode, c.payload);
        MRC_HEAD head;
        mrc_init_head(&head);
        head.nx = 77;  // left as it is unless the section is read
        std::vector<float> out(8, -7.0f);
        testing::internal::CaptureStdout();
        const bool read = mrc_read_first_section_quietly(path.c_str(), c.expect_nx, c.expect_ny,
                                                         &head, out.data());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(read, c.read);
        if (c.read) {
            EXPECT_EQ(out, std::vector<float>(two_sections.begin(), two_sections.begin() + 8));
            EXPECT_EQ(head.nx, 4);
            EXPECT_EQ(head.nz, 2);
        } else {
            EXPECT_EQ(head.nx, 77);
        }
    }
    // No file, and a file shorter than a header.
    MRC_HEAD head;
    float out[8];
    EXPECT_FALSE(mrc_read_first_section_quietly(scratch_path("absent.mrc").c_str(), 4, 2, &head, out));
    write_bytes(path, Bytes(100, 0));
    EXPECT_FALSE(mrc_read_first_section_quietly(path.c_str(), 4, 2, &head, out));
}

TEST(MrcRead, PlaneOrdersOfA4x3x2Volume)
{
    // Pixel (x, y, z) holds 100 z + 10 y + x, stored as floats and as shorts.
    std::vector<float> v;
    Bytes shorts;
    for (int z = 0; z < 2; z++)
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 4; x++) {
                int16_t s = (int16_t)(100 * z + 10 * y + x);
                v.push_back(s);
                shorts.push_back((unsigned char)(s & 0xFF));
                shorts.push_back((unsigned char)(s >> 8));
            }
    const std::vector<float> want_z1 = {100, 101, 102, 103, 110, 111, 112, 113, 120, 121, 122, 123};
    const std::vector<float> want_y1 = {10, 11, 12, 13, 110, 111, 112, 113};
    const std::vector<float> want_x3 = {3, 13, 23, 103, 113, 123};
    const std::string path = scratch_path("volume.mrc");
    for (int mode : {2, 1}) {
        SCOPED_TRACE(mode);
        make_file(path, 4, 3, 2, mode, mode == 2 ? float_bytes(v) : shorts);
        FILE* fp = fopen(path.c_str(), "r");
        MRC_HEAD head;
        mrc_read_head(fp, &head);
        std::vector<float> out(12, -7.0f);
        EXPECT_EQ(mrc_read_slice(fp, &head, 1, 'z', out.data()), 0);
        EXPECT_EQ(out, want_z1);
        out.assign(8, -7.0f);
        mrc_read_slice(fp, &head, 1, 'Y', out.data());
        EXPECT_EQ(out, want_y1);
        out.assign(6, -7.0f);
        mrc_read_slice(fp, &head, 3, 'x', out.data());
        EXPECT_EQ(out, want_x3);
        double d[6];
        mrc_read_slice_double(fp, &head, 3, 'X', d);
        EXPECT_EQ(std::vector<float>(d, d + 6), want_x3);
        out.assign(4, -7.0f);
        EXPECT_EQ(mrc_read_slice(fp, &head, 0, 'q', out.data()), 0);
        EXPECT_EQ(out, std::vector<float>(4, -7.0f));
        std::vector<float> all(24);
        mrc_read_all(fp, &head, all.data());
        EXPECT_EQ(all, v);
        int16_t raw = 0;
        if (mode == 1) {
            EXPECT_EQ(mrc_read_pixel(&raw, fp, &head, 2, 1, 1), 0);
            EXPECT_EQ(raw, 112);
        }
        fclose(fp);
    }
}

TEST(MrcRead, ScaledBytesAndEvenSizes)
{
    const std::string path = scratch_path("bytes.mrc");
    make_file(path, 3, 1, 1, 2, float_bytes({255.0f, 0.0f, 100.0f}));
    FILE* fp = fopen(path.c_str(), "r");
    MRC_HEAD head;
    mrc_read_head(fp, &head);
    head.amin = 0.0f;
    head.amax = 255.0f;
    unsigned char out[3];
    mrc_read_slice_byte(fp, &head, 0, 'z', out);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 255);
    EXPECT_EQ(out[2], 155);
    head.amin = head.amax = 100.0f;  // no range: nothing to scale, bytes 0
    mrc_read_slice_byte(fp, &head, 0, 'z', out);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 0);
    fclose(fp);

    struct {
        int nx, ny, result;
    } sizes[] = {{4096, 4096, 0}, {4096, 4095, -1}, {3, 4, -1}, {2, 2, 0}};
    for (const auto& s : sizes) {
        mrc_set_head_xyz(&head, s.nx, s.ny, 7);
        EXPECT_EQ(mrc_check_even_size(&head), s.result) << s.nx << " x " << s.ny;
    }
}

// ---------------------------------------------------------------------------
// Writers.

// The words every image written carries: a stack of nz images (space group
// 0, grid nx, ny, 1) whose cell is the sizes times the pixel size, and the
// MRC2014 version.
void put_image_stack_words(Bytes& b, int nx, int ny, int nz, float apix)
{
    put<int32_t>(b, 0, nx);
    put<int32_t>(b, 4, ny);
    put<int32_t>(b, 8, nz);
    put<int32_t>(b, 28, nx);
    put<int32_t>(b, 32, ny);
    put<int32_t>(b, 36, 1);
    put<float>(b, 40, float(nx) * apix);
    put<float>(b, 44, float(ny) * apix);
    put<float>(b, 48, apix);
    put<int16_t>(b, 88, 0);
    put<int32_t>(b, 108, 20140);
}

// Written with pixel size 1.34 A.
Bytes golden_3x2_image()
{
    Bytes b = golden_new_head();
    put_image_stack_words(b, 3, 2, 1, 1.34f);
    put<float>(b, 76, 1.0f);
    put<float>(b, 80, 6.0f);
    put<float>(b, 84, 3.5f);
    put<float>(b, 216, float(std::sqrt(17.5 / 6)));  // deviations 2.5, 1.5, 0.5 twice
    Bytes data = float_bytes({1, 2, 3, 4, 5, 6});
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

TEST(MrcWrite, HostAndDeviceWritersGiveTheGoldenFile)
{
    const std::vector<float> v = {1, 2, 3, 4, 5, 6};
    const std::string host_path = scratch_path("host.mrc"), dev_path = scratch_path("dev.mrc");
    write_bytes(host_path, Bytes(5000, 0x55));  // an existing, longer file
    EXPECT_EQ(mrcf_write_xyz_data(host_path.c_str(), v.data(), 3, 2, 1, 1.34f), 0);
    EXPECT_EQ(read_bytes(host_path), golden_3x2_image());

    float* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, v.size() * sizeof(float)), cudaSuccess);
    memcpy_H2D(d, v.data(), v.size() * sizeof(float));
    EXPECT_EQ(mrcf_write_xyz_ddata(dev_path.c_str(), d, 3, 2, 1, 1.34f), 0);
    EXPECT_EQ(read_bytes(dev_path), golden_3x2_image());

    // The caller's record keeps its own fields and gains fresh statistics.
    MRC_HEAD* head = mrc_new_head();
    mrc_set_head_xyz(head, 2, 3, 1);
    head->xlen = 9.0f;
    EXPECT_EQ(mrcf_write_head_ddata(dev_path.c_str(), head, d), 0);
    EXPECT_EQ(head->amin, 1.0f);
    EXPECT_EQ(head->amax, 6.0f);
    EXPECT_EQ(head->amean, 3.5f);
    Bytes got = read_bytes(dev_path);
    ASSERT_EQ(got.size(), 1048u);
    EXPECT_EQ(memcmp(got.data(), head, 1024), 0);
    mrcf_write_head_data(host_path.c_str(), head, v.data());
    EXPECT_EQ(read_bytes(host_path), got);
    mrc_delete_head(head);
    EXPECT_GPU_OK(cudaFree(d));

    std::vector<float> sevens(2 * 2 * 3, 7.0f);
    mrcf_write_xyz_data(host_path.c_str(), sevens.data(), 2, 2, 3, 1.0f);
    got = read_bytes(host_path);
    EXPECT_EQ(got.size(), 1024u + 48u);
    EXPECT_EQ(get<float>(got, 76), 7.0f);
    EXPECT_EQ(get<float>(got, 80), 7.0f);
    EXPECT_EQ(get<float>(got, 84), 7.0f);
}

TEST(MrcWrite, EmptyStackIsAValidBareHeader)
{
    const std::string path = scratch_path("empty.mrcs");
    for (bool device : {false, true}) {
        SCOPED_TRACE(device);
        if (device)
            mrcf_write_xyz_ddata(path.c_str(), nullptr, 64, 64, 0, 1.0f);
        else
            mrcf_write_xyz_data(path.c_str(), nullptr, 64, 64, 0, 1.0f);
        Bytes got = read_bytes(path);
        ASSERT_EQ(got.size(), 1024u);
        Bytes want = golden_new_head();
        put_image_stack_words(want, 64, 64, 0, 1.0f);
        put<float>(want, 80, 0.0f);
        put<float>(want, 84, 0.0f);
        EXPECT_EQ(got, want);
    }
}

TEST(MrcWrite, UpdateHeadRecomputesStatistics)
{
    const std::string path = scratch_path("update.mrc");
    make_file(path, 2, 1, 2, 2, float_bytes({0, 1, 2, 5}));
    testing::internal::CaptureStdout();
    EXPECT_EQ(mrcf_update_head(path.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "updating head!\nupdating head finished!\n");
    Bytes got = read_bytes(path);
    EXPECT_EQ(get<float>(got, 76), 0.0f);
    EXPECT_EQ(get<float>(got, 80), 5.0f);
    EXPECT_EQ(get<float>(got, 84), 2.0f);
    EXPECT_EQ(got.size(), 1040u);

    make_file(path, 2, 1, 1, 6, {0x01, 0x00, 0x09, 0x00});
    testing::internal::CaptureStdout();
    mrcf_update_head(path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "updating head finished!\n");
    got = read_bytes(path);
    EXPECT_EQ(get<float>(got, 76), 0.0f);
    EXPECT_EQ(get<float>(got, 80), 0.0f);
    EXPECT_EQ(get<float>(got, 84), 0.0f);

    const std::string fresh = scratch_path("fresh.mrc");
    MRC_HEAD* head = mrc_new_head();
    EXPECT_EQ(mrc_new_file(fresh.c_str(), head), 0);
    EXPECT_EQ(read_bytes(fresh), golden_new_head());
    mrc_delete_head(head);
}

TEST_F(MrcDeath, FullDiskFailsLoudly)
{
    std::vector<float> v(4096, 1.0f);
    const char* rx_tail = "\\(\\), file mrcfile_write.cu on line [0-9]+: write file failed.! Exit now!";
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            mrcf_write_xyz_data("/dev/full", v.data(), 64, 64, 1, 1.0f);
            exit(0);
        },
        testing::ExitedWithCode(1),
        std::string("Cannot write to file /dev/full. Permission denied or no space left!\n"
                    "Error in function mrc_write_head_data") + rx_tail);
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            mrcf_write_xyz_data("/dev/full", v.data(), 3, 2, 1, 1.0f);  // fits the stream's buffer
            exit(0);
        },
        testing::ExitedWithCode(1),
        std::string("Cannot write to file /dev/full. Permission denied or no space left!\n"
                    "Error in function mrc_write_head_data") + rx_tail);
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            float* d = nullptr;
            EXPECT_GPU_OK(cudaMalloc(&d, 6 * sizeof(float)));
            memcpy_H2D(d, v.data(), 6 * sizeof(float));
            mrcf_write_xyz_ddata("/dev/full", d, 3, 2, 1, 1.0f);
            exit(0);
        },
        testing::ExitedWithCode(1), "Cannot write to file /dev/full.*write file failed");
    // A header alone is caught when the file is closed.
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            MRC_HEAD* head = mrc_new_head();
            mrc_new_file("/dev/full", head);
            exit(0);
        },
        testing::ExitedWithCode(1),
        std::string("Cannot write to file /dev/full. Permission denied or no space left!\n"
                    "Error in function mrc_new_file") + rx_tail);
}

TEST_F(MrcDeath, RefusedRecordLeavesTheExistingFile)
{
    const std::string path = scratch_path("keep.mrc");
    const Bytes before = golden_3x2_image();
    write_bytes(path, before);
    std::vector<float> v(6, 1.0f);
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            MRC_HEAD* head = mrc_new_head();
            mrc_set_head_xyz_mode(head, 3, 2, 1, 1);
            mrcf_write_head_data(path.c_str(), head, v.data());
            exit(0);
        },
        testing::ExitedWithCode(1),
        "Error in function mrc_write_head_data\\(\\), file mrcfile_write.cu on line [0-9]+: "
        "mrc_write_head_alldata\\(\\) does not support writing float data to other MRC "
        "format.! Exit now!");
    EXPECT_EQ(read_bytes(path), before);
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            mrcf_write_xyz_data(scratch_path("no_dir/out.mrc").c_str(), v.data(), 3, 2, 1, 1.0f);
        },
        testing::ExitedWithCode(1),
        "Cannot write to file .*no_dir/out.mrc. Permission denied or no space left!\n"
        "Error in function mrcf_write_xyz_data\\(\\).*open file failed.! Exit now!");
}

// ---------------------------------------------------------------------------
// Input/output pairs.

TEST(MrcPair, OpenerReadsBothRecordsAndWritesTheOutputHeader)
{
    const std::string in = scratch_path("pair_in.mrc"), out = scratch_path("pair_out.mrc");
    make_file(in, 2, 2, 1, 6, Bytes(8, 1));
    FILE *fin = nullptr, *fout = nullptr;
    MRC_HEAD* a = mrc_new_head();
    MRC_HEAD* b = mrc_new_head();
    EXPECT_EQ(mrcf_io_open_io_read_head(in.c_str(), out.c_str(), &fin, &fout, a, b), 0);
    Bytes stored = read_bytes(in);
    EXPECT_EQ(memcmp(a, stored.data(), 1024), 0);
    EXPECT_EQ(b->mode, 2);
    b->mode = 6;
    EXPECT_EQ(memcmp(a, b, 1024), 0);
    EXPECT_EQ(ftell(fin), 1024);
    EXPECT_EQ(ftell(fout), 0);
    mrc_io_close_io_free_head(fin, fout, a, b);

    a = mrc_new_head();
    b = mrc_new_head();
    mrcf_io_open_io_read_write_head(in.c_str(), out.c_str(), &fin, &fout, a, b);
    mrc_io_close_io_free_head_data(fin, fout, a, b, malloc(16));
    Bytes written = read_bytes(out);
    ASSERT_EQ(written.size(), 1024u);
    EXPECT_EQ(get<int32_t>(written, 12), 2);
    EXPECT_EQ(get<int32_t>(written, 0), 2);
}

TEST_F(MrcDeath, PairOpenerNeverEmptiesItsInputOrAnOutputEarly)
{
    const std::string in = scratch_path("pair_src.mrc");
    make_file(in, 2, 2, 1, 2, float_bytes({1, 2, 3, 4}));
    const Bytes before = read_bytes(in);
    const std::string link = scratch_path("pair_link.mrc");
    unlink(link.c_str());
    ASSERT_EQ(symlink(in.c_str(), link.c_str()), 0);
    for (const std::string& out : {in, link}) {
        EXPECT_EXIT(
            {
                stdout_to_stderr();
                FILE* fin;
                FILE* fout;
                MRC_HEAD a;
                MRC_HEAD b;
                mrcf_io_open_io_read_head(in.c_str(), out.c_str(), &fin, &fout, &a, &b);
                exit(0);
            },
            testing::ExitedWithCode(1), "Error in function mrcf_io_open_io_read_head\\(\\)");
        EXPECT_EQ(read_bytes(in), before);
    }

    // A missing input leaves an existing output as it was.
    const std::string out = scratch_path("pair_untouched.mrc");
    write_bytes(out, before);
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            FILE* fin;
            FILE* fout;
            MRC_HEAD a;
            MRC_HEAD b;
            mrcf_io_open_io_read_head(scratch_path("missing.mrc").c_str(), out.c_str(), &fin, &fout, &a, &b);
            exit(0);
        },
        testing::ExitedWithCode(1),
        "Cannot open file .*missing.mrc. Permission denied or wrong file name.\n"
        "Error in function mrcf_i_open_io_read_head\\(\\).*open file failed.! Exit now!");
    EXPECT_EQ(read_bytes(out), before);
}

// ---------------------------------------------------------------------------
// Interoperation with an independent implementation (Debian's python3-mrcfile).

// Runs the script with the arguments (separated by blanks); returns its exit
// status and output.
int run_script(const std::string& script, const std::string& args, std::string& output)
{
    const std::string script_path = scratch_path("check.py");
    std::ofstream(script_path) << script;
    std::vector<std::string> argv = {script_path};
    std::istringstream words(args);
    for (std::string w; words >> w;) argv.push_back(w);
    const RunResult r = run_python(argv);
    output = r.out;
    return r.status;
}

const char* const kOpenOurFile = R"PY(
import sys, warnings
import numpy as np
import mrcfile
import io
path, raw, nx, ny, nz = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
apix = float(sys.argv[6])
report = io.StringIO()
assert mrcfile.validate(path, print_file=report), report.getvalue()
with warnings.catch_warnings():
    warnings.simplefilter("error")
    m = mrcfile.open(path, permissive=False)
h, d = m.header, m.data
want = np.fromfile(raw, dtype="<f4").reshape(nz, ny, nx)
assert (int(h.nx), int(h.ny), int(h.nz)) == (nx, ny, nz), (h.nx, h.ny, h.nz)
assert int(h.mode) == 2, h.mode
assert d.dtype == np.float32 and np.array_equal(d.reshape(nz, ny, nx), want)
assert float(h.dmin) == float(want.min()), (h.dmin, want.min())
assert float(h.dmax) == float(want.max()), (h.dmax, want.max())
mean = float(want.astype(np.float64).mean())
assert abs(float(h.dmean) - mean) <= 1e-6 * max(1.0, abs(mean)), (h.dmean, mean)
assert int(h.ispg) == 0 and int(h.nversion) == 20140, (h.ispg, h.nversion)
size = m.voxel_size
assert np.allclose([size.x, size.y, size.z], apix, rtol=1e-6), (size, apix)
m.close()
print("OK")
)PY";

TEST(MrcInterop, IndependentReaderOpensOurImages)
{
    const int nx = 7, ny = 5, nz = 3;
    std::vector<float> v(nx * ny * nz);
    for (size_t i = 0; i < v.size(); i++) v[i] = (float)((int)(i * 37 % 101) - 50) * 0.37f;
    const std::string host_path = scratch_path("ours_host.mrcs"), dev_path = scratch_path("ours_dev.mrc");
    const std::string raw = scratch_path("ours.f32");
    write_bytes(raw, float_bytes(v));
    mrcf_write_xyz_data(host_path.c_str(), v.data(), nx, ny, nz, 2.5f);
    float* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, v.size() * sizeof(float)), cudaSuccess);
    memcpy_H2D(d, v.data(), v.size() * sizeof(float));
    mrcf_write_xyz_ddata(dev_path.c_str(), d, nx, 1, 1, 0.8f);  // one row: an image, not a stack
    EXPECT_GPU_OK(cudaFree(d));
    std::vector<float> row(v.begin(), v.begin() + nx);
    const std::string raw_row = scratch_path("ours_row.f32");
    write_bytes(raw_row, float_bytes(row));

    std::string out;
    const std::string sizes = " " + std::to_string(nx) + " " + std::to_string(ny) + " " +
                              std::to_string(nz);
    EXPECT_EQ(run_script(kOpenOurFile, host_path + " " + raw + sizes + " 2.5", out), 0) << out;
    EXPECT_EQ(out, "OK\n");
    EXPECT_EQ(run_script(kOpenOurFile, dev_path + " " + raw_row + " " + std::to_string(nx) + " 1 1 0.8",
                         out),
              0)
        << out;
    EXPECT_EQ(out, "OK\n");
}

// Writes one file per mode and, beside it, the values this reader must
// deliver as float32: mode 0 is stored as signed bytes there and read here
// as unsigned, so its expected values are the same bytes taken unsigned.
const char* const kWriteTheirFiles = R"PY(
import sys
import numpy as np
import mrcfile
base = sys.argv[1]
nz, ny, nx = 2, 3, 4
i = np.arange(nz * ny * nx).reshape(nz, ny, nx)
data = {
    0: (i * 23 - 128).astype(np.int8),
    1: (i * 2731 - 32768).astype(np.int16),
    2: (i * 0.75 - 3.1).astype(np.float32),
    6: (i * 2849).astype(np.uint16),
}
data[0].flat[-1] = -56   # stored byte 0xC8
data[1].flat[-1] = -1    # stored 0xFFFF
data[6].flat[-1] = 65535
for mode, d in data.items():
    with mrcfile.new("%s_mode%d.mrc" % (base, mode), overwrite=True) as m:
        m.set_data(d)
        assert int(m.header.mode) == mode
    want = d.view(np.uint8) if mode == 0 else d
    want.astype("<f4").tofile("%s_mode%d.f32" % (base, mode))
print("OK")
)PY";

TEST(MrcInterop, IndependentWritersFilesReadBackEqual)
{
    const std::string base = scratch_path("theirs");
    std::string out;
    ASSERT_EQ(run_script(kWriteTheirFiles, base, out), 0) << out;
    for (int mode : {0, 1, 2, 6}) {
        SCOPED_TRACE(mode);
        const std::string path = base + "_mode" + std::to_string(mode) + ".mrc";
        Bytes raw = read_bytes(base + "_mode" + std::to_string(mode) + ".f32");
        ASSERT_EQ(raw.size(), 24u * 4u);
        std::vector<float> want(24);
        memcpy(want.data(), raw.data(), raw.size());

        MRC_HEAD* head = get_mrcf_head(path.c_str());
        EXPECT_EQ(head->nx, 4);
        EXPECT_EQ(head->ny, 3);
        EXPECT_EQ(head->nz, 2);
        EXPECT_EQ(head->mode, mode);
        mrc_delete_head(head);
        float* all = get_mrcf_data_all(path.c_str());
        EXPECT_EQ(std::vector<float>(all, all + 24), want);
        free(all);
        float* section1 = get_mrcf_data_sliceN(path.c_str(), 1);
        EXPECT_EQ(std::vector<float>(section1, section1 + 12),
                  std::vector<float>(want.begin() + 12, want.end()));
        EXPECT_EQ(section1[11], mode == 0 ? 200.0f : mode == 1 ? -1.0f : mode == 6 ? 65535.0f
                                                                                   : want[23]);
        free(section1);
    }
}

}  // namespace
