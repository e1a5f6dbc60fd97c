// File-to-file tools: Fourier-space maps of MRC images and stacks, stack
// editing, GPU resampling, masks, pasting particles and correlation maps;
// their headers, their failures, and inputs that are never overwritten.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"
#include "files/math_utils.h"
#include "files/mrcfile.h"
#include "gpu/cuda_fft_amp.h"
#include "gpu/cuda_fft_tools.h"
#include "gpu/img_filter_bandpass.h"
#include "gpu/process2d_mrc_tools.h"
#include "gpu/process2d_raw_particles.h"
#include "gpu/process2d_raw_resample.h"

namespace {

using Image = std::vector<float>;

// Builds a deterministic test image of nx*ny*nz floats: a sine in the flat index, shifted by seed
// so that two calls with different seeds differ, plus a small i % 7 term. No two neighbouring
// pixels are equal and the values are never all zero.
Image ramp(int nx, int ny, int nz, float seed)
{
    // The size is multiplied in size_t, so the 1024 x 1024 images below cannot overflow int.
    Image m(static_cast<size_t>(nx) * ny * nz);
    for (size_t i = 0; i < m.size(); ++i)
        m[i] = std::sin(0.37f * i + seed) * 5.0f + 0.01f * static_cast<float>(i % 7);
    return m;
}

// One MRC file as read back from disk: a copy of its header and all nx*ny*nz floats of its data,
// section after section.
struct MrcFile {
    MRC_HEAD head;
    Image data;
};

// Reads the header first, because the header's nx, ny and nz decide how many floats are copied out
// of the data buffer. Both library buffers are released before returning, so the result owns only
// copies.
MrcFile read_mrc(const std::string& name)
{
    MrcFile f;
    MRC_HEAD* h = get_mrcf_head(name.c_str());
    // The header is copied by value before mrc_delete_head releases the one the library returned.
    f.head = *h;
    mrc_delete_head(h);
    float* d = get_mrcf_data_all(name.c_str());
    f.data.assign(d, d + static_cast<size_t>(f.head.nx) * f.head.ny * f.head.nz);
    // The vector now holds its own copy of the data, so the buffer from get_mrcf_data_all is
    // released here.
    free(d);
    return f;
}

// Returns section k of a stack as one nx*ny image. For nx = 4, ny = 3 and k = 2, that is elements
// 24 to 35. Because k * n is computed in size_t, large stacks index correctly; k must be below nz.
Image section(const MrcFile& f, int k)
{
    const size_t n = static_cast<size_t>(f.head.nx) * f.head.ny;
    return Image(f.data.begin() + k * n, f.data.begin() + (k + 1) * n);
}

// Console output goes to standard output; death tests match standard error.
void on_stderr(const std::function<void()>& run)
{
    // Anything already buffered for standard output is flushed to it first, so that it is not
    // written into standard error after the redirect.
    fflush(stdout);
    // From here on, file descriptor 1 is standard error. The tools' console messages then reach
    // the stream that EXPECT_EXIT matches its regex against.
    dup2(fileno(stderr), fileno(stdout));
    run();
    // If the tool returns instead of exiting, the child exits with 0. A test that expects
    // ExitedWithCode(1) then fails instead of passing by accident.
    exit(0);
}

// Calls a command-line style tool as its main would be called: argv holds a program name and two
// file names, with argc 3 and a null terminator. The names live in local strings, so each &s[0] is
// a writable char* for as long as the call lasts.
int run_tool(int (*tool)(int, char**), const std::string& in, const std::string& out)
{
    std::string a0 = "tool", a1 = in, a2 = out;
    char* argv[] = {&a0[0], &a1[0], &a2[0], nullptr};
    return tool(3, argv);
}

// Runs a device operation on a host image. The input is copied to the device, op writes out_size
// floats into d_out, and the result is copied back. Every CUDA call is checked with EXPECT_GPU_OK,
// so a failure is reported without stopping the test. The tests compare what this returns with
// what the file tools wrote.
Image device_op(const Image& in, size_t out_size, const std::function<void(float*, float*)>& op)
{
    float *d_in = nullptr, *d_out = nullptr;
    EXPECT_GPU_OK(cudaMalloc(&d_in, in.size() * sizeof(float)));
    EXPECT_GPU_OK(cudaMalloc(&d_out, out_size * sizeof(float)));
    EXPECT_GPU_OK(cudaMemcpy(d_in, in.data(), in.size() * sizeof(float), cudaMemcpyHostToDevice));
    op(d_in, d_out);
    Image out(out_size);
    EXPECT_GPU_OK(cudaMemcpy(out.data(), d_out, out_size * sizeof(float), cudaMemcpyDeviceToHost));
    EXPECT_GPU_OK(cudaFree(d_in));
    EXPECT_GPU_OK(cudaFree(d_out));
    return out;
}

// Death tests run in a fresh process that repeats the test up to the dying
// statement; it works in the parent's scratch directory (the scratch
// directory of the test is found again by its name), so the parent sees what
// the dying tool left behind.
class FileTools : public ScratchTest {
protected:
    // Set once for the whole suite, before any death test runs, so every EXPECT_EXIT below uses
    // the re-executing style described above.
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    // Writes data as an nx x ny x nz MRC file, with pixel size apix, into the test's scratch
    // directory and returns its path. The default pixel size is 1.
    std::string mrc(const std::string& name, const Image& data, int nx, int ny, int nz,
                    float apix = 1.0f)
    {
        const std::string p = path(name);
        mrcf_write_xyz_data(p.c_str(), data.data(), nx, ny, nz, apix);
        return p;
    }
};

// ---------------------------------------------------------------------------
// Fourier-space tools.

// The conjugated, scaled half spectrum of section 0 against a direct DFT;
// a two-section input gives a one-section output whose length matches it.
TEST_F(FileTools, ComplexHalfSpectrum)
{
    // A 4 x 4 image gives a half spectrum of 4/2+1 = 3 columns by 4 rows.
    const int nx = 4, ny = 4;
    const Image image = ramp(nx, ny, 2, 0.3f);
    // The file has two sections, but only section 0 is expected in the output.
    const std::string in = mrc("in.mrc", image, nx, ny, 2);
    const std::string out = path("fft.mrc");
    ASSERT_EQ(run_tool(mrcf_fft_r2c_2d, in, out), 0);

    // The output is read as raw bytes, so the complex values are taken straight from after the
    // 1024-byte header. That byte count is 1024 plus 12 values of 8 bytes each: one section only.
    const std::string bytes = read_all(out);
    ASSERT_EQ(bytes.size(), 1024u + 12 * 8);
    MRC_HEAD head;
    memcpy(&head, bytes.data(), sizeof(head));
    EXPECT_EQ(head.nx, 3);
    EXPECT_EQ(head.ny, 4);
    EXPECT_EQ(head.nz, 1);
    EXPECT_EQ(head.mode, MRC_MODE_COMPLEX_FLOAT);
    const MrcFile input = read_mrc(in);
    // The output's amean is the input header's, not a statistic of the spectrum.
    EXPECT_EQ(head.amean, input.head.amean);
    std::vector<float2> v(12);
    // 96 bytes is 12 float2 values, the whole half spectrum.
    memcpy(v.data(), bytes.data() + 1024, 96);

    double sum = 0, max = 0, min = 1e30;
    for (int i = 0; i < nx * ny; ++i) sum += image[i];
    // kx runs up to nx/2 inclusive (0..2), and the values are stored row by row, three to a row,
    // which gives the index ky*3+kx used below.
    for (int ky = 0; ky < ny; ++ky)
        for (int kx = 0; kx <= nx / 2; ++kx) {
            std::complex<double> F = 0;
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x)
                    F += double(image[y * nx + x]) *
                         std::polar(1.0, -2 * M_PI * (double(kx) * x / nx + double(ky) * y / ny));
            // The reference is the direct DFT with exponent -2πi(kx x/nx + ky y/ny), conjugated
            // and divided by 4. Each stored value must match it to within 1e-4.
            const std::complex<double> want = std::conj(F) / 4.0;
            const float2 got = v[ky * 3 + kx];
            EXPECT_NEAR(got.x, want.real(), 1e-4) << kx << "," << ky;
            EXPECT_NEAR(got.y, want.imag(), 1e-4) << kx << "," << ky;
            max = std::max(max, std::abs(want));
            min = std::min(min, std::abs(want));
        }
    // The zero frequency is the pixel sum divided by 4, with an imaginary part of exactly zero.
    EXPECT_NEAR(v[0].x, sum / 4.0, 1e-4);
    EXPECT_EQ(v[0].y, 0.0f);
    // The header's amax and amin are the largest and smallest magnitudes over the half spectrum,
    // and this image has no zero magnitude.
    EXPECT_NEAR(head.amax, max, 1e-4);
    EXPECT_NEAR(head.amin, min, 1e-4);
    EXPECT_GT(head.amin, 0.0f);
}

// The log-amplitude map of one image equals the stack sum over a
// one-section stack; over two sections the sum of the two maps.
TEST_F(FileTools, LogAmplitudeMaps)
{
    // 8 columns give 8/2+1 = 5 output columns; the 6 rows stay 6.
    const int nx = 8, ny = 6;
    const Image a = ramp(nx, ny, 1, 0.1f), b = ramp(nx, ny, 1, 2.0f);
    Image ab = a;
    ab.insert(ab.end(), b.begin(), b.end());
    const std::string fa = mrc("a.mrc", a, nx, ny, 1), fb = mrc("b.mrc", b, nx, ny, 1);
    const std::string fab = mrc("ab.mrc", ab, nx, ny, 2);
    ASSERT_EQ(run_tool(mrcf_fft_r2c_amp_2d, fa, path("amp_a.mrc")), 0);
    ASSERT_EQ(run_tool(mrcf_fft_r2c_amp_2d, fb, path("amp_b.mrc")), 0);
    ASSERT_EQ(run_tool(mrcf_2ds_fft_r2c_amp_ave, fa, path("ave_a.mrc")), 0);
    ASSERT_EQ(run_tool(mrcf_2ds_fft_r2c_amp_ave, fab, path("ave_ab.mrc")), 0);
    const MrcFile amp_a = read_mrc(path("amp_a.mrc")), amp_b = read_mrc(path("amp_b.mrc"));
    const MrcFile ave_a = read_mrc(path("ave_a.mrc")), ave_ab = read_mrc(path("ave_ab.mrc"));
    for (const MrcFile* f : {&amp_a, &ave_a, &ave_ab}) {
        EXPECT_EQ(f->head.nx, 5);
        EXPECT_EQ(f->head.ny, 6);
        EXPECT_EQ(f->head.nz, 1);
        EXPECT_EQ(f->head.mode, MRC_MODE_FLOAT);
    }
    // Over a one-section stack, the stack tool gives exactly the single-image map.
    EXPECT_EQ(amp_a.data, ave_a.data);
    // Zero frequency (sum of the pixels) at row ny/2, column 0.
    double sum = 0;
    for (float v : a) sum += v;
    // With 5 columns, row ny/2 = 3 starts at index 15. The zero frequency therefore sits at the
    // centre row, and its value is log|sum of pixels|.
    EXPECT_NEAR(amp_a.data[3 * 5], std::log(std::fabs(sum)), 1e-4);
    float max, min, mean;
    max_min_mean_value(ave_ab.data.data(), ave_ab.data.size(), max, min, mean);
    EXPECT_EQ(ave_ab.head.amax, max);
    EXPECT_EQ(ave_ab.head.amin, min);
    // The two-section map is the sum of the two single-image maps, not their mean.
    for (size_t i = 0; i < ave_ab.data.size(); ++i)
        EXPECT_NEAR(ave_ab.data[i], amp_a.data[i] + amp_b.data[i], 1e-4) << i;
}

// The background-flattened maps equal the library operations they run, with
// the true statistics in the header.
TEST_F(FileTools, FlattenedAverageMaps)
{
    // 16 columns give 9 output columns, and the 3 sections give one map.
    const int nx = 16, ny = 12, nz = 3;
    const Image stack = ramp(nx, ny, nz, 0.7f);
    const std::string in = mrc("stack.mrc", stack, nx, ny, nz);
    ASSERT_EQ(run_tool(mrcf_2ds_fft_r2c_amp_ave2, in, path("ave2.mrc")), 0);
    const MrcFile ave2 = read_mrc(path("ave2.mrc"));
    EXPECT_EQ(ave2.head.nx, 9);
    EXPECT_EQ(ave2.head.nz, 1);
    Image stack_copy = stack;
    // The file must equal, bit for bit, the library's own operation run on the same stack with the
    // same last argument.
    const Image want = device_op(stack_copy, 9 * ny, [&](float* d_in, float* d_out) {
        hcuda_2ds_fft_r2c_amp_ave_log_sub_bg(d_in, d_out, nx, ny, nz, 39);
    });
    EXPECT_EQ(ave2.data, want);
    float max, min, mean;
    max_min_mean_value(want.data(), want.size(), max, min, mean);
    // All three header statistics must equal those of the data exactly.
    EXPECT_EQ(ave2.head.amax, max);
    EXPECT_EQ(ave2.head.amin, min);
    EXPECT_EQ(ave2.head.amean, mean);

    // 3 x 3 tiles of 512 x 512 in a 1024 x 1024 image.
    const Image big = ramp(1024, 1024, 1, 0.2f);
    const std::string fbig = mrc("big.mrc", big, 1024, 1024, 1);
    // A 1024 x 1024 image in 512 x 512 tiles stepped by 256 gives (1024-512)/256+1 = 3 tiles per
    // side. The map is 512/2+1 = 257 by 512.
    ASSERT_EQ(run_tool(mrcf_2ds_fft_r2c_amp_ave3, fbig, path("ave3.mrc")), 0);
    const MrcFile ave3 = read_mrc(path("ave3.mrc"));
    EXPECT_EQ(ave3.head.nx, 257);
    EXPECT_EQ(ave3.head.ny, 512);
    EXPECT_EQ(ave3.head.nz, 1);
    const Image want3 = device_op(big, 257 * 512, [&](float* d_in, float* d_out) {
        hcuda_2d_gridfft_r2c_amp_ave_log_sub_bg(d_in, d_out, 1024, 1024, 512, 512, 256, 39);
    });
    EXPECT_EQ(ave3.data, want3);
}

// Each refusal exits with status 1 and its message, matched as the tool prints it. ^ and $ pin the
// message as the whole of standard error where they are used.
TEST_F(FileTools, FourierToolFailures)
{
    // A width of 5 is odd, which the Fourier tools refuse.
    const std::string odd = mrc("odd.mrc", ramp(5, 4, 1, 0), 5, 4, 1);
    const std::string out = path("out.mrc");
    EXPECT_EXIT(on_stderr([&] { run_tool(mrcf_fft_r2c_2d, odd, out); }),
                ::testing::ExitedWithCode(1),
                "^Error in fuction 'mrcf_fft_r2c_2d\\(\\)'! image size must be even in both "
                "directon!\n$");
    // mrcf_fft_r2c_2d has already created the output, empty, when it refuses the image.
    EXPECT_TRUE(exists(out));
    EXPECT_EQ(read_all(out), "");
    EXPECT_EXIT(on_stderr([&] { run_tool(mrcf_2ds_fft_r2c_amp_ave3, odd, out); }),
                ::testing::ExitedWithCode(1),
                "mrcf_2ds_fft_r2c_amp_ave3\\(\\), file cuda_fft_tools.cu on line [0-9]+: Image "
                "size must be even in both dimensions!! Exit now!");
    const std::string missing = path("missing.mrc");
    EXPECT_EXIT(on_stderr([&] { run_tool(mrcf_fft_r2c_2d, missing, out); }),
                ::testing::ExitedWithCode(1), "^\nCannot open file strike any key exit!$");
    EXPECT_EXIT(on_stderr([&] { run_tool(mrcf_2ds_fft_r2c_amp_ave, missing, out); }),
                ::testing::ExitedWithCode(1),
                "^Cannot open file .*missing.mrc strike any key exit!\n$");
    EXPECT_EXIT(on_stderr([&] { run_tool(mrcf_2ds_fft_r2c_amp_ave3, missing, out); }),
                ::testing::ExitedWithCode(1),
                "Cannot open file .*missing.mrc. Permission denied or wrong file name.\nError in "
                "function mrcf_2ds_fft_r2c_amp_ave3\\(\\).*open file failed.! Exit now!");
    // An image smaller than one tile has no tile to average.
    const std::string small = mrc("small.mrc", ramp(256, 256, 1, 0), 256, 256, 1);
    // 256 x 256 is smaller than one 512 x 512 tile.
    EXPECT_EXIT(on_stderr([&] { run_tool(mrcf_2ds_fft_r2c_amp_ave3, small, out); }),
                ::testing::ExitedWithCode(1), "at least 512 x 512");
    // A header that promises more data than the file holds.
    const std::string cut = path("cut.mrc");
    {
        // Cutting the last 4 bytes leaves the data one float short of what the header gives.
        std::string bytes = read_all(mrc("whole.mrc", ramp(8, 8, 2, 0), 8, 8, 2));
        std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() - 4);
    }
    EXPECT_EXIT(on_stderr([&] { run_tool(mrcf_2ds_fft_r2c_amp_ave2, cut, out); }),
                ::testing::ExitedWithCode(1), "File size error");
    // Too few names.
    std::string a0 = "tool", a1 = odd;
    // argc 2: one name where two are needed.
    char* argv[] = {&a0[0], &a1[0], nullptr};
    EXPECT_EXIT(on_stderr([&] { mrcf_fft_r2c_amp_2d(2, argv); }), ::testing::ExitedWithCode(1),
                "Usage");
}

// ---------------------------------------------------------------------------
// An output named like the input (or a link to it) is refused by every tool
// that writes while it reads, and the input is left as it was.
TEST_F(FileTools, OutputThatIsTheInputIsRefused)
{
    // Each tool is tried with the input's own path and with a symlink to it. Both must be refused
    // before the input is touched.
    const std::string in = mrc("same.mrc", ramp(8, 8, 2, 0), 8, 8, 2);
    const std::string link = path("link.mrc");
    // A link left in the scratch directory by an earlier run would make symlink fail, so any old
    // one is removed first.
    unlink(link.c_str());
    ASSERT_EQ(symlink(in.c_str(), link.c_str()), 0);
    const std::string before = read_all(in);
    // The first of each pair is the name the refusal message is expected to carry. It is matched
    // in the regex below, which is why it is not always the name of the function called.
    const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> tools = {
        {"mrcf_fft_r2c_2d", [&](const std::string& o) { run_tool(mrcf_fft_r2c_2d, in, o); }},
        {"mrcf_fft_r2c_amp_2d",
         [&](const std::string& o) { run_tool(mrcf_fft_r2c_amp_2d, in, o); }},
        {"mrcf_2ds_fft_r2c_amp_ave",
         [&](const std::string& o) { run_tool(mrcf_2ds_fft_r2c_amp_ave, in, o); }},
        {"mrcf_2ds_fft_r2c_amp_ave2",
         [&](const std::string& o) { run_tool(mrcf_2ds_fft_r2c_amp_ave2, in, o); }},
        {"mrcf_2ds_fft_r2c_amp_ave3",
         [&](const std::string& o) { run_tool(mrcf_2ds_fft_r2c_amp_ave3, in, o); }},
        {"mrcf_upsidedown", [&](const std::string& o) { mrcf_upsidedown(in.c_str(), o.c_str()); }},
        {"mrc_flipyz", [&](const std::string& o) { mrcf_flipyz(in.c_str(), o.c_str()); }},
        {"mrcf_cuda_2d_rotate",
         [&](const std::string& o) { mrcf_cuda_2d_rotate(in.c_str(), o.c_str(), 30.0f); }},
        {"mrcf_cuda_2d_translate_rotate",
         [&](const std::string& o) {
             mrcf_cuda_2d_translate_rotate(in.c_str(), o.c_str(), 1.0f, 2.0f, 30.0f);
         }},
        {"mrcf_cuda_2d_transform",
         [&](const std::string& o) {
             mrcf_cuda_2d_transform(in.c_str(), o.c_str(), get_scale_tansmat2d(2.0f), 1);
         }},
        {"mrcf_cuda_2ds_scale",
         [&](const std::string& o) { mrcf_cuda_2ds_scale(in.c_str(), o.c_str(), 0.5f); }},
        {"mrcf_io_open_io_read_head",
         [&](const std::string& o) { mrcf_cuda_2d_shrink(in.c_str(), o.c_str(), 2); }},
    };
    for (const auto& t : tools)
        for (const std::string& out : {in, link}) {
            SCOPED_TRACE(std::string(t.first) + " -> " + out);
            EXPECT_EXIT(on_stderr([&] { t.second(out); }), ::testing::ExitedWithCode(1),
                        std::string("It is the input file.*") + t.first +
                            "\\(\\).*output would overwrite the input");
            // The input's bytes are unchanged after each refusal.
            EXPECT_EQ(read_all(in), before);
        }
    // A split whose section file would be the input.
    const std::string victim = mrc("p000001.mrc", ramp(4, 4, 3, 0), 4, 4, 3);
    const std::string victim_before = read_all(victim);
    EXPECT_EXIT(on_stderr([&] { mrcf_split(victim.c_str(), path("p").c_str()); }),
                ::testing::ExitedWithCode(1), "It is the input file");
    EXPECT_EQ(read_all(victim), victim_before);
}

// ---------------------------------------------------------------------------
// Stack tools.

TEST_F(FileTools, StackEditing)
{
    const int nx = 4, ny = 3, nz = 3;
    const Image stack = ramp(nx, ny, nz, 1.0f);
    const std::string in = mrc("stack.mrc", stack, nx, ny, nz);
    const MrcFile input = read_mrc(in);

    // upsidedown reverses the order of the sections; the header's amax stays that of the input.
    ASSERT_EQ(mrcf_upsidedown(in.c_str(), path("rev.mrc").c_str()), 0);
    const MrcFile rev = read_mrc(path("rev.mrc"));
    EXPECT_EQ(rev.head.nz, 3);
    EXPECT_EQ(rev.head.amax, input.head.amax);
    for (int k = 0; k < nz; ++k) EXPECT_EQ(section(rev, k), section(input, nz - 1 - k)) << k;

    // A split writes one file per section, out_000000.mrc to out_000002.mrc, each with statistics
    // of its own pixels.
    ASSERT_EQ(mrcf_split(in.c_str(), path("out_").c_str()), 0);
    for (int k = 0; k < nz; ++k) {
        char name[32];
        snprintf(name, sizeof(name), "out_%06d.mrc", k);
        const MrcFile part = read_mrc(path(name));
        EXPECT_EQ(part.head.nz, 1);
        EXPECT_EQ(part.data, section(input, k));
        float max, min, mean;
        max_min_mean_value(part.data.data(), part.data.size(), max, min, mean);
        EXPECT_EQ(part.head.amax, max) << k;
        EXPECT_EQ(part.head.amin, min) << k;
    }
    // No file is written past the last section.
    EXPECT_FALSE(exists(path("out_000003.mrc")));

    // A prefix that leaves no room for the section number is refused.
    const std::string long_prefix = path(std::string(1100, 'x'));
    EXPECT_EXIT(on_stderr([&] { mrcf_split(in.c_str(), long_prefix.c_str()); }),
                ::testing::ExitedWithCode(1), "mrcf_split\\(\\).*output file name too long");

    // flipyz swaps y and z. The output has ny = 3 (the input's nz) and nz = 3 (the input's ny).
    ASSERT_EQ(mrcf_flipyz(in.c_str(), path("flip.mrc").c_str()), 0);
    const MrcFile flip = read_mrc(path("flip.mrc"));
    EXPECT_EQ(flip.head.ny, nz);
    EXPECT_EQ(flip.head.nz, ny);
    for (int x = 0; x < nx; ++x)
        EXPECT_EQ(flip.data[(1 * nz + 2) * nx + x], stack[(2 * ny + 1) * nx + x]);
}

// ---------------------------------------------------------------------------
// Resampling tools: the file holds what the device operation gives for
// section 0, in one section even when the input has two.
TEST_F(FileTools, ResamplingSection0)
{
    const int nx = 20, ny = 16;
    const Image stack = ramp(nx, ny, 2, 0.4f);
    // The reference operations run on section 0 alone.
    const Image first(stack.begin(), stack.begin() + nx * ny);
    const std::string in = mrc("in.mrc", stack, nx, ny, 2);
    const TransMat2D m = get_rottrans_tansmat2d(25.0f, 1.5f, -2.0f);
    struct Case {
        const char* name;
        std::function<int(const std::string&)> tool;
        std::function<void(float*, float*)> op;
    };
    const Case cases[] = {
        {"rotate",
         [&](const std::string& o) { return mrcf_cuda_2d_rotate(in.c_str(), o.c_str(), 33.0f); },
         [&](float* i, float* o) { hcuda_2d_rotate(i, o, nx, ny, 33.0f); }},
        {"translate_rotate",
         [&](const std::string& o) {
             return mrcf_cuda_2d_translate_rotate(in.c_str(), o.c_str(), 2.0f, -1.0f, 33.0f);
         },
         [&](float* i, float* o) {
             // A 2 x 1 grid of 16 x 16 blocks covers 32 x 16 pixels, enough for the 20 x 16 image.
             // The launch is asynchronous, so the device is synchronized before device_op copies
             // the result back.
             CV_LAUNCH(cuda_2d_translate_rotate, dim3(2, 1), dim3(16, 16), 0, i, o, nx, ny, 2.0f,
                       -1.0f, 33.0f);
             EXPECT_GPU_OK(cudaDeviceSynchronize());
         }},
        {"transform",
         [&](const std::string& o) { return mrcf_cuda_2d_transform(in.c_str(), o.c_str(), m, 0); },
         [&](float* i, float* o) { hcuda_2d_transform(i, o, nx, ny, 9.5f, 7.5f, m, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = path(std::string(c.name) + ".mrc");
        ASSERT_EQ(c.tool(out), 0);
        const MrcFile f = read_mrc(out);
        EXPECT_EQ(f.head.nx, nx);
        EXPECT_EQ(f.head.ny, ny);
        EXPECT_EQ(f.head.nz, 1);
        // The file must equal the device operation on section 0, bit for bit.
        EXPECT_EQ(f.data, device_op(first, nx * ny, c.op));
    }
}

TEST_F(FileTools, ShrinkAndScale)
{
    const Image image = ramp(9, 8, 1, 0.5f);
    const std::string in = mrc("in.mrc", image, 9, 8, 1);
    testing::internal::CaptureStdout();
    // Shrinking a 9 x 8 image by 2 gives 9/2 = 4 by 8/2 = 4, with the odd last column dropped.
    ASSERT_EQ(mrcf_cuda_2d_shrink(in.c_str(), path("shrunk.mrc").c_str(), 2), 0);
    // rfind(s, 0) == 0 checks that the captured output begins with s.
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Begin Shrinking 2.000000:\n", 0), 0u);
    const MrcFile shrunk = read_mrc(path("shrunk.mrc"));
    EXPECT_EQ(shrunk.head.nx, 4);
    EXPECT_EQ(shrunk.head.ny, 4);
    Image want(16);
    // The reference is the CPU mean shrink over the same pixels.
    cpu_2d_meanshrink(want.data(), image.data(), 9, 8, 2);
    EXPECT_EQ(shrunk.data, want);

    const Image stack = ramp(100, 100, 2, 0.9f);
    const std::string fstack = mrc("stack.mrc", stack, 100, 100, 2);
    ASSERT_EQ(mrcf_cuda_2ds_scale(fstack.c_str(), path("half.mrc").c_str(), 0.5f), 0);
    const MrcFile half = read_mrc(path("half.mrc"));
    EXPECT_EQ(half.head.nx, 50);
    EXPECT_EQ(half.head.ny, 50);
    EXPECT_EQ(half.head.nz, 2);
    Image want1(2500);
    // Section 1 of a 100 x 100 stack begins at float 10000. Scaling it by 0.5 gives the 50 x 50
    // section 1 of the output.
    gpu_2d_scale(want1.data(), stack.data() + 10000, 100, 100, 0.5f);
    EXPECT_EQ(section(half, 1), want1);

    // Factors that give no image are refused before any size is formed, and
    // before the output is created: an earlier file of that name stays.
    const std::string kept = "an earlier output";
    const std::string out = write("bad.mrc", kept);
    // Against the 9 x 8 image, 0 and -3 are no factor at all, 9 leaves 8/9 = 0 rows, and 10 leaves
    // no rows or columns.
    for (int s : {0, -3, 10, 9}) {
        EXPECT_EXIT(on_stderr([&] { mrcf_cuda_2d_shrink(in.c_str(), out.c_str(), s); }),
                    ::testing::ExitedWithCode(1), "mrcf_cuda_2d_shrink\\(\\).*shrink factor");
        EXPECT_EQ(read_all(out), kept) << "shrink " << s;
    }
    // 0.001 makes 100 pixels into 0.1, which is under one. 1e30 makes a size far past any integer.
    // NaN and non-positive factors give no size at all.
    for (float s : {0.0f, -1.0f, std::nanf(""), 0.001f, 1e30f}) {
        EXPECT_EXIT(on_stderr([&] { mrcf_cuda_2ds_scale(fstack.c_str(), out.c_str(), s); }),
                    ::testing::ExitedWithCode(1), "mrcf_cuda_2ds_scale\\(\\).*scale factor");
        EXPECT_EQ(read_all(out), kept) << "scale " << s;
    }
}

// An input the readers refuse (here cut short) is refused by every
// resampling tool before its output is created.
TEST_F(FileTools, ResamplingToolsRefuseABadInputBeforeTheOutputIsCreated)
{
    const std::string whole = mrc("whole.mrc", ramp(16, 16, 1, 0.2f), 16, 16, 1);
    // The file keeps its 1024-byte header but only 100 of the 16*16*4 = 1024 data bytes, so the
    // header promises more than the file holds.
    const std::string in = write("short.mrc", read_all(whole).substr(0, 1024 + 100));
    const std::string kept = "an earlier output";
    const std::string out = write("out.mrc", kept);
    const std::vector<std::pair<const char*, std::function<void()>>> tools = {
        {"mrcf_cuda_2d_rotate", [&] { mrcf_cuda_2d_rotate(in.c_str(), out.c_str(), 30.0f); }},
        {"mrcf_cuda_2d_translate_rotate",
         [&] { mrcf_cuda_2d_translate_rotate(in.c_str(), out.c_str(), 1.0f, 2.0f, 30.0f); }},
        {"mrcf_cuda_2d_transform",
         [&] { mrcf_cuda_2d_transform(in.c_str(), out.c_str(), get_scale_tansmat2d(2.0f), 1); }},
        {"mrcf_cuda_2d_shrink", [&] { mrcf_cuda_2d_shrink(in.c_str(), out.c_str(), 2); }},
        {"mrcf_cuda_2ds_scale", [&] { mrcf_cuda_2ds_scale(in.c_str(), out.c_str(), 0.5f); }},
    };
    for (const auto& t : tools) {
        SCOPED_TRACE(t.first);
        EXPECT_EXIT(on_stderr(t.second), ::testing::ExitedWithCode(1),
                    std::string(t.first) + "\\(\\).*File size error");
        // The earlier file named like the output still holds its old text, so the tool never
        // opened it for writing.
        EXPECT_EQ(read_all(out), kept);
    }
}

// ---------------------------------------------------------------------------
// Whole-file tools.

TEST_F(FileTools, MaskFile)
{
    // A 64 x 64 mask, given the two float parameters 20 and 5.
    ASSERT_EQ(mrcf_mask2d_create(path("mask.mrc").c_str(), 64, 64, 20.0f, 5.0f), 0);
    const MrcFile mask = read_mrc(path("mask.mrc"));
    EXPECT_EQ(mask.head.nx, 64);
    EXPECT_EQ(mask.head.nz, 1);
    // The mask's values span exactly 0 to 1.
    EXPECT_EQ(mask.head.amax, 1.0f);
    EXPECT_EQ(mask.head.amin, 0.0f);
    // A negative width is refused.
    EXPECT_EXIT(on_stderr([&] { mrcf_mask2d_create(path("m.mrc").c_str(), -4, 64, 2.0f, 1.0f); }),
                ::testing::ExitedWithCode(1), "mrcf_mask2d_create\\(\\)");
}

TEST_F(FileTools, PasteParticles)
{
    // An all-zero 32 x 24 micrograph. The second particle is the negative of the first, so any
    // pixel that is pasted shows up.
    const std::string mic = mrc("mic.mrc", Image(32 * 24, 0.0f), 32, 24, 1);
    Image particles(2 * 16);
    for (int i = 0; i < 16; ++i) {
        particles[i] = 1.0f + i;
        particles[16 + i] = -1.0f - i;
    }
    const std::string stack = mrc("ptcls.mrcs", particles, 4, 4, 2);
    // Each box line is x y width height. There are two boxes, one for each particle in the stack.
    const std::string boxes = write("mic.box", "3 5 4 4\n30 20 4 4\n");
    ASSERT_EQ(mrcf_x2d_cp_ptcls_to_micrograph(mic.c_str(), stack.c_str(), boxes.c_str()), 0);
    // The output is named after the micrograph, with _prp before the extension.
    const MrcFile out = read_mrc(path("mic_prp.mrc"));
    PTCL_BOX list[2] = {{3, 5, 4, 4, 0, 0, 0}, {30, 20, 4, 4, 0, 0, 0}};
    Image want(32 * 24, 0.0f);
    cpu_x2d_cp_ptcls_to_micrograph(want.data(), particles.data(), 32, 24, 4, 4, 2, list);
    EXPECT_EQ(out.data, want);
    // The first particle's first pixel, 1.0, lands at x = 3, y = 5, so the box gives the
    // particle's corner.
    EXPECT_EQ(out.data[5 * 32 + 3], 1.0f);
    // 16 is the first particle's largest pixel, taken from the pasted data.
    EXPECT_EQ(out.head.amax, 16.0f);  // statistics recomputed

    // Matched to the statistics of a textured micrograph through references.
    const Image texture = ramp(32, 24, 1, 0.6f);
    const std::string mic2 = mrc("mic2.mrc", texture, 32, 24, 1);
    const std::string refs = mrc("refs.mrcs", ramp(4, 4, 2, 1.3f), 4, 4, 2);
    ASSERT_EQ(mrcf_x2d_norm_cp_ptcls_to_micrograph(mic2.c_str(), stack.c_str(), refs.c_str(),
                                                   boxes.c_str()),
              0);
    Image normed = texture, p = particles;
    const Image r = ramp(4, 4, 2, 1.3f);
    // The reference is run on copies, because the CPU function writes into the image it is given.
    cpu_x2d_norm_cp_ptcls_to_micrograph(normed.data(), p.data(), r.data(), 32, 24, 4, 4, 2, list);
    EXPECT_EQ(read_mrc(path("mic2_prp.mrc")).data, normed);
    // Pasting changed the textured micrograph, so the equality check above is not trivial.
    EXPECT_NE(normed, texture);

    const std::string one_box = write("one.box", "3 5 4 4\n");
    EXPECT_EXIT(on_stderr([&] {
                    mrcf_x2d_cp_ptcls_to_micrograph(mic.c_str(), stack.c_str(), one_box.c_str());
                }),
                ::testing::ExitedWithCode(1),
                "mrcf_x2d_cp_ptcls_to_micrograph\\(\\).*Particle number in the stack file does "
                "not equal that in box file! Exit now!");
    // Three references against two particles are refused.
    const std::string refs3 = mrc("refs3.mrcs", Image(48, 1.0f), 4, 4, 3);
    EXPECT_EXIT(on_stderr([&] {
                    mrcf_x2d_norm_cp_ptcls_to_micrograph(mic.c_str(), stack.c_str(), refs3.c_str(),
                                                         boxes.c_str());
                }),
                ::testing::ExitedWithCode(1), "has a different size or format from");
}

TEST_F(FileTools, CorrelationMap)
{
    const int nx = 16, ny = 12;
    const std::string a = mrc("a.mrc", ramp(nx, ny, 1, 0.3f), nx, ny, 1);
    // The cross-correlation of an image with itself.
    ASSERT_EQ(mrcf_x2d_ccf(a.c_str(), a.c_str(), path("ccf.mrc").c_str()), 0);
    const MrcFile ccf = read_mrc(path("ccf.mrc"));
    EXPECT_EQ(ccf.head.nz, 1);
    uint64_t at = max_index(ccf.data.data(), ccf.data.size());
    // The peak is at the centre, x = nx/2, y = ny/2: index 6*16+8 = 104.
    EXPECT_EQ(at, static_cast<uint64_t>(ny / 2 * nx + nx / 2));
    // Its height is 1 to within 1e-4.
    EXPECT_NEAR(ccf.data[at], 1.0f, 1e-4);
    // An image two rows taller is refused as a partner.
    const std::string b = mrc("b.mrc", ramp(nx, ny + 2, 1, 0.3f), nx, ny + 2, 1);
    EXPECT_EXIT(on_stderr([&] { mrcf_x2d_ccf(a.c_str(), b.c_str(), path("x.mrc").c_str()); }),
                ::testing::ExitedWithCode(1), "has a different size or format from");
}

// Every file the tools write is a valid MRC2014 image stack with its pixel
// size: the input's (1.5 A here), times s for a shrink by s, over s for a
// scale by s, 1 A for a mask made from nothing; and statistics of its own
// pixels (the validator compares them with the data).
TEST_F(FileTools, EveryToolWritesAValidHeaderWithItsPixelSize)
{
    // Every input carries a pixel size of 1.5, so any output that lost it would show 1 or another
    // value.
    const float a = 1.5f;
    const std::string stack = mrc("stack.mrcs", ramp(20, 16, 3, 0.7f), 20, 16, 3, a);
    const std::string image = mrc("image.mrc", ramp(20, 16, 1, 0.2f), 20, 16, 1, a);
    const std::string particles = mrc("ptcls.mrcs", ramp(4, 4, 2, 1.1f), 4, 4, 2, a);
    const std::string refs = mrc("refs.mrcs", ramp(4, 4, 2, 1.3f), 4, 4, 2, a);
    const std::string boxes = write("image.box", "3 5 4 4\n12 8 4 4\n");
    // Standard output is captured only to silence the tools; it is discarded after the last one.
    testing::internal::CaptureStdout();
    ASSERT_EQ(mrcf_upsidedown(stack.c_str(), path("rev.mrcs").c_str()), 0);
    ASSERT_EQ(mrcf_split(stack.c_str(), path("part_").c_str()), 0);
    ASSERT_EQ(mrcf_flipyz(stack.c_str(), path("flip.mrcs").c_str()), 0);
    ASSERT_EQ(mrcf_cuda_2d_rotate(stack.c_str(), path("rot.mrc").c_str(), 20.0f), 0);
    ASSERT_EQ(mrcf_cuda_2d_translate_rotate(stack.c_str(), path("tr.mrc").c_str(), 1.0f, 2.0f,
                                            20.0f),
              0);
    ASSERT_EQ(mrcf_cuda_2d_transform(stack.c_str(), path("tf.mrc").c_str(),
                                     get_rottrans_tansmat2d(10.0f, 1.0f, 0.5f), 0),
              0);
    ASSERT_EQ(mrcf_cuda_2d_shrink(image.c_str(), path("shrunk.mrc").c_str(), 2), 0);
    ASSERT_EQ(mrcf_cuda_2ds_scale(stack.c_str(), path("scaled.mrcs").c_str(), 0.5f), 0);
    ASSERT_EQ(mrcf_mask2d_create(path("mask.mrc").c_str(), 16, 16, 5.0f, 2.0f), 0);
    ASSERT_EQ(mrcf_x2d_cp_ptcls_to_micrograph(image.c_str(), particles.c_str(), boxes.c_str()), 0);
    const std::string image2 = mrc("image2.mrc", ramp(20, 16, 1, 0.4f), 20, 16, 1, a);
    ASSERT_EQ(mrcf_x2d_norm_cp_ptcls_to_micrograph(image2.c_str(), particles.c_str(), refs.c_str(),
                                                   boxes.c_str()),
              0);
    ASSERT_EQ(mrcf_x2d_ccf(image.c_str(), image.c_str(), path("ccf.mrc").c_str()), 0);
    ASSERT_EQ(mrcf_2d_read_ptcls_to_mrcf_from_boxf(path("windows.mrcs").c_str(), image.c_str(),
                                                   boxes.c_str()),
              0);
    // The Fourier-space maps keep the pixel size of the image they come from.
    ASSERT_EQ(run_tool(mrcf_fft_r2c_amp_2d, image, path("amp.mrc")), 0);
    ASSERT_EQ(run_tool(mrcf_2ds_fft_r2c_amp_ave, stack, path("ave.mrc")), 0);
    ASSERT_EQ(run_tool(mrcf_2ds_fft_r2c_amp_ave2, stack, path("ave2.mrc")), 0);
    // 512 x 512 is the smallest image that holds one tile for ave3.
    const std::string big = mrc("big.mrc", ramp(512, 512, 1, 0.3f), 512, 512, 1, a);
    ASSERT_EQ(run_tool(mrcf_2ds_fft_r2c_amp_ave3, big, path("ave3.mrc")), 0);
    const std::string square = mrc("square.mrcs", ramp(16, 16, 2, 0.9f), 16, 16, 2, a);
    // bandpass is given a square stack and the same pixel size a.
    ASSERT_EQ(mrcf_2d_bandpass(square.c_str(), path("band.mrcs").c_str(), a, 3.0f, 12.0f, 2.5f, 2),
              0);
    testing::internal::GetCapturedStdout();
    // Each entry gives the pixel size expected along x, y and z. Shrinking by 2 and scaling by 0.5
    // both double the x and y sizes and leave z at a. A mask made from nothing has 1 on every
    // axis.
    const std::vector<MrcPixelSize> files = {
        {path("rev.mrcs"), a, a, a},         {path("part_000002.mrc"), a, a, a},
        {path("flip.mrcs"), a, a, a},        {path("rot.mrc"), a, a, a},
        {path("tr.mrc"), a, a, a},           {path("tf.mrc"), a, a, a},
        {path("shrunk.mrc"), 2 * a, 2 * a, a}, {path("scaled.mrcs"), 2 * a, 2 * a, a},
        {path("mask.mrc"), 1, 1, 1},         {path("image_prp.mrc"), a, a, a},
        {path("image2_prp.mrc"), a, a, a},   {path("ccf.mrc"), a, a, a},
        {path("windows.mrcs"), a, a, a},     {path("amp.mrc"), a, a, a},
        {path("ave.mrc"), a, a, a},          {path("ave2.mrc"), a, a, a},
        {path("ave3.mrc"), a, a, a},         {path("band.mrcs"), a, a, a},
    };
    // mrc2014_problems returns an empty string only when every listed file passes.
    EXPECT_EQ(mrc2014_problems(files), "");
}

}  // namespace
