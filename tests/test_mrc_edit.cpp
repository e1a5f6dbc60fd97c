// Editing float MRC files and reading parts of them: appending and rewriting
// sections, YZ planes, the y/z exchange, sub-areas and tiles, particle
// windows at the boxes of a coordinate file, and the two-header size check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "files/math_utils.h"
#include "files/mrcfile.h"
#include "test_support.h"

namespace {

using Floats = std::vector<float>;

std::vector<unsigned char> read_bytes(const std::string& path)
{
    const std::string bytes = read_all(path);
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

void write_text(const std::string& path, const std::string& text)
{
    FILE* fp = fopen(path.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fputs(text.c_str(), fp);
    fclose(fp);
}

// A float volume whose pixel (x, y, z) holds 100 z + 10 y + x.
Floats coded_volume(int nx, int ny, int nz)
{
    Floats v((size_t)nx * ny * nz);
    for (int z = 0; z < nz; z++)
        for (int y = 0; y < ny; y++)
            for (int x = 0; x < nx; x++) v[((size_t)z * ny + y) * nx + x] = 100.0f * z + 10 * y + x;
    return v;
}

std::string write_coded(const std::string& name, int nx, int ny, int nz, float apix = 1.0f)
{
    const std::string path = scratch_path(name);
    Floats v = coded_volume(nx, ny, nz);
    mrcf_write_xyz_data(path.c_str(), v.data(), nx, ny, nz, apix);
    return path;
}

MRC_HEAD head_of(const std::string& path)
{
    MRC_HEAD* h = get_mrcf_head(path.c_str());
    MRC_HEAD copy = *h;
    mrc_delete_head(h);
    return copy;
}

Floats data_of(const std::string& path)
{
    MRC_HEAD h = head_of(path);
    float* d = get_mrcf_data_all(path.c_str());
    Floats v(d, d + (size_t)h.nx * h.ny * h.nz);
    free(d);
    return v;
}

// Messages go to standard output; death tests match standard error.
void stdout_to_stderr()
{
    fflush(stdout);
    dup2(2, 1);
}

class MrcEditDeath : public testing::Test {
protected:
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// ---------------------------------------------------------------------------
// Sections and planes.

TEST(MrcEdit, AppendAndRewriteSections)
{
    const std::string path = write_coded("sections.mrc", 3, 2, 2);
    FILE* fp = fopen(path.c_str(), "r+");
    ASSERT_NE(fp, nullptr);
    MRC_HEAD head;
    mrc_read_head(fp, &head);
    const Floats a = {1, 2, 3, 4, 5, 6}, b = {-1, -2, -3, -4, -5, -6};
    mrc_add_slice(fp, &head, a.data());
    mrc_add_slice_byte(fp, &head, b.data());
    // Four sections now; rewriting section 2 keeps the length.
    const Floats c = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(mrc_add_sliceN(fp, &head, c.data(), 2), 0);
    fclose(fp);

    const auto bytes = read_bytes(path);
    ASSERT_EQ(bytes.size(), 1024u + 4 * 6 * 4);
    Floats all(24);
    memcpy(all.data(), bytes.data() + 1024, 96);
    const Floats original = coded_volume(3, 2, 2);
    EXPECT_EQ(Floats(all.begin(), all.begin() + 12), original);
    EXPECT_EQ(Floats(all.begin() + 12, all.begin() + 18), c);
    EXPECT_EQ(Floats(all.begin() + 18, all.end()), b);
}

TEST(MrcEdit, UpdateSlcXWritesTheYzPlaneOfAColumn)
{
    const std::string path = write_coded("slcx.mrc", 4, 3, 2);
    const Floats plane = {-1, -2, -3, -4, -5, -6};  // y fastest, then z
    FILE* fp = fopen(path.c_str(), "r+");
    ASSERT_NE(fp, nullptr);
    mrc_update_slcX(fp, 3, plane.data());
    fclose(fp);

    Floats expected = coded_volume(4, 3, 2);
    for (int z = 0; z < 2; z++)
        for (int y = 0; y < 3; y++) expected[(z * 3 + y) * 4 + 3] = plane[z * 3 + y];
    EXPECT_EQ(read_bytes(path).size(), 1024u + 4 * 24);
    EXPECT_EQ(data_of(path), expected);
}

TEST(MrcEdit, FlipYzExchangesRowsAndSections)
{
    const std::string in = write_coded("flip_in.mrc", 4, 3, 2);
    // Pixels of 2 x 3 A in sections 5 A apart.
    MRC_HEAD* given = get_mrcf_head(in.c_str());
    mrc_set_head_image_stack(given, 2.0f, 3.0f, 5.0f);
    mrc_replace_head(in.c_str(), given);
    mrc_delete_head(given);
    const std::string out = scratch_path("flip_out.mrc");
    testing::internal::CaptureStdout();
    EXPECT_EQ(mrc_flipyz(in.c_str(), out.c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nBegin flipping:\nflipping finished!\n");

    const MRC_HEAD hi = head_of(in), ho = head_of(out);
    EXPECT_EQ(ho.nx, 4);
    EXPECT_EQ(ho.ny, 2);
    EXPECT_EQ(ho.nz, 3);
    EXPECT_EQ(ho.mode, MRC_MODE_FLOAT);
    // Rows became sections: the pixel sizes along y and z change places.
    float ax, ay, az;
    mrc_get_head_pixel_size(&ho, &ax, &ay, &az);
    EXPECT_EQ(ax, 2.0f);
    EXPECT_EQ(ay, 5.0f);
    EXPECT_EQ(az, 3.0f);
    // The same values: the same statistics. Every other field is the input's.
    EXPECT_EQ(ho.amin, hi.amin);
    EXPECT_EQ(ho.amax, hi.amax);
    EXPECT_EQ(ho.amean, hi.amean);
    EXPECT_EQ(ho.rms, hi.rms);
    EXPECT_EQ(memcmp((const char*)&hi + 52, (const char*)&ho + 52, 88 - 52), 0);
    EXPECT_EQ(memcmp((const char*)&hi + 96, (const char*)&ho + 96, 1024 - 96), 0);

    const Floats v = data_of(out);
    ASSERT_EQ(v.size(), 24u);
    // Output pixel (x, z, k) is input pixel (x, k, z): section 1 holds input
    // row 1 of section 0, then input row 1 of section 1.
    for (int k = 0; k < 3; k++)
        for (int z = 0; z < 2; z++)
            for (int x = 0; x < 4; x++)
                EXPECT_EQ(v[(k * 2 + z) * 4 + x], 100.0f * z + 10 * k + x);
}

TEST_F(MrcEditDeath, FlipYzNeverEmptiesItsInput)
{
    const std::string in = write_coded("flip_same.mrc", 4, 3, 2);
    const auto before = read_bytes(in);
    const std::string link = scratch_path("flip_link.mrc");
    unlink(link.c_str());
    ASSERT_EQ(symlink(in.c_str(), link.c_str()), 0);
    for (const std::string& out : {in, link}) {
        EXPECT_EXIT(
            {
                stdout_to_stderr();
                mrc_flipyz(in.c_str(), out.c_str());
                exit(0);
            },
            testing::ExitedWithCode(1), "Error in function mrc_flipyz\\(\\)");
        EXPECT_EQ(read_bytes(in), before);
    }
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            mrc_flipyz(scratch_path("missing.mrc").c_str(), scratch_path("flip_x.mrc").c_str());
        },
        testing::ExitedWithCode(1), "^\nBegin flipping:\nCannot open file strike any key exit!$");
}

// ---------------------------------------------------------------------------
// Sub-areas and tiles.

TEST(MrcSubArea, BoxesAndWindowsOfAVolume)
{
    const std::string path = write_coded("sub.mrc", 5, 4, 3);
    // A 3 x 2 x 2 box with corner (1, 2, 1).
    Floats box(12, -7.0f);
    EXPECT_EQ(mrcf_read_sub_area(path.c_str(), box.data(), 1, 2, 1, 3, 2, 2), 0);
    for (int z = 0; z < 2; z++)
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < 3; x++)
                EXPECT_EQ(box[(z * 2 + y) * 3 + x], 100.0f * (1 + z) + 10 * (2 + y) + (1 + x));

    FILE* fp = fopen(path.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    MRC_HEAD head;
    mrc_read_head(fp, &head);
    Floats win(4, -7.0f);
    EXPECT_EQ(mrc_2d_read_sub_area(fp, &head, win.data(), 3, 2, 2, 2), 0);
    EXPECT_EQ(win, (Floats{23, 24, 33, 34}));
    // Past the end of the data the window is 0, never stale memory.
    Floats beyond(2, -7.0f);
    mrc_read_sub_area(fp, &head, beyond.data(), 0, 0, 3, 2, 1, 1);
    EXPECT_EQ(beyond, (Floats{0, 0}));
    fclose(fp);
}

TEST(MrcSubArea, OffsetsBeyond64BitsReadAsOutsideTheData)
{
    // A header that claims 2^30 x 2^30 pixels over a file of a few: the byte
    // offset of section 2^30 leaves 64 bits, and must not wrap around onto
    // the data at the start of the file.
    const std::string path = scratch_path("claims.mrc");
    MRC_HEAD head;
    mrc_init_head(&head);
    mrc_set_head_xyz_mode(&head, 1 << 30, 1 << 30, 1, MRC_MODE_FLOAT);
    FILE* fp = fopen(path.c_str(), "w+");
    ASSERT_NE(fp, nullptr);
    fwrite(&head, sizeof head, 1, fp);
    const Floats data(16, 7.0f);
    fwrite(data.data(), sizeof(float), data.size(), fp);
    fclose(fp);
    Floats area(4, -1.0f);
    EXPECT_EQ(mrcf_read_sub_area(path.c_str(), area.data(), 0, 0, 1 << 30, 4, 1, 1), 0);
    EXPECT_EQ(area, Floats(4, 0.0f));
    Floats row(4, -1.0f);
    EXPECT_EQ(mrcf_read_sub_area(path.c_str(), row.data(), 0, 0, 0, 4, 1, 1), 0);
    EXPECT_EQ(row, Floats(4, 7.0f));  // the data are where the header says
}

TEST(MrcSubArea, TilesInRowMajorOrder)
{
    const std::string path = write_coded("tiles.mrc", 10, 10, 1);
    FILE* fp = fopen(path.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    MRC_HEAD head;
    mrc_read_head(fp, &head);
    // size 4, step 3: 3 x 3 tiles with corners at 0, 3, 6.
    Floats tiles(9 * 16 + 1, -7.0f);
    EXPECT_EQ(mrc_2d_read_grids(fp, &head, tiles.data(), 4, 3), 0);
    for (int gy = 0; gy < 3; gy++)
        for (int gx = 0; gx < 3; gx++)
            for (int r = 0; r < 4; r++)
                for (int c = 0; c < 4; c++)
                    EXPECT_EQ(tiles[(gy * 3 + gx) * 16 + r * 4 + c],
                              10.0f * (gy * 3 + r) + (gx * 3 + c));
    EXPECT_EQ(tiles[4 * 16], 33.0f);  // tile 4 has its corner at (3, 3)
    EXPECT_EQ(tiles[9 * 16], -7.0f);

    // Tiles larger than the section: none at all (not one tile that reads
    // past the section's rows).
    Floats none(3, -7.0f);
    mrc_2d_read_grids(fp, &head, none.data(), 11, 3);
    EXPECT_EQ(none, Floats(3, -7.0f));
    fclose(fp);
}

TEST_F(MrcEditDeath, SubAreaReadersRefuseOtherModesAndMissingFiles)
{
    const std::string path = scratch_path("short.mrc");
    {
        MRC_HEAD head;
        mrc_init_head(&head);
        mrc_set_head_xyz_mode(&head, 2, 2, 1, MRC_MODE_SHORT);
        FILE* fp = fopen(path.c_str(), "w");
        ASSERT_NE(fp, nullptr);
        fwrite(&head, 1, 1024, fp);
        const int16_t px[4] = {1, 2, 3, 4};
        fwrite(px, 2, 4, fp);
        fclose(fp);
    }
    float out[16];
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            mrcf_read_sub_area(path.c_str(), out, 0, 0, 0, 1, 1, 1);
        },
        testing::ExitedWithCode(1), "^File Mode must be MRC_MODE_FLOAT!Exit now!\n$");
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            FILE* fp = fopen(path.c_str(), "r");
            MRC_HEAD head;
            mrc_read_head(fp, &head);
            mrc_2d_read_grids(fp, &head, out, 1, 1);
        },
        testing::ExitedWithCode(1), "^File Mode must be MRC_MODE_FLOAT!Exit now!\n$");
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            mrcf_read_sub_area(scratch_path("missing.mrc").c_str(), out, 0, 0, 0, 1, 1, 1);
        },
        testing::ExitedWithCode(1), "^Cannot open file .*missing.mrc strike any key exit!\n$");
}

// ---------------------------------------------------------------------------
// Particle windows at the boxes of a coordinate file.

// A 16 x 12 micrograph; boxes 0 and 2 lie inside, box 1 ends on the last
// column (x + w = nx) and is out of range.
struct PtclFixture {
    std::string mrc = write_coded("mic.mrc", 16, 12, 1, 1.5f);
    std::string boxf = scratch_path("mic.box");
    PtclFixture() { write_text(boxf, "1 2 4 3\n12 0 4 3\n11 8 4 3\n"); }

    static Floats window(int x0, int y0)
    {
        Floats w;
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 4; x++) w.push_back(10.0f * (y0 + y) + (x0 + x));
        return w;
    }
};

const char* const kBoxWarning =
    "Warning: box (12 0 4 3)out of range, skip extracting this particle!\n";

TEST(MrcParticles, WindowsIntoTheCallersStack)
{
    PtclFixture f;
    Floats stack(36, -7.0f);
    testing::internal::CaptureStdout();
    EXPECT_EQ(mrcf_2d_read_ptcls_to_data_from_boxf(stack.data(), f.mrc.c_str(), f.boxf.c_str()),
              0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kBoxWarning);
    EXPECT_EQ(Floats(stack.begin(), stack.begin() + 12), PtclFixture::window(1, 2));
    EXPECT_EQ(Floats(stack.begin() + 12, stack.begin() + 24), Floats(12, -7.0f));
    EXPECT_EQ(Floats(stack.begin() + 24, stack.end()), PtclFixture::window(11, 8));
}

TEST(MrcParticles, WindowsAsANewStackFile)
{
    PtclFixture f;
    const MRC_HEAD mic = head_of(f.mrc);
    // An output named like either input still gets both inputs whole.
    for (const std::string& out : {scratch_path("ptcls.mrcs"), f.boxf, f.mrc}) {
        PtclFixture g;
        testing::internal::CaptureStdout();
        EXPECT_EQ(mrcf_2d_read_ptcls_to_mrcf_from_boxf(out.c_str(), g.mrc.c_str(), g.boxf.c_str()),
                  0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), kBoxWarning) << out;
        const MRC_HEAD h = head_of(out);
        EXPECT_EQ(h.nx, 4);
        EXPECT_EQ(h.ny, 3);
        EXPECT_EQ(h.nz, 3);
        EXPECT_EQ(h.mode, MRC_MODE_FLOAT);
        Floats expected = PtclFixture::window(1, 2);
        expected.resize(24, 0.0f);  // the skipped box leaves a zero section
        const Floats last = PtclFixture::window(11, 8);
        expected.insert(expected.end(), last.begin(), last.end());
        EXPECT_EQ(data_of(out), expected) << out;
        // The statistics are the stack's own; the pixel size the micrograph's.
        float min, max, mean;
        max_min_mean_value(expected.data(), expected.size(), max, min, mean);
        EXPECT_EQ(h.amin, min);
        EXPECT_EQ(h.amax, max);
        EXPECT_EQ(h.amean, mean);
        EXPECT_NE(h.amax, mic.amax);
        float ax, ay, az, mx, my, mz;
        mrc_get_head_pixel_size(&h, &ax, &ay, &az);
        mrc_get_head_pixel_size(&mic, &mx, &my, &mz);
        EXPECT_EQ(mx, 1.5f);
        EXPECT_EQ(ax, mx);
        EXPECT_EQ(h.xlen, 4 * mx);
    }
}

TEST_F(MrcEditDeath, AWindowThatFitsNoMicrographIsRefused)
{
    // The first box sizes every window and the stack; a window as large as
    // the 16 x 12 micrograph is never copied, so the stack would be zeros
    // only (here 7 x 2000 x 2000 floats).
    PtclFixture f;
    const std::string out = scratch_path("zeros.mrcs");
    for (const char* boxes : {"0 0 2000 2000\n", "0 0 16 3\n", "0 0 4 12\n"}) {
        SCOPED_TRACE(boxes);
        std::string text;
        for (int i = 0; i < 7; ++i) text += boxes;
        write_text(f.boxf, text);
        remove(out.c_str());
        EXPECT_EXIT(
            {
                stdout_to_stderr();
                mrcf_2d_read_ptcls_to_mrcf_from_boxf(out.c_str(), f.mrc.c_str(), f.boxf.c_str());
                exit(0);
            },
            testing::ExitedWithCode(1),
            "no window of that size lies inside the 16 x 12 micrograph .*mic.mrc.\nError in "
            "function mrcf_2d_read_ptcls_to_mrcf_from_boxf\\(\\).*box size error");
        EXPECT_FALSE(access(out.c_str(), F_OK) == 0);
    }
    // One pixel smaller each way fits.
    write_text(f.boxf, "0 0 15 11\n");
    EXPECT_EQ(mrcf_2d_read_ptcls_to_mrcf_from_boxf(out.c_str(), f.mrc.c_str(), f.boxf.c_str()), 0);
    EXPECT_EQ(head_of(out).nx, 15);
}

TEST_F(MrcEditDeath, ParticleStackOpenFailures)
{
    PtclFixture f;
    float stack[36];
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            mrcf_2d_read_ptcls_to_data_from_boxf(stack, scratch_path("missing.mrc").c_str(),
                                                 f.boxf.c_str());
        },
        testing::ExitedWithCode(1),
        "^Cannot open file .*missing.mrc. Permission denied or wrong file name.\n"
        "Error in function mrcf_2d_read_ptcls_to_data_from_boxf\\(\\).*open file failed.! Exit "
        "now!\n$");
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            mrcf_2d_read_ptcls_to_mrcf_from_boxf(scratch_path("x.mrcs").c_str(), scratch_path("missing.mrc").c_str(),
                                                 f.boxf.c_str());
        },
        testing::ExitedWithCode(1),
        "^Cannot open file .*missing.mrc. Permission denied or wrong file name.\n"
        "Error in function mrcf_2d_read_ptcls_to_mrcf_from_boxf\\(\\).*open file failed.");
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            mrcf_2d_read_ptcls_to_mrcf_from_boxf(scratch_path("no_dir/x.mrcs").c_str(), f.mrc.c_str(),
                                                 f.boxf.c_str());
        },
        testing::ExitedWithCode(1),
        "Cannot write to file .*no_dir/x.mrcs. Permission denied or no space left!\n"
        "Error in function mrcf_2d_read_ptcls_to_mrcf_from_boxf\\(\\).*open file failed.");
}

// ---------------------------------------------------------------------------
// Two headers.

TEST_F(MrcEditDeath, SizeCheckOfTwoHeaders)
{
    MRC_HEAD a, b;
    mrc_init_head(&a);
    mrc_init_head(&b);
    mrc_set_head_xyz_mode(&a, 4096, 4096, 1, MRC_MODE_FLOAT);
    mrc_set_head_xyz_mode(&b, 4096, 4096, 1, MRC_MODE_FLOAT);
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_mrc_head_sizes_two("a.mrc", "b.mrc", &a, &b), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    b.mode = MRC_MODE_USHORT;
    EXPECT_EXIT(
        {
            stdout_to_stderr();
            check_mrc_head_sizes_two("a.mrc", "b.mrc", &a, &b);
        },
        testing::ExitedWithCode(1),
        "^Micrograph \033\\[1ma.mrc\033\\[m has a different size or format from  "
        "\033\\[1mb.mrc\033\\[m.\n"
        "Check if all the micrographs are the same sizes and format\\? \n "
        "      Nx      Ny      Nz      Mode             File:\n"
        "      4096    4096    1       Float               a.mrc\n"
        "      4096    4096    1       Unsigned Short      b.mrc\n$");
}

}  // namespace
