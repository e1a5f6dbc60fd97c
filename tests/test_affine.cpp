// Affine transforms and shifts: the TransMat2D record and its inverse, the
// general transform in both flag senses, rotations about any centre, the
// combined rotate/shift kernels, the single-axis shifts and the arc average.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "gpu/cuda_general.h"
#include "gpu/process2d_raw_affine.h"
#include "gpu/process2d_raw_resample.h"
#include "test_support.h"

namespace {

using Image = std::vector<float>;

Image random_image(int nx, int ny, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-3.0f, 5.0f);
    Image v((size_t)nx * ny);
    for (float& x : v) x = dist(gen);
    return v;
}

// Runs one kernel over an nx x ny image on 16 x 16 blocks and returns the
// output; launch(d_in, d_out, grid) launches it.
template <typename Launch>
Image run(const Image& in, int nx, int ny, Launch launch)
{
    const size_t bytes = sizeof(float) * in.size();
    float* d_in = nullptr;
    float* d_out = nullptr;
    EXPECT_GPU_OK(cudaMalloc(&d_in, bytes));
    EXPECT_GPU_OK(cudaMalloc(&d_out, bytes));
    memcpy_H2D(d_in, in.data(), bytes);
    launch(d_in, d_out, dim3((nx + 15) / 16, (ny + 15) / 16));
    EXPECT_GPU_OK(cudaDeviceSynchronize());
    Image out(in.size());
    memcpy_D2H(out.data(), d_out, bytes);
    EXPECT_GPU_OK(cudaFree(d_in));
    EXPECT_GPU_OK(cudaFree(d_out));
    return out;
}

Image transform(const Image& in, int nx, int ny, float cx, float cy, TransMat2D m, int flag)
{
    return run(in, nx, ny, [&](float* i, float* o, dim3) {
        hcuda_2d_transform(i, o, nx, ny, cx, cy, m, flag);
    });
}

// Index of the largest value.
int argmax(const Image& v)
{
    int best = 0;
    for (int i = 1; i < (int)v.size(); i++)
        if (v[i] > v[best]) best = i;
    return best;
}

// ---------------------------------------------------------------------------
// The record.

TEST(TransMat2D, ConstructorsAndInverse)
{
    TransMat2D m;
    set_tansmat2d(m, 1, 2, 3, 4, 5, 6);
    EXPECT_EQ((std::vector<float>{m.R11, m.R12, m.R21, m.R22, m.Tx, m.Ty}),
              (std::vector<float>{1, 2, 3, 4, 5, 6}));
    const TransMat2D s = get_scale_tansmat2d(2.5f);
    EXPECT_EQ((std::vector<float>{s.R11, s.R12, s.R21, s.R22, s.Tx, s.Ty}),
              (std::vector<float>{2.5f, 0, 0, 2.5f, 0, 0}));

    const float C = cosf(30 * 0.017453292f), S = sinf(30 * 0.017453292f);
    const TransMat2D rt = get_rottrans_tansmat2d(30, 5, -3);
    EXPECT_EQ((std::vector<float>{rt.R11, rt.R12, rt.R21, rt.R22, rt.Tx, rt.Ty}),
              (std::vector<float>{C, S, -S, C, 5, -3}));

    // Translation first, then rotation: R (p + t) = R p + R t.
    const TransMat2D tr = get_transrot_tansmat2d(5, -3, 30);
    EXPECT_EQ(tr.R11, C);
    EXPECT_EQ(tr.R21, -S);
    EXPECT_NEAR(tr.Tx, C * 5 + S * -3, 1e-6f);
    EXPECT_NEAR(tr.Ty, C * -3 - S * 5, 1e-6f);

    // A point mapped forward and back returns within single precision.
    auto apply = [](const TransMat2D& a, float x, float y) {
        return std::make_pair(a.R11 * x + a.R12 * y + a.Tx, a.R21 * x + a.R22 * y + a.Ty);
    };
    for (const TransMat2D& f : {rt, tr, m}) {
        const TransMat2D inv = get_reverse_tansmat2d(f);
        auto p = apply(f, 7.25f, -2.5f);
        auto q = apply(inv, p.first, p.second);
        EXPECT_NEAR(q.first, 7.25f, 1e-4f);
        EXPECT_NEAR(q.second, -2.5f, 1e-4f);
    }
}

// ---------------------------------------------------------------------------
// General transform.

TEST(Affine, TransformFlagSenses)
{
    const int nx = 21, ny = 18;
    const Image in = random_image(nx, ny, 3);
    const float cx = 7.5f, cy = 4.25f;
    TransMat2D identity;
    set_tansmat2d(identity, 1, 0, 0, 1, 0, 0);
    EXPECT_EQ(transform(in, nx, ny, cx, cy, identity, 0), in);
    EXPECT_EQ(transform(in, nx, ny, cx, cy, identity, 1), in);

    // The shift (2, 0): flag 1 pulls from x + 2, flag 0 moves content by +2.
    TransMat2D shift;
    set_tansmat2d(shift, 1, 0, 0, 1, 2, 0);
    struct Case {
        int flag;
        int source_dx;
    };
    for (Case c : {Case{1, 2}, Case{0, -2}, Case{-5, 2}}) {
        const Image out = transform(in, nx, ny, 10.0f, 9.0f, shift, c.flag);
        for (int y = 0; y < ny; y++)
            for (int x = 0; x < nx; x++) {
                const int sx = x + c.source_dx;
                const float want = (sx >= 0 && sx < nx) ? in[y * nx + sx] : 0.0f;
                ASSERT_EQ(out[y * nx + x], want) << "flag " << c.flag << " at " << x << "," << y;
            }
    }
}

TEST(Affine, TransformOfARotationIsTheRotationAboutItsCentre)
{
    const int nx = 37, ny = 30;
    const Image in = random_image(nx, ny, 5);
    const float cx = 11.5f, cy = 17.0f, angle = 23.0f;
    const Image about = run(in, nx, ny, [&](float* i, float* o, dim3 g) {
        CV_LAUNCH(cuda_2d_rotate_anycenter, g, dim3(16, 16), 0, i, o, nx, ny, cx, cy, angle);
    });
    EXPECT_EQ(transform(in, nx, ny, cx, cy, get_rottrans_tansmat2d(angle, 0, 0), 1), about);

    // About the image centre it agrees with the library's rotation (which
    // fuses one multiply-add more, hence a tolerance).
    const Image centred = run(in, nx, ny, [&](float* i, float* o, dim3 g) {
        CV_LAUNCH(cuda_2d_rotate_anycenter, g, dim3(16, 16), 0, i, o, nx, ny, (nx - 1) * 0.5f,
                  (ny - 1) * 0.5f, angle);
    });
    const Image library = run(in, nx, ny, [&](float* i, float* o, dim3) {
        hcuda_2d_rotate(i, o, nx, ny, angle);
    });
    for (size_t k = 0; k < in.size(); k++) ASSERT_NEAR(centred[k], library[k], 1e-4f) << k;
}

// ---------------------------------------------------------------------------
// Combined rotation and shift.

TEST(Affine, RotateThenShiftDiffersFromShiftThenRotate)
{
    // One bright pixel 3 to the right of the centre of a 17 x 17 image.
    const int n = 17, c = 8;
    Image in(n * n, 0.0f);
    in[c * n + c + 3] = 1.0f;
    auto rt = [&](float angle, float tx, float ty) {
        return run(in, n, n, [&](float* i, float* o, dim3 g) {
            CV_LAUNCH(cuda_2d_rotate_translate, g, dim3(16, 16), 0, i, o, n, n, angle, tx, ty);
        });
    };
    auto tr = [&](float angle, float tx, float ty) {
        return run(in, n, n, [&](float* i, float* o, dim3 g) {
            CV_LAUNCH(cuda_2d_translate_rotate, g, dim3(16, 16), 0, i, o, n, n, tx, ty, angle);
        });
    };
    // Turned by +90 to (c, c + 3), then shifted by (2, 0) to (c + 2, c + 3).
    EXPECT_EQ(argmax(rt(90, 2, 0)), (c + 3) * n + c + 2);
    // Shifted to (c + 5, c), then turned by +90 to (c, c + 5).
    EXPECT_EQ(argmax(tr(90, 2, 0)), (c + 5) * n + c);

    // With no shift both are the plain rotation, with no angle both the shift.
    const Image shifted = run(in, n, n, [&](float* i, float* o, dim3 g) {
        CV_LAUNCH(cuda_2d_translate, g, dim3(16, 16), 0, i, o, n, n, 2.0f, -1.0f);
    });
    EXPECT_EQ(rt(0, 2, -1), shifted);
    EXPECT_EQ(tr(0, 2, -1), shifted);
    EXPECT_EQ(rt(40, 0, 0), tr(40, 0, 0));
}

// ---------------------------------------------------------------------------
// Shifts.

TEST(Affine, ShiftsPullFromTheShiftedPosition)
{
    const int nx = 19, ny = 13;
    const Image in = random_image(nx, ny, 9);
    auto shift = [&](float tx, float ty) {
        return run(in, nx, ny, [&](float* i, float* o, dim3 g) {
            CV_LAUNCH(cuda_2d_translate, g, dim3(16, 16), 0, i, o, nx, ny, tx, ty);
        });
    };
    // By 1.5 in x: the mean of the two inputs 2 and 1 to the left.
    const Image half = shift(1.5f, 0.0f);
    for (int y = 0; y < ny; y++)
        for (int x = 0; x < nx; x++) {
            const float want =
                x < 2 ? 0.0f : fmaf(0.5f, in[y * nx + x - 1] - in[y * nx + x - 2], in[y * nx + x - 2]);
            ASSERT_EQ(half[y * nx + x], want) << x << "," << y;
        }

    auto along = [&](bool x_axis, float t) {
        return run(in, nx, ny, [&](float* i, float* o, dim3 g) {
            if (x_axis)
                CV_LAUNCH(cuda_2d_translate_x, g, dim3(16, 16), 0, i, o, nx, ny, t);
            else
                CV_LAUNCH(cuda_2d_translate_y, g, dim3(16, 16), 0, i, o, nx, ny, t);
        });
    };
    // Integer shifts are exact, with zeros where the source left the image.
    for (int t : {3, -2, 0}) {
        const Image sx = along(true, (float)t), sy = along(false, (float)t);
        for (int y = 0; y < ny; y++)
            for (int x = 0; x < nx; x++) {
                const int ix = x - t, iy = y - t;
                ASSERT_EQ(sx[y * nx + x], ix >= 0 && ix < nx ? in[y * nx + ix] : 0.0f) << t;
                ASSERT_EQ(sy[y * nx + x], iy >= 0 && iy < ny ? in[iy * nx + x] : 0.0f) << t;
            }
    }
    // A fractional single-axis shift is the 2D shift along that axis.
    EXPECT_EQ(along(true, 2.3f), shift(2.3f, 0.0f));
    EXPECT_EQ(along(false, -1.7f), shift(0.0f, -1.7f));
}

// ---------------------------------------------------------------------------
// Arc average.

TEST(Affine, ArcAverage)
{
    const int n = 33;
    const float c = 16.0f;
    auto average = [&](const Image& in, float angle) {
        return run(in, n, n, [&](float* i, float* o, dim3 g) {
            CV_LAUNCH(cuda_2d_rotate_ave_anycenter, g, dim3(16, 16), 0, i, o, n, n, c, c, angle);
        });
    };
    EXPECT_EQ(average(random_image(n, n, 1), 0.0f), Image(n * n, 0.0f));

    // A constant image: v n / (n + 0.00001) beyond distance 1 (within 15 the
    // whole circle is inside, so n > 0), 0 within distance 1.
    const Image flat(n * n, 2.0f);
    const Image half_turn = average(flat, -180.0f);
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) {
            const float r = std::hypot(x - c, y - c);
            const float v = half_turn[y * n + x];
            if (r <= 1.0f) {
                ASSERT_EQ(v, 0.0f) << x << "," << y;
            } else if (r <= 15.0f) {
                ASSERT_TRUE(v <= 2.0f && v > 2.0f * (1.0f - 2e-5f)) << x << "," << y << " " << v;
            }
        }

    // The image x: at (c + 10, c) with +-90 degrees the arc runs over the
    // right half circle of radius 10, samples 1/10 radian apart.
    Image ramp(n * n);
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) ramp[y * n + x] = (float)x;
    double sum = 0.0;
    int count = 0;
    const double A = 90 * 0.017453292;
    for (double t = -A; t < A; t += 0.1, count++) sum += c + 10.0 * std::cos(t);
    EXPECT_NEAR(average(ramp, 90.0f)[16 * n + 26], sum / count, 1e-3);

    // An angle so large that one pixel of arc no longer moves the running
    // angle ends after the first sample instead of looping for ever; an
    // infinite angle has no sample at all.
    EXPECT_NEAR(average(flat, 1e12f)[16 * n + 26], 2.0f, 1e-4f);
    EXPECT_EQ(average(flat, INFINITY), Image(n * n, 0.0f));
}

}  // namespace
