// Particle windows and extraction: windows cut at box corners with zeros
// beyond the micrograph, re-boxing, the stack file, long and hostile box lists.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "files/boxfile.h"
#include "files/mrcfile.h"
#include "files/process2d_raw.h"
#include "gpu/cuda_general.h"
#include "gpu/process2d_mrc.h"
#include "gpu/process2d_raw_particles.h"

namespace {

constexpr int NX = 64, NY = 48;

// Pixel (x, y) holds 1000 * (y + 1) + x + 1, never 0.
float pixel(int x, int y) { return 1000.0f * (y + 1) + x + 1; }

std::vector<float> micrograph()
{
    std::vector<float> m(NX * NY);
    for (int y = 0; y < NY; ++y)
        for (int x = 0; x < NX; ++x) m[y * NX + x] = pixel(x, y);
    return m;
}

float expected_pixel(int X, int Y)
{
    return X >= 0 && X < NX && Y >= 0 && Y < NY ? pixel(X, Y) : 0.0f;
}

struct Stack {
    int nx = 0, ny = 0, nz = 0;
    std::vector<float> data;
};

class Extraction : public ScratchTest {
protected:
    void SetUp() override
    {
        ScratchTest::SetUp();
        mic_ = path("mic.mrc");
        const std::vector<float> m = micrograph();
        mrcf_write_xyz_data(mic_.c_str(), m.data(), NX, NY, 1, 1.0f);
    }

    Stack extract(const std::string& boxes, int box_size, const std::string& ext = ".box")
    {
        const std::string coords = write("mic_pellimark" + ext, boxes);
        EXPECT_EQ(mrcf_x2d_extract_ptcls_from_micrograph(mic_.c_str(), coords.c_str(), box_size),
                  0);
        Stack s;
        const std::string name = path("mic_particles.mrcs");
        MRC_HEAD* head = get_mrcf_head(name.c_str());
        s.nx = head->nx;
        s.ny = head->ny;
        s.nz = head->nz;
        mrc_delete_head(head);
        if (s.nz > 0) {
            float* d = get_mrcf_data_all(name.c_str());
            s.data.assign(d, d + static_cast<size_t>(s.nx) * s.ny * s.nz);
            free(d);
        }
        return s;
    }

    // Every pixel of section k is the micrograph's at (ox + u, oy + v), 0 outside.
    static void expect_window(const Stack& s, int k, int ox, int oy)
    {
        int wrong = 0;
        for (int v = 0; v < s.ny; ++v)
            for (int u = 0; u < s.nx; ++u)
                wrong += s.data[(static_cast<size_t>(k) * s.ny + v) * s.nx + u] !=
                         expected_pixel(ox + u, oy + v);
        EXPECT_EQ(wrong, 0) << "section " << k << " at (" << ox << ", " << oy << ")";
    }

    std::string mic_;
};

TEST_F(Extraction, WindowsAtTheBoxCornersWithZerosBeyondTheEdges)
{
    const Stack s = extract("-10 5 16 16 0.5 0 0\n"   // partly left of the micrograph
                            "56 40 16 16\n"            // over the bottom-right corner
                            "20 10 20 20\n"            // other sizes take the first box's
                            "-100 -100 16 16\n"        // wholly outside
                            "2147483600 2147483600 16 16\n",
                            0);
    ASSERT_EQ(s.nx, 16);
    ASSERT_EQ(s.ny, 16);
    ASSERT_EQ(s.nz, 5);
    expect_window(s, 0, -10, 5);
    expect_window(s, 1, 56, 40);
    expect_window(s, 2, 20, 10);
    expect_window(s, 3, -100, -100);
    expect_window(s, 4, 2147483600, 2147483600);
    EXPECT_EQ(s.data[0], 0.0f);     // column 0 of the first window
    EXPECT_EQ(s.data[10], pixel(0, 5));
}

TEST_F(Extraction, ReboxingMovesCornersAboutTheCentres)
{
    const Stack s = extract("20 10 16 16\n5 5 10 10\n", 20);
    ASSERT_EQ(s.nx, 20);
    ASSERT_EQ(s.nz, 2);
    expect_window(s, 0, 18, 8);
    expect_window(s, 1, 0, 0);

    // STAR centres become corners of s x s boxes.
    const Stack t = extract("data_\nloop_\n_rlnCoordinateX #1\n_rlnCoordinateY #2\n30 20\n", 10,
                            ".star");
    ASSERT_EQ(t.nz, 1);
    expect_window(t, 0, 25, 15);
}

// A stack without particles is the bare header of a valid MRC2014 stack with
// the micrograph's pixel size: windows of the box size, or without one of no
// size at all.
TEST_F(Extraction, EmptyBoxFileGivesAnEmptyStack)
{
    const struct {
        const char* boxes;
        int box_size;
        int side;  // of the windows the header gives
    } cases[] = {{"", 0, 0}, {"\n\n", 64, 64}, {"", 31, 31}};
    for (const auto& c : cases) {
        SCOPED_TRACE("box size " + std::to_string(c.box_size));
        const Stack s = extract(c.boxes, c.box_size);
        EXPECT_EQ(s.nx, c.side);
        EXPECT_EQ(s.ny, c.side);
        EXPECT_EQ(s.nz, 0);
        EXPECT_EQ(read_all(path("mic_particles.mrcs")).size(), 1024u);
        EXPECT_EQ(mrc2014_problems({{path("mic_particles.mrcs"), 1.0f, 1.0f, 1.0f}}), "");
    }
}

TEST_F(Extraction, EveryBoxOfALongFileBecomesAParticle)
{
    std::string boxes;
    const int n = PTCL_BOX_LIST_MAX + 1;
    for (int i = 0; i < n; ++i)
        boxes += std::to_string(i % 60) + " " + std::to_string(i % 44) + " 2 2\n";
    const Stack s = extract(boxes, 0);
    ASSERT_EQ(s.nz, n);
    expect_window(s, n - 1, (n - 1) % 60, (n - 1) % 44);
}

TEST_F(Extraction, BoxesWithoutAUsableSizeExtractNothing)
{
    // STAR entries carry no size; without a box size there is no window.
    const std::string star = write("m.star", "loop_\n_rlnCoordinateX #1\n_rlnCoordinateY #2\n5 5\n");
    const std::string neg = write("m.box", "5 5 -16 16\n");
    const std::string huge = write("h.box", "5 5 2000000 2000000\n");
    for (const std::string& coords : {star, neg, huge}) {
        SCOPED_TRACE(coords);
        testing::internal::CaptureStdout();
        EXPECT_EQ(mrcf_x2d_extract_ptcls_from_micrograph(mic_.c_str(), coords.c_str(), 0), -1);
        EXPECT_NE(testing::internal::GetCapturedStdout().find(
                      "Warning in function mrcf_x2d_extract_ptcls_from_micrograph()"),
                  std::string::npos);
        EXPECT_FALSE(exists(path("mic_particles.mrcs")));
    }
}

// A micrograph path whose stack name would pass the 1023 characters of a
// name buffer (the same file, reached through many "./"): the extraction
// ends with its fatal line instead of writing under a cut name.
TEST_F(Extraction, AStackNameThatDoesNotFitIsRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string hops;
    while (path(hops + "mic").size() + strlen("_particles.mrcs") <= 1023) hops += "./";
    const std::string long_mic = path(hops + "mic.mrc");
    const std::string coords = write("mic_pellimark.box", "1 2 16 12\n");
    EXPECT_EXIT(
        {
            fflush(stdout);
            dup2(2, 1);
            mrcf_x2d_extract_ptcls_from_micrograph(long_mic.c_str(), coords.c_str(), 0);
        },
        testing::ExitedWithCode(1),
        "Error in function mrcf_x2d_extract_ptcls_from_micrograph\\(\\).*output file name too "
        "long! Exit now!");
}

TEST_F(Extraction, StackOpensInPythonMrcfile)
{
    extract("1 2 16 12\n30 30 16 12\n-3 0 8 8\n", 0);
    const RunResult r = run_python(
        {"-c", "import mrcfile; m = mrcfile.open('" + path("mic_particles.mrcs") +
                   "'); print(m.data.shape, m.data.dtype, float(m.data[0, 0, 0]))"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "(3, 12, 16) float32 3002.0\n");
}

TEST(ParticleWindows, PastesSkipPixelsOutsideTheMicrograph)
{
    std::vector<float> m = micrograph(), before = m;
    std::vector<float> particles(2 * 4 * 4, -1.0f);
    const PTCL_BOX boxes[2] = {{NX, 3, 4, 4, 0, 0, 0}, {-2, -3, 4, 4, 0, 0, 0}};
    cpu_x2d_cp_ptcls_to_micrograph(m.data(), particles.data(), NX, NY, 4, 4, 1, boxes);
    EXPECT_EQ(m, before);  // beyond the right edge: nothing changes
    cpu_x2d_cp_ptcls_to_micrograph(m.data(), particles.data(), NX, NY, 4, 4, 2, boxes);
    int changed = 0;
    for (size_t i = 0; i < m.size(); ++i) changed += m[i] != before[i];
    EXPECT_EQ(changed, 2);  // columns 0, 1 of row 0
    EXPECT_EQ(m[0], -1.0f);
    EXPECT_EQ(m[1], -1.0f);
}

TEST(ParticleWindows, MatchedPasteOfTheWindowItselfChangesNothing)
{
    std::vector<float> m = micrograph(), before = m;
    const PTCL_BOX box[1] = {{10, 10, 8, 8, 0, 0, 0}};
    std::vector<float> window(64);
    cpu_x2d_extract_ptcls_from_micrograph(window.data(), 8, 8, 1, m.data(), NX, NY, box);
    std::vector<float> particle = window;
    cpu_x2d_norm_cp_ptcls_to_micrograph(m.data(), particle.data(), window.data(), NX, NY, 8, 8, 1,
                                        box);
    EXPECT_EQ(particle, window);
    EXPECT_EQ(m, before);
}

// The particle takes the factors that carry the reference's mean and
// deviation onto the micrograph window's: the reference (mean 5, deviation
// 2), not the particle, sets them, the window the target, and the pasted
// particle is the particle times k plus b0.
TEST(ParticleWindows, MatchedPasteScalesTheParticleByTheReferencesFactors)
{
    std::vector<float> m = micrograph();
    const PTCL_BOX box[1] = {{10, 10, 4, 4, 0, 0, 0}};
    std::vector<float> reference(16), particle(16);
    for (int i = 0; i < 16; ++i) {
        reference[i] = (i + i / 4) % 2 ? 7.0f : 3.0f;
        particle[i] = (i + i / 4) % 2 ? 1.0f : 0.0f;
    }
    const std::vector<float> reference_before = reference;
    cpu_x2d_norm_cp_ptcls_to_micrograph(m.data(), particle.data(), reference.data(), NX, NY, 4, 4,
                                        1, box);
    // Window pixels 1000 (y + 1) + x + 1 for x, y = 10 .. 13: mean 12512.5,
    // variance 1000^2 * 1.25 + 1.25.
    const double k = std::sqrt(1000.0 * 1000.0 * 1.25 + 1.25) / 2.0, b0 = 12512.5 - 5.0 * k;
    for (int i = 0; i < 16; ++i) {
        const double want = ((i + i / 4) % 2 ? 1.0 : 0.0) * k + b0;
        EXPECT_NEAR(particle[i], want, 1e-2) << "particle pixel " << i << " in the caller's stack";
        EXPECT_NEAR(m[(10 + i / 4) * NX + 10 + i % 4], want, 1e-2) << "pasted pixel " << i;
    }
    EXPECT_EQ(reference, reference_before);
    EXPECT_EQ(m[9 * NX + 10], pixel(10, 9));  // outside the box
}

TEST(ParticleWindows, PackingSkipsWindowsThatEndOnTheLastColumn)
{
    const std::vector<float> m = micrograph();
    float* d_image = nullptr;
    float* d_stack = nullptr;
    EXPECT_GPU_OK(cudaMalloc(reinterpret_cast<void**>(&d_image), m.size() * sizeof(float)));
    EXPECT_GPU_OK(cudaMalloc(reinterpret_cast<void**>(&d_stack), 3 * 16 * sizeof(float)));
    memcpy_H2D(d_image, m.data(), m.size() * sizeof(float));
    const PTCL_BOX boxes[3] = {{NX - 4, 2, 4, 4, 0, 0, 0}, {NX - 5, 2, 4, 4, 0, 0, 0},
                               {-2147483647, 2, 4, 4, 0, 0, 0}};
    ASSERT_EQ(hcuda_2d_read_ptcls_to_2ds_from_boxes(d_stack, boxes, 3, d_image, NX, NY), 1);
    float slot0[16];
    memcpy_D2H(slot0, d_stack, sizeof(slot0));
    EXPECT_EQ(slot0[0], pixel(NX - 5, 2));
    EXPECT_EQ(slot0[15], pixel(NX - 2, 5));
    EXPECT_GPU_OK(cudaFree(d_image));
    EXPECT_GPU_OK(cudaFree(d_stack));
}

TEST(ParticleWindows, HostCopyKeepsBoxKInSectionK)
{
    const int W = 4096, H = 70;
    std::vector<float> section(static_cast<size_t>(W) * H, 1.0f);
    std::vector<float> stack(3 * 64 * 64, 0.0f);
    const PTCL_BOX boxes[3] = {{4031, 0, 64, 64, 0, 0, 0}, {4032, 0, 64, 64, 0, 0, 0},
                               {0, 5, 64, 64, 0, 0, 0}};
    testing::internal::CaptureStdout();
    EXPECT_EQ(host_2d_read_ptcls_to_2ds_from_boxes(stack.data(), boxes, 3, section.data(), W, H), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Warning: box (4032 0 64 64)out of range, skip extracting this particle!\n");
    EXPECT_EQ(stack[0], 1.0f);
    EXPECT_EQ(stack[64 * 64], 0.0f);
    EXPECT_EQ(stack[2 * 64 * 64 + 64 * 64 - 1], 1.0f);
}

}  // namespace
