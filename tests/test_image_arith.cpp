// Element-wise image arithmetic: two-image real and complex operations, one-
// image operations with constants and functions, host forms, the zero-divisor
// checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gpu/cuda_general.h"
#include "gpu/process2d_raw_arith.h"
#include "test_support.h"

namespace {

constexpr float kGuard = 12345.0f;
constexpr int kGuardCount = 20;

// A device array with guard elements after its nominal end.
template <class T>
struct DeviceArray {
    T* d = nullptr;
    size_t n = 0;
    explicit DeviceArray(const std::vector<T>& host, const T& guard) : n(host.size())
    {
        EXPECT_GPU_OK(cudaMalloc(&d, sizeof(T) * (n + kGuardCount)));
        std::vector<T> all(host);
        all.resize(n + kGuardCount, guard);
        memcpy_H2D(d, all.data(), sizeof(T) * all.size());
    }
    ~DeviceArray() { EXPECT_GPU_OK(cudaFree(d)); }
    std::vector<T> all() const
    {
        std::vector<T> out(n + kGuardCount);
        memcpy_D2H(out.data(), d, sizeof(T) * out.size());
        return out;
    }
    DeviceArray(const DeviceArray&) = delete;
    DeviceArray& operator=(const DeviceArray&) = delete;
};

// Predicate formatter: same bits, or both NaN (of any payload).
testing::AssertionResult SameBitsOrNaN(const char* got_expr, const char* want_expr, float got,
                                       float want)
{
    if (std::isnan(want) && std::isnan(got)) return testing::AssertionSuccess();
    return SameBits(got_expr, want_expr, got, want);
}

// 17 x 3: not a multiple of the 16 x 16 block in either direction.
constexpr int NX = 17, NY = 3, N = NX * NY;

std::vector<float> ramp(float start, float step)
{
    std::vector<float> v(N);
    for (int i = 0; i < N; ++i) v[i] = start + step * static_cast<float>(i);
    return v;
}

std::vector<float2> complex_ramp(float start, float step)
{
    std::vector<float2> v(N);
    for (int i = 0; i < N; ++i)
        v[i] = make_float2(start + step * i, 1.5f - 0.25f * static_cast<float>(i % 7));
    return v;
}

// ---------------------------------------------------------------------------
// Two real images.

struct RealCase {
    const char* name;
    std::function<void(float*, const float*, const float*)> run;  // (out, a, b) on device
    std::function<float(float, float)> expect;
    bool in_place;  // writes into a
};

TEST(TwoImageReal, EveryElementOnceNothingPastTheEndOutputMayAlias)
{
    auto add = [](float a, float b) { return a + b; };
    auto sub = [](float a, float b) { return a - b; };
    auto mul = [](float a, float b) { return a * b; };
    auto div = [](float a, float b) { return a / b; };
    std::vector<RealCase> cases = {
        {"add", [](float* o, const float* a, const float* b) { hcuda_x2d_add(o, a, b, NX, NY); }, add, false},
        {"sub", [](float* o, const float* a, const float* b) { hcuda_x2d_sub(o, a, b, NX, NY); }, sub, false},
        {"multi", [](float* o, const float* a, const float* b) { hcuda_x2d_multi(o, a, b, NX, NY); }, mul, false},
        {"divide", [](float* o, const float* a, const float* b) { hcuda_x2d_divide(o, a, b, NX, NY); }, div, false},
        {"add_inplace", [](float* a, const float*, const float* b) { hcuda_x2d_add_inplace(a, b, NX, NY); }, add, true},
        {"sub_inplace", [](float* a, const float*, const float* b) { hcuda_x2d_sub_inplace(a, b, NX, NY); }, sub, true},
        {"subtract_inplace", [](float* a, const float*, const float* b) { hcuda_x2d_subtract_inplace(a, b, NX, NY); }, sub, true},
        {"multi_inplace", [](float* a, const float*, const float* b) { hcuda_x2d_multi_inplace(a, b, NX, NY); }, mul, true},
        {"divide_inplace", [](float* a, const float*, const float* b) { hcuda_x2d_divide_inplace(a, b, NX, NY); }, div, true},
    };
    std::vector<float> a = ramp(-3.0f, 0.37f), b = ramp(0.5f, 0.11f);
    auto guarded = [](std::vector<float> v) {
        v.resize(N + kGuardCount, kGuard);
        return v;
    };
    for (const RealCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.in_place) {
            // A distinct output: it gets the result, both inputs stay as they were.
            DeviceArray<float> da(a, kGuard), db(b, kGuard), dout(std::vector<float>(N, -7.0f), kGuard);
            c.run(dout.d, da.d, db.d);
            std::vector<float> got = dout.all();
            for (int i = 0; i < N; ++i) ASSERT_SAME_BITS(got[i], c.expect(a[i], b[i])) << "output element " << i;
            for (int i = N; i < N + kGuardCount; ++i) ASSERT_EQ(got[i], kGuard);
            ASSERT_EQ(da.all(), guarded(a)) << "the first input was written";
            ASSERT_EQ(db.all(), guarded(b)) << "the second input was written";
        }
        DeviceArray<float> da(a, kGuard), db(b, kGuard);
        if (c.in_place) {
            c.run(da.d, nullptr, db.d);
        } else {
            c.run(da.d, da.d, db.d);  // output aliases the first input
        }
        std::vector<float> got = da.all();
        for (int i = 0; i < N; ++i) ASSERT_SAME_BITS(got[i], c.expect(a[i], b[i])) << "element " << i;
        for (int i = N; i < N + kGuardCount; ++i) ASSERT_EQ(got[i], kGuard);
        ASSERT_EQ(db.all(), guarded(b));
    }
}

TEST(TwoImageReal, DivisionByZeroGivesIeeeValues)
{
    std::vector<float> a = ramp(1.0f, 1.0f), b = ramp(2.0f, 0.5f);
    a[0] = 1.0f;  b[0] = 0.0f;
    a[1] = -1.0f; b[1] = 0.0f;
    a[2] = 0.0f;  b[2] = 0.0f;
    DeviceArray<float> da(a, kGuard), db(b, kGuard), dout(std::vector<float>(N, 0.0f), kGuard);
    hcuda_x2d_divide(dout.d, da.d, db.d, NX, NY);
    std::vector<float> got = dout.all();
    EXPECT_EQ(got[0], std::numeric_limits<float>::infinity());
    EXPECT_EQ(got[1], -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(got[2]));
    EXPECT_EQ(got[3], a[3] / b[3]);
}

TEST(TwoImageReal, ZeroSizeWritesNothing)
{
    std::vector<float> a = ramp(1.0f, 1.0f);
    DeviceArray<float> da(a, kGuard), db(a, kGuard);
    hcuda_x2d_add_inplace(da.d, db.d, 0, NY);
    hcuda_x2d_multi(da.d, da.d, db.d, NX, 0);
    std::vector<float> got = da.all();
    for (int i = 0; i < N; ++i) ASSERT_EQ(got[i], a[i]);
}

TEST(TwoImageReal, SubtractKernelTakesOutputThirdAndHostFormsMatch)
{
    std::vector<float> a = ramp(-3.0f, 0.37f), b = ramp(0.5f, 0.11f);
    DeviceArray<float> da(a, kGuard), db(b, kGuard), dout(std::vector<float>(N, 0.0f), kGuard);
    CV_LAUNCH(cuda_x2d_subtract, dim3((NX + 15) / 16, (NY + 15) / 16, 1), dim3(16, 16, 1), 0,
              da.d, db.d, dout.d, NX, NY);
    EXPECT_GPU_OK(cudaDeviceSynchronize());
    std::vector<float> got = dout.all();
    for (int i = 0; i < N; ++i) ASSERT_EQ(got[i], a[i] - b[i]);

    std::vector<float> ha = a;
    gpu_x2d_subtract_inplace(ha.data(), b.data(), NX, NY);
    for (int i = 0; i < N; ++i) ASSERT_EQ(ha[i], a[i] - b[i]);

    using HostOp = void (*)(float*, const float*, int, int);
    struct { HostOp op; std::function<float(float, float)> f; } host_cases[] = {
        {cpu_x2d_add_inplace, [](float x, float y) { return x + y; }},
        {cpu_x2d_sub_inplace, [](float x, float y) { return x - y; }},
        {cpu_x2d_multi_inplace, [](float x, float y) { return x * y; }},
        {cpu_x2d_divide_inplace, [](float x, float y) { return x / y; }},
    };
    for (auto& c : host_cases) {
        std::vector<float> h = a;
        c.op(h.data(), b.data(), NX, NY);
        for (int i = 0; i < N; ++i) ASSERT_EQ(h[i], c.f(a[i], b[i]));
    }
}

// ---------------------------------------------------------------------------
// Complex arrays.

float2 cmul(float2 a, float2 b) { return make_float2(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x); }
float2 cdiv(float2 a, float2 b)
{
    float s = b.x * b.x + b.y * b.y;
    return make_float2((a.x * b.x + a.y * b.y) / s, (a.y * b.x - a.x * b.y) / s);
}
float2 cconj(float2 a, float2 b) { return make_float2(a.x * b.x + a.y * b.y, a.y * b.x - a.x * b.y); }

struct ComplexCase {
    const char* name;
    std::function<void(float2*, const float2*, const float2*, const float*)> run;  // out/a, a, b, r
    std::function<float2(float2, float2, float)> expect;
};

TEST(TwoImageComplex, FormulasInPlaceAndOutOfPlace)
{
    const int W = NX, H = NY;
    std::vector<ComplexCase> cases = {
        {"cxc add", [&](float2* o, const float2* a, const float2* b, const float*) { hcuda_cxc_2d_add(o, a, b, W, H); },
         [](float2 a, float2 b, float) { return make_float2(a.x + b.x, a.y + b.y); }},
        {"cxc sub", [&](float2* o, const float2* a, const float2* b, const float*) { hcuda_cxc_2d_sub(o, a, b, W, H); },
         [](float2 a, float2 b, float) { return make_float2(a.x - b.x, a.y - b.y); }},
        {"cxc multi", [&](float2* o, const float2* a, const float2* b, const float*) { hcuda_cxc_2d_multi(o, a, b, W, H); },
         [](float2 a, float2 b, float) { return cmul(a, b); }},
        {"cxc divide", [&](float2* o, const float2* a, const float2* b, const float*) { hcuda_cxc_2d_divide(o, a, b, W, H); },
         [](float2 a, float2 b, float) { return cdiv(a, b); }},
        {"cxc multconj", [&](float2* o, const float2* a, const float2* b, const float*) { hcuda_cxc_2d_multconj(o, a, b, W, H); },
         [](float2 a, float2 b, float) { return cconj(a, b); }},
        {"cxr multi", [&](float2* o, const float2* a, const float2*, const float* r) { hcuda_cxr_2d_multi(o, a, r, W, H); },
         [](float2 a, float2, float r) { return make_float2(a.x * r, a.y * r); }},
        {"cxr divide", [&](float2* o, const float2* a, const float2*, const float* r) { hcuda_cxr_2d_divide(o, a, r, W, H); },
         [](float2 a, float2, float r) { return make_float2(a.x / r, a.y / r); }},
        {"cxc add_inplace", [&](float2* a, const float2*, const float2* b, const float*) { hcuda_cxc_2d_add_inplace(a, b, W, H); },
         [](float2 a, float2 b, float) { return make_float2(a.x + b.x, a.y + b.y); }},
        {"cxc sub_inplace", [&](float2* a, const float2*, const float2* b, const float*) { hcuda_cxc_2d_sub_inplace(a, b, W, H); },
         [](float2 a, float2 b, float) { return make_float2(a.x - b.x, a.y - b.y); }},
        {"cxc multi_inplace", [&](float2* a, const float2*, const float2* b, const float*) { hcuda_cxc_2d_multi_inplace(a, b, W, H); },
         [](float2 a, float2 b, float) { return cmul(a, b); }},
        {"cxc divide_inplace", [&](float2* a, const float2*, const float2* b, const float*) { hcuda_cxc_2d_divide_inplace(a, b, W, H); },
         [](float2 a, float2 b, float) { return cdiv(a, b); }},
        {"cxc multconj_inplace", [&](float2* a, const float2*, const float2* b, const float*) { hcuda_cxc_2d_multconj_inplace(a, b, W, H); },
         [](float2 a, float2 b, float) { return cconj(a, b); }},
        {"cxr multi_inplace", [&](float2* a, const float2*, const float2*, const float* r) { hcuda_cxr_2d_multi_inplace(a, r, W, H); },
         [](float2 a, float2, float r) { return make_float2(a.x * r, a.y * r); }},
        {"cxr divide_inplace", [&](float2* a, const float2*, const float2*, const float* r) { hcuda_cxr_2d_divide_inplace(a, r, W, H); },
         [](float2 a, float2, float r) { return make_float2(a.x / r, a.y / r); }},
    };
    std::vector<float2> a = complex_ramp(-2.0f, 0.3f), b = complex_ramp(0.7f, -0.13f);
    std::vector<float> r = ramp(0.25f, 0.5f);
    const float2 guard = make_float2(kGuard, kGuard);
    auto same = [](const std::vector<float2>& got, std::vector<float2> want) {
        want.resize(N + kGuardCount, make_float2(kGuard, kGuard));
        for (size_t i = 0; i < got.size(); ++i)
            if (memcmp(&got[i], &want[i], sizeof(float2)) != 0) return false;
        return true;
    };
    for (const ComplexCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (strstr(c.name, "inplace") == nullptr) {
            // A distinct output: it gets the result, the inputs stay as they were.
            DeviceArray<float2> da(a, guard), db(b, guard), dout(std::vector<float2>(N), guard);
            DeviceArray<float> dr(r, kGuard);
            c.run(dout.d, da.d, db.d, dr.d);
            std::vector<float2> got = dout.all();
            for (int i = 0; i < N; ++i)
                ASSERT_SAME_BITS(got[i], c.expect(a[i], b[i], r[i])) << "output element " << i;
            for (int i = N; i < N + kGuardCount; ++i) ASSERT_EQ(got[i].x, kGuard);
            ASSERT_TRUE(same(da.all(), a)) << "the first input was written";
            ASSERT_TRUE(same(db.all(), b)) << "the second input was written";
            std::vector<float> r_after = dr.all();
            ASSERT_EQ(std::vector<float>(r_after.begin(), r_after.begin() + N), r)
                << "the factors were written";
        }
        DeviceArray<float2> da(a, guard), db(b, guard);
        DeviceArray<float> dr(r, kGuard);
        c.run(da.d, da.d, db.d, dr.d);  // out-of-place forms write into a: aliasing allowed
        std::vector<float2> got = da.all();
        for (int i = 0; i < N; ++i) {
            float2 e = c.expect(a[i], b[i], r[i]);
            ASSERT_SAME_BITS(got[i], e) << "element " << i;
        }
        for (int i = N; i < N + kGuardCount; ++i) ASSERT_EQ(got[i].x, kGuard);
    }
}

TEST(TwoImageComplex, SameArrayAsBothOperands)
{
    std::vector<float2> a = complex_ramp(-2.0f, 0.3f);
    const float2 guard = make_float2(kGuard, kGuard);
    DeviceArray<float2> sq(a, guard), cj(a, guard);
    hcuda_cxc_2d_multi_inplace(sq.d, sq.d, NX, NY);
    hcuda_cxc_2d_multconj_inplace(cj.d, cj.d, NX, NY);
    std::vector<float2> s = sq.all(), c = cj.all();
    for (int i = 0; i < N; ++i) {
        float2 e = cmul(a[i], a[i]);
        ASSERT_EQ(s[i].x, e.x);
        ASSERT_EQ(s[i].y, e.y);
        ASSERT_EQ(c[i].x, a[i].x * a[i].x + a[i].y * a[i].y);
        ASSERT_EQ(c[i].y, 0.0f);
    }
}

TEST(TwoImageComplex, QuotientByZeroIsNanAndHostFormsMatchDevice)
{
    std::vector<float2> a = complex_ramp(-2.0f, 0.3f), b = complex_ramp(0.7f, -0.13f);
    b[4] = make_float2(0.0f, 0.0f);
    using HostOp = void (*)(float2*, const float2*, int, int);
    using DevOp = void (*)(float2*, const float2*, int, int);
    struct { const char* what; HostOp host; DevOp dev; } pairs[] = {
        {"cxc add_inplace", cpu_cxc_2d_add_inplace, hcuda_cxc_2d_add_inplace},
        {"cxc sub_inplace", cpu_cxc_2d_sub_inplace, hcuda_cxc_2d_sub_inplace},
        {"cxc multi_inplace", cpu_cxc_2d_multi_inplace, hcuda_cxc_2d_multi_inplace},
        {"cxc divide_inplace", cpu_cxc_2d_divide_inplace, hcuda_cxc_2d_divide_inplace},
    };
    for (auto& p : pairs) {
        SCOPED_TRACE(p.what);
        std::vector<float2> h = a;
        p.host(h.data(), b.data(), NX, NY);
        DeviceArray<float2> da(a, make_float2(0, 0)), db(b, make_float2(0, 0));
        p.dev(da.d, db.d, NX, NY);
        std::vector<float2> d = da.all();
        for (int i = 0; i < N; ++i) ASSERT_SAME_BITS(h[i], d[i]) << "element " << i;
    }
    std::vector<float2> h = a;
    cpu_cxc_2d_divide_inplace(h.data(), b.data(), NX, NY);
    EXPECT_TRUE(std::isnan(h[4].x) && std::isnan(h[4].y));
}

// ---------------------------------------------------------------------------
// One image.

struct OneCase {
    const char* name;
    std::function<void(float*, const float*)> out_of_place;  // may be empty
    std::function<void(float*)> in_place;                    // may be empty
    std::function<float(float)> expect;
};

TEST(OneImage, ConstantsAndFunctionsOnBothForms)
{
    const float c = 1.75f, p = 2.5f, sa = 0.5f, sb = -4.0f;
    std::vector<OneCase> cases = {
        {"add", [&](float* o, const float* i) { hcuda_2d_add(o, i, NX, NY, c); },
         [&](float* d) { hcuda_2d_add_inplace(d, NX, NY, c); }, [&](float v) { return v + c; }},
        {"sub", [&](float* o, const float* i) { hcuda_2d_sub(o, i, NX, NY, c); },
         [&](float* d) { hcuda_2d_sub_inplace(d, NX, NY, c); }, [&](float v) { return v - c; }},
        {"multi", [&](float* o, const float* i) { hcuda_2d_multi(o, i, NX, NY, c); },
         [&](float* d) { hcuda_2d_multi_inplace(d, NX, NY, c); }, [&](float v) { return v * c; }},
        {"divide", [&](float* o, const float* i) { hcuda_2d_divide(o, i, NX, NY, c); },
         [&](float* d) { hcuda_2d_divide_inplace(d, NX, NY, c); }, [&](float v) { return v / c; }},
        {"sub_divide", [&](float* o, const float* i) { hcuda_2d_sub_divide(o, i, NX, NY, sa, sb); },
         [&](float* d) { hcuda_2d_sub_divide_inplace(d, NX, NY, sa, sb); },
         [&](float v) { return (v - sa) / sb; }},
        {"pow", [&](float* o, const float* i) { hcuda_2d_pow(o, i, NX, NY, p); },
         [&](float* d) { hcuda_2d_pow_inplace(d, NX, NY, p); }, [&](float v) { return powf(v, p); }},
        {"sqr", [&](float* o, const float* i) { hcuda_2d_sqr(o, i, NX, NY); },
         [&](float* d) { hcuda_2d_sqr_inplace(d, NX, NY); }, [](float v) { return v * v; }},
        {"sqrt", [&](float* o, const float* i) { hcuda_2d_sqrt(o, i, NX, NY); },
         [&](float* d) { hcuda_2d_sqrt_inplace(d, NX, NY); }, [](float v) { return sqrtf(v); }},
        {"exp", [&](float* o, const float* i) { hcuda_2d_exp(o, i, NX, NY); },
         [&](float* d) { hcuda_2d_exp_inplace(d, NX, NY); }, [](float v) { return expf(v); }},
        {"log", [&](float* o, const float* i) { hcuda_2d_log(o, i, NX, NY); },
         [&](float* d) { hcuda_2d_log_inplace(d, NX, NY); }, [](float v) { return logf(v); }},
        {"log2", [&](float* o, const float* i) { hcuda_2d_log2(o, i, NX, NY); },
         [&](float* d) { hcuda_2d_log2_inplace(d, NX, NY); }, [](float v) { return log2f(v); }},
        {"log10", [&](float* o, const float* i) { hcuda_2d_log10(o, i, NX, NY); },
         [&](float* d) { hcuda_2d_log10_inplace(d, NX, NY); }, [](float v) { return log10f(v); }},
        {"abs", [&](float* o, const float* i) { hcuda_2d_abs(o, i, NX, NY); },
         [&](float* d) { hcuda_2d_abs_inplace(d, NX, NY); }, [](float v) { return fabsf(v); }},
        {"invert", nullptr, [&](float* d) { hcuda_2d_invert_inplace(d, NX, NY); },
         [](float v) { return v * -1.0f; }},
    };
    std::vector<float> in = ramp(-4.0f, 0.33f);
    in[0] = 0.0f;
    in[1] = -0.0f;
    in[2] = kInf;
    in[3] = kNaN;
    in[4] = 1.0f;
    for (const OneCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.out_of_place) {
            DeviceArray<float> din(in, kGuard), dout(std::vector<float>(N, 0.0f), kGuard);
            c.out_of_place(dout.d, din.d);
            std::vector<float> got = dout.all();
            for (int i = 0; i < N; ++i) ASSERT_PRED_FORMAT2(SameBitsOrNaN, got[i], c.expect(in[i])) << "element " << i;
            for (int i = N; i < N + kGuardCount; ++i) ASSERT_EQ(got[i], kGuard);
            const std::vector<float> in_after = din.all();
            for (int i = 0; i < N; ++i) ASSERT_PRED_FORMAT2(SameBitsOrNaN, in_after[i], in[i]) << "the input was written at " << i;
            // out aliasing in
            c.out_of_place(din.d, din.d);
            got = din.all();
            for (int i = 0; i < N; ++i) ASSERT_PRED_FORMAT2(SameBitsOrNaN, got[i], c.expect(in[i])) << "element " << i;
        }
        DeviceArray<float> d(in, kGuard);
        c.in_place(d.d);
        std::vector<float> got = d.all();
        for (int i = 0; i < N; ++i) ASSERT_PRED_FORMAT2(SameBitsOrNaN, got[i], c.expect(in[i])) << "element " << i;
        for (int i = N; i < N + kGuardCount; ++i) ASSERT_EQ(got[i], kGuard);
    }
}

TEST(OneImage, IeeeSpecialValues)
{
    std::vector<float> in(N, 2.0f);
    in[0] = kNaN;
    in[1] = -3.0f;
    in[2] = 0.0f;
    in[3] = -0.0f;
    in[4] = 1.0f;
    DeviceArray<float> din(in, kGuard), dout(std::vector<float>(N, 0.0f), kGuard);

    hcuda_2d_pow(dout.d, din.d, NX, NY, 0.0f);
    std::vector<float> ones = dout.all();
    for (int i = 0; i < N; ++i) ASSERT_EQ(ones[i], 1.0f) << i;  // NaN included
    hcuda_2d_pow(dout.d, din.d, NX, NY, 0.5f);
    EXPECT_TRUE(std::isnan(dout.all()[1]));
    hcuda_2d_pow(dout.d, din.d, NX, NY, kNaN);
    EXPECT_EQ(dout.all()[4], 1.0f);  // pow(1, NaN) = 1
    hcuda_2d_log(dout.d, din.d, NX, NY);
    EXPECT_EQ(dout.all()[2], -kInf);
    EXPECT_TRUE(std::isnan(dout.all()[1]));
    hcuda_2d_sqrt_inplace(din.d, NX, NY);
    std::vector<float> s = din.all();
    EXPECT_TRUE(std::isnan(s[1]));
    EXPECT_SAME_BITS(s[3], -0.0f);

    // A NaN divisor is not zero: the division runs and every element is NaN.
    DeviceArray<float> d2(std::vector<float>(N, 3.0f), kGuard);
    hcuda_2d_divide(dout.d, d2.d, NX, NY, kNaN);
    std::vector<float> nans = dout.all();
    for (int i = 0; i < N; ++i) ASSERT_TRUE(std::isnan(nans[i]));
    hcuda_2d_divide_inplace(d2.d, NX, NY, 0.0f);  // unchecked
    EXPECT_EQ(d2.all()[0], kInf);
}

TEST(OneImage, ZeroSizeLaunchesNothing)
{
    std::vector<float> in = ramp(1.0f, 1.0f);
    DeviceArray<float> d(in, kGuard);
    hcuda_2d_add_inplace(d.d, 0, 5, 1.0f);
    hcuda_2d_sqr(d.d, d.d, 5, 0);
    std::vector<float> got = d.all();
    for (int i = 0; i < N; ++i) ASSERT_EQ(got[i], in[i]);
}

TEST(OneImageDeathTest, ZeroDivisorEndsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DeviceArray<float> d(std::vector<float>(N, 1.0f), kGuard);
    const std::string line =
        "Error in function hcuda_2d_divide\\(\\), file process2d_raw_arith_one.cu on line [0-9]+: "
        "divisor must be non-zero value\n! Exit now!";
    // The message goes to standard output: check its text in a child with
    // stdout redirected to stderr.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            hcuda_2d_divide(d.d, d.d, NX, NY, 0.0f);
        },
        ::testing::ExitedWithCode(1), line);
    EXPECT_EXIT(
        {
            dup2(2, 1);
            hcuda_2d_divide(d.d, d.d, NX, NY, -0.0f);
        },
        ::testing::ExitedWithCode(1), line);
    EXPECT_EXIT(
        {
            dup2(2, 1);
            hcuda_2d_sub_divide(d.d, d.d, NX, NY, 1.0f, 0.0f);
        },
        ::testing::ExitedWithCode(1),
        "Error in function hcuda_2d_sub_divide\\(\\), file process2d_raw_arith_one.cu on line "
        "[0-9]+: divisor must be non-zero value\n! Exit now!");
}

// ---------------------------------------------------------------------------
// Host operations.

TEST(HostOps, InvertFlipsSignBitsAndLinearMaps)
{
    std::vector<float> x = {0.0f, -0.0f, 2.5f, kNaN, -kInf};
    host_2d_invert_inplace(x.data(), 5, 1);
    EXPECT_SAME_BITS(x[0], -0.0f);
    EXPECT_SAME_BITS(x[1], 0.0f);
    EXPECT_EQ(x[2], -2.5f);
    EXPECT_TRUE(std::isnan(x[3]) && std::signbit(x[3]));
    EXPECT_EQ(x[4], kInf);

    // Out of place: the output gets the result, the input (which differs
    // from it everywhere) stays as it was.
    const std::vector<float> in = ramp(-1.0f, 0.7f);
    std::vector<float> in_copy = in, out(N, 0.0f);
    cpu_2d_multi_add(out.data(), in_copy.data(), NX, NY, 1.3f, -0.2f);
    for (int i = 0; i < N; ++i) {
        ASSERT_NE(in[i] * 1.3f + -0.2f, in[i]);
        ASSERT_EQ(out[i], in[i] * 1.3f + -0.2f) << "element " << i;
    }
    EXPECT_EQ(in_copy, in) << "the input was written";
    std::vector<float> y = in;
    cpu_2d_multi_add_inplace(y.data(), NX, NY, 1.3f, -0.2f);
    EXPECT_EQ(y, out);
    y = in;
    cpu_2d_linear_norm_kb_inplace(y.data(), NX, NY, 1.3f, -0.2f);
    EXPECT_EQ(y, out);
}

TEST(HostOps, LinearNormFactors)
{
    std::vector<float> u = ramp(-1.0f, 0.7f);
    float k = 0.0f, b0 = 0.0f;
    cpu_x2d_get_linear_norm_factors(u.data(), u.data(), NX, NY, k, b0);
    EXPECT_EQ(k, 1.0f);
    EXPECT_EQ(b0, 0.0f);

    // x takes the mean and deviation of ref.
    std::vector<float> ref(N), x(N);
    for (int i = 0; i < N; ++i) {
        ref[i] = 10.0f + 3.0f * std::sin(0.7f * i);
        x[i] = -2.0f + 0.1f * std::cos(1.3f * i);
    }
    std::vector<float> ref_copy = ref;
    cpu_2d_norm_by_reference_inplace(x.data(), ref.data(), NX, NY);
    auto mean_sd = [](const std::vector<float>& v, double& m, double& s) {
        m = 0;
        for (float f : v) m += f;
        m /= v.size();
        s = 0;
        for (float f : v) s += (f - m) * (f - m);
        s = std::sqrt(s / v.size());
    };
    double mx, sx, mr, sr;
    mean_sd(x, mx, sx);
    mean_sd(ref, mr, sr);
    EXPECT_NEAR(mx, mr, 1e-4);
    EXPECT_NEAR(sx, sr, 1e-4);
    EXPECT_EQ(ref, ref_copy);
}

}  // namespace
