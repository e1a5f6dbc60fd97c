// Rotational template search: the running maxima, the visited angles, the
// position and angle of a planted template and the score normalisation.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gpu/process2d_raw_resample.h"
#include "picker/pellimark50_search.h"
#include "platform/gpu.h"
#include "platform/host_layer.h"
#include "platform/launch_shapes.h"
#include "test_support.h"

namespace {

TEST(RunningMaximum, ReplacesOnlyOnStrictlyGreaterOrderedValues)
{
    struct Case {
        const char* what;
        float s, c;      // stored score, new correlation value
        float s_after;   // NaN: expect NaN
        bool angle_set;  // P takes the new angle
    };
    const Case cases[] = {
        {"first angle over -inf", -kInf, -1e30f, -1e30f, true},
        {"greater", 0.5f, 0.6f, 0.6f, true},
        {"tie keeps the earlier angle", 0.5f, 0.5f, 0.5f, false},
        {"smaller", 0.5f, 0.4f, 0.5f, false},
        {"NaN correlation never enters", 0.5f, kNaN, 0.5f, false},
        {"NaN correlation over -inf", -kInf, kNaN, -kInf, false},
        {"stored NaN is never replaced", kNaN, 1.0f, kNaN, false},
    };
    const int n = int(sizeof cases / sizeof cases[0]);
    std::vector<float> s, c;
    for (const Case& k : cases) {
        s.push_back(k.s);
        c.push_back(k.c);
    }
    // One row of n pixels through each form of the update. The batch merges
    // the same map twice, at 25 and then 30 degrees: the second is a tie
    // everywhere and changes nothing.
    float* dC = device_copy(c);
    struct Form {
        const char* what;
        std::function<void(float* S, float* P)> run;
        bool sets_angles;
    };
    const Form forms[] = {
        {"hcuda_update_ccmax_psi_2d", [&](float* S, float* P) { hcuda_update_ccmax_psi_2d(S, dC, P, 25.0f, n, 1); }, true},
        {"hcuda_update_ccmax_2d", [&](float* S, float*) { hcuda_update_ccmax_2d(S, dC, n, 1); }, false},
        {"hcuda_update_ccmax_batch_2d",
         [&](float* S, float* P) {
             const float* maps[2] = {dC, dC};
             const float** d_maps = nullptr;
             cudaMalloc(&d_maps, sizeof maps);
             cudaMemcpy(d_maps, maps, sizeof maps, cudaMemcpyHostToDevice);
             float* d_angles = device_copy({25.0f, 30.0f});
             hcuda_update_ccmax_batch_2d(S, P, 1, d_maps, d_angles, 2, n, 1, n, 0, 0);
             cudaFree(d_maps);
             cudaFree(d_angles);
         },
         true},
    };
    for (const Form& f : forms) {
        float* dS = device_copy(s);
        float* dP = device_copy(std::vector<float>(n, 10.0f));
        f.run(dS, dP);
        const std::vector<float> hs = host_copy(dS, n), hp = host_copy(dP, n);
        for (int i = 0; i < n; ++i) {
            SCOPED_TRACE(std::string(f.what) + ": " + cases[i].what);
            if (std::isnan(cases[i].s_after))
                EXPECT_TRUE(std::isnan(hs[i]));
            else
                EXPECT_EQ(hs[i], cases[i].s_after);
            EXPECT_EQ(hp[i], cases[i].angle_set && f.sets_angles ? 25.0f : 10.0f);
        }
        cudaFree(dS);
        cudaFree(dP);
    }
    cudaFree(dC);
}

// The merge reads each map as a circular correlation of the micrograph's
// size held in longer rows (an extended layout's frame), at an offset.
TEST(RunningMaximum, BatchMergeReadsMapsAtTheirOffsetWithinTheirRows)
{
    const int nx = 3, ny = 2, pitch = 5, ox = 2, oy = 1;
    std::vector<float> frame(size_t(pitch) * 3);  // 3 rows: the last one is never read
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = float(i + 1);
    float* dFrame = device_copy(frame);
    float* dS = device_copy(std::vector<float>(nx * ny, -kInf));
    float* dP = device_copy(std::vector<float>(nx * ny, 0.0f));
    const float* maps[1] = {dFrame};
    const float** d_maps = nullptr;
    cudaMalloc(&d_maps, sizeof maps);
    cudaMemcpy(d_maps, maps, sizeof maps, cudaMemcpyHostToDevice);
    float* d_angle = device_copy({40.0f});
    hcuda_update_ccmax_batch_2d(dS, dP, 1, d_maps, d_angle, 1, nx, ny, pitch, ox, oy);
    const std::vector<float> S = host_copy(dS, nx * ny), P = host_copy(dP, nx * ny);
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
            EXPECT_EQ(S[size_t(y) * nx + x], frame[size_t((y + oy) % ny) * pitch + (x + ox) % nx]);
            EXPECT_EQ(P[size_t(y) * nx + x], 40.0f);
        }
    for (void* d : {static_cast<void*>(dFrame), static_cast<void*>(dS), static_cast<void*>(dP),
                    static_cast<void*>(d_maps), static_cast<void*>(d_angle)})
        cudaFree(d);
}

// Angles shared out among partial maxima, each updated in its own angle
// order, and then combined give the maps of one update per angle in order,
// bit for bit: here with values that tie often (equal scores, +0 and -0),
// NaN and -inf, and an irregular share so that the earliest of tied angles
// lies in any partial.
TEST(RunningMaximum, CombinedPartialsGiveTheInOrderMaps)
{
    const int nx = 7, ny = 5, n = nx * ny, angles = 12, partials = 3;
    const float values[] = {1.0f, 2.0f, 2.0f, 0.0f, -0.0f, kNaN, -kInf, 0.5f};
    unsigned state = 99u;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return state >> 16;
    };
    std::vector<std::vector<float>> maps(angles, std::vector<float>(n));
    std::vector<float> angle_values(angles);
    for (int a = 0; a < angles; ++a) {
        angle_values[a] = 10.0f * a;
        for (float& v : maps[a]) v = values[next() % (sizeof values / sizeof values[0])];
    }
    std::vector<int> share(angles);
    for (int& p : share) p = static_cast<int>(next() % partials);

    std::vector<float*> d_maps;
    for (const auto& m : maps) d_maps.push_back(device_copy(m));
    float* serial_S = device_copy(std::vector<float>(n, -kInf));
    float* serial_P = device_copy(std::vector<float>(n, -1.0f));
    for (int a = 0; a < angles; ++a)
        hcuda_update_ccmax_psi_2d(serial_S, d_maps[a], serial_P, angle_values[a], nx, ny);

    std::vector<float*> part_S(partials);
    std::vector<int*> part_I(partials);
    for (int k = 0; k < partials; ++k) {
        cudaMalloc(&part_S[k], n * sizeof(float));
        cudaMalloc(&part_I[k], n * sizeof(int));
        hcuda_ccmax_partial_reset_2d(part_S[k], part_I[k], nx, ny);
    }
    for (int a = 0; a < angles; ++a)
        hcuda_ccmax_partial_update_2d(part_S[share[a]], part_I[share[a]], d_maps[a], a, nx, ny,
                                      nx, 0, 0);
    std::vector<const float*> S_list(part_S.begin(), part_S.end());
    std::vector<const int*> I_list(part_I.begin(), part_I.end());
    const float** d_S_list = device_copy(S_list);
    const int** d_I_list = device_copy(I_list);
    float* d_angles = device_copy(angle_values);
    float* S = device_copy(std::vector<float>(n, -kInf));
    float* P = device_copy(std::vector<float>(n, -1.0f));
    hcuda_ccmax_partials_combine_2d(S, P, 1, d_S_list, d_I_list, partials, d_angles, nx, ny);
    EXPECT_ALL_SAME_BITS(host_copy(S, n), host_copy(serial_S, n)) << "score map";
    EXPECT_ALL_SAME_BITS(host_copy(P, n), host_copy(serial_P, n)) << "angle map";

    // The combination run one thread per pixel, as on a GPU, gives the same.
    float* thread_S = device_copy(std::vector<float>(n, -kInf));
    float* thread_P = device_copy(std::vector<float>(n, -1.0f));
    CV_LAUNCH(cuda_ccmax_partials_combine_2d, cvgpu::tiles_covering(nx, ny), cvgpu::tile_block(),
              0, thread_S, thread_P, 1, d_S_list, d_I_list, partials, d_angles, nx, ny);
    EXPECT_ALL_SAME_BITS(host_copy(thread_S, n), host_copy(serial_S, n)) << "score map, per thread";
    EXPECT_ALL_SAME_BITS(host_copy(thread_P, n), host_copy(serial_P, n)) << "angle map, per thread";
    cudaFree(thread_S);
    cudaFree(thread_P);
    for (float* d : d_maps) cudaFree(d);
    for (int k = 0; k < partials; ++k) {
        cudaFree(part_S[k]);
        cudaFree(part_I[k]);
    }
    for (void* d : {static_cast<void*>(serial_S), static_cast<void*>(serial_P),
                    static_cast<void*>(d_S_list), static_cast<void*>(d_I_list),
                    static_cast<void*>(d_angles), static_cast<void*>(S), static_cast<void*>(P)})
        cudaFree(d);
}

TEST(SearchAngles, RunningSingleSums)
{
    std::vector<float> a = search_angles(0.0f, 359.0f, 5.0f);
    ASSERT_EQ(a.size(), 72u);
    EXPECT_EQ(a.front(), 0.0f);
    EXPECT_EQ(a.back(), 355.0f);

    // Step 0.1: running sums, the last one below 359.
    a = search_angles(0.0f, 359.0f, 0.1f);
    float psi = 0.0f, last = 0.0f;
    size_t count = 0;
    while (359.0f > psi) {
        last = psi;
        psi = psi + 0.1f;
        ++count;
    }
    ASSERT_EQ(a.size(), count);
    EXPECT_EQ(a.back(), last);

    EXPECT_TRUE(search_angles(10.0f, 10.0f, 5.0f).empty());
    EXPECT_EQ(search_angles(0.0f, 359.0f, 0.0f).size(), 1u);  // a step that cannot advance
}

// Asymmetric test template: an off-centre bar and a blob, zero elsewhere.
std::vector<float> make_template(int tnx, int tny)
{
    std::vector<float> t(size_t(tnx) * tny, 0.0f);
    for (int y = 2; y < tny - 2; ++y) t[size_t(y) * tnx + 3] = 1.0f;
    for (int x = 3; x < tnx - 3; ++x) t[size_t(tny / 2) * tnx + x] = 0.5f;
    t[size_t(3) * tnx + tnx - 4] = 2.0f;
    return t;
}

struct SearchResult {
    std::vector<float> S, P;
    float Et, Em;
};

// Plants the template rotated by psi with its top-left corner at (cx, cy)
// into an nx x ny micrograph of zeros and searches it at 0, 45, ..., 315.
SearchResult search_planted(int nx, int ny, int tnx, int tny, int cx, int cy, float psi,
                            const std::vector<float>& mask_values)
{
    std::vector<float> t = make_template(tnx, tny);
    float* dT = device_copy(t);
    float* dR = device_copy(t);
    hcuda_2d_rotate(dT, dR, tnx, tny, psi);
    std::vector<float> r = host_copy(dR, t.size());
    std::vector<float> m(size_t(nx) * ny, 0.0f);
    SearchResult out{};
    for (int y = 0; y < tny; ++y)
        for (int x = 0; x < tnx; ++x) {
            float v = r[size_t(y) * tnx + x];
            m[size_t(cy + y) * nx + cx + x] = v;
            out.Em += v * v;
        }
    for (float v : t) out.Et += v * v;
    float* dM = device_copy(m);
    float* dW = device_copy(mask_values);
    float *dS = nullptr, *dP = nullptr;
    cudaMalloc(&dS, m.size() * sizeof(float));
    cudaMalloc(&dP, m.size() * sizeof(float));
    EXPECT_EQ(pellimark_ccmax_psi_by_one_template(dM, dW, dS, dP, 1, nx, ny, dT, tnx, tny, 5.0f,
                                                  0.0f, 359.0f, 45.0f),
              0);
    out.S = host_copy(dS, m.size());
    out.P = host_copy(dP, m.size());
    for (float* d : {dT, dR, dM, dW, dS, dP}) cudaFree(d);
    return out;
}

TEST(Search, PlantedTemplatePeaksAtItsPositionAndAngle)
{
    struct Case {
        int nx, ny, tnx, tny, cx, cy;
        float psi;
    };
    const Case cases[] = {
        {64, 48, 16, 12, 10, 20, 90.0f},   // even sizes: peak at (cx + tnx/2, cy + tny/2)
        {64, 48, 15, 13, 30, 9, 225.0f},  // odd template: (cx + nx/2 - ox, cy + ny/2 - oy)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tnx << "x" << c.tny << " psi " << c.psi);
        std::vector<float> mask(size_t(c.nx) * c.ny, 1.0f);
        SearchResult r = search_planted(c.nx, c.ny, c.tnx, c.tny, c.cx, c.cy, c.psi, mask);
        size_t best = 0;
        for (size_t i = 1; i < r.S.size(); ++i)
            if (r.S[i] > r.S[best]) best = i;
        int ox = (c.nx - c.tnx) / 2, oy = (c.ny - c.tny) / 2;
        EXPECT_EQ(int(best % c.nx), c.cx + c.nx / 2 - ox);
        EXPECT_EQ(int(best / c.nx), c.cy + c.ny / 2 - oy);
        EXPECT_EQ(r.P[best], c.psi);
        // The peak holds sum(R^2) / D with D = sqrt(Et * Em * pi r^2 / M).
        double D = std::sqrt(double(r.Et) * r.Em * (M_PI * 25.0) / double(c.nx * c.ny));
        EXPECT_NEAR(r.S[best], r.Em / D, 1e-4 * r.Em / D);
        // Every pixel got an angle from the first visited angle onwards.
        for (float p : r.P) ASSERT_FALSE(std::isnan(p));
    }
}

// With one angle the score map is the circular correlation of the template
// laid with its top-left corner at (X - (nx/2 - ox), Y - (ny/2 - oy)),
// divided by D = sqrt(Et * Em * pi r^2 / M) with Em = sum m^2 w and M = sum w.
// The mask rejects a third of the micrograph, which is brighter there, so
// the masked sums are far from the plain ones.
TEST(Search, ScoresAreCorrelationsOverTheNormOfTheMaskedArea)
{
    const int nx = 48, ny = 40, tnx = 12, tny = 10;
    const float r = 5.0f;
    std::vector<float> m(size_t(nx) * ny), w(m.size(), 1.0f), t(size_t(tnx) * tny);
    unsigned state = 99u;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return float(state >> 8) / 16777216.0f - 0.5f;
    };
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) {
            const bool rejected = x < 16 || (y >= 30 && x >= 40);
            w[size_t(y) * nx + x] = rejected ? 0.0f : 1.0f;
            m[size_t(y) * nx + x] = next() * (rejected ? 6.0f : 1.0f);
        }
    for (float& v : t) v = next();

    float *dM = device_copy(m), *dW = device_copy(w), *dT = device_copy(t);
    float *dS = device_copy(std::vector<float>(m.size())), *dP = device_copy(std::vector<float>(m.size()));
    float* dR = device_copy(t);
    hcuda_2d_rotate(dT, dR, tnx, tny, 0.0f);  // the search's own rotation at angle 0
    const std::vector<float> R = host_copy(dR, t.size());
    testing::internal::CaptureStdout();
    pellimark_ccmax_psi_by_one_template(dM, dW, dS, dP, 1, nx, ny, dT, tnx, tny, r, 0.0f, 1.0f, 5.0f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ".\n");
    const std::vector<float> S = host_copy(dS, m.size());

    double Em = 0, M = 0, Et = 0;
    for (size_t i = 0; i < m.size(); ++i) {
        Em += double(m[i]) * m[i] * w[i];
        M += w[i];
    }
    for (float v : t) Et += double(v) * v;
    const double D = std::sqrt(Et * Em * (M_PI * r * r) / M);
    const int sx = nx / 2 - (nx - tnx) / 2, sy = ny / 2 - (ny - tny) / 2;
    double worst = 0, largest = 0;
    for (int Y = 0; Y < ny; ++Y)
        for (int X = 0; X < nx; ++X) {
            double c = 0;
            for (int j = 0; j < tny; ++j)
                for (int i = 0; i < tnx; ++i)
                    c += double(m[size_t((Y - sy + j + ny) % ny) * nx + (X - sx + i + nx) % nx]) *
                         R[size_t(j) * tnx + i];
            worst = std::max(worst, std::fabs(S[size_t(Y) * nx + X] - c / D));
            largest = std::max(largest, std::fabs(c / D));
        }
    EXPECT_LT(worst, 1e-5 * largest) << "largest score " << largest;
    for (float* d : {dM, dW, dT, dS, dP, dR}) cudaFree(d);
}

// The form without angle map gives the psi form's scores bit for bit, with
// angles correlated side by side (its merge must then write no angles).
TEST(Search, FormWithoutAngleMapGivesTheSameScores)
{
    hostlayer::set_worker_count(4);
    const int nx = 40, ny = 32, tnx = 10, tny = 8;
    std::vector<float> m(size_t(nx) * ny), t(size_t(tnx) * tny);
    unsigned state = 7u;
    for (auto* v : {&m, &t})
        for (float& x : *v) {
            state = state * 1664525u + 1013904223u;
            x = float(state >> 8) / 16777216.0f - 0.5f;
        }
    float *dM = device_copy(m), *dW = device_copy(std::vector<float>(m.size(), 1.0f)), *dT = device_copy(t);
    float *dS = device_copy(std::vector<float>(m.size())), *dP = device_copy(std::vector<float>(m.size()));
    float* dS2 = device_copy(std::vector<float>(m.size()));
    testing::internal::CaptureStdout();
    pellimark_ccmax_psi_by_one_template(dM, dW, dS, dP, 1, nx, ny, dT, tnx, tny, 4.0f, 0.0f, 359.0f, 30.0f);
    pellimark_ccmax_by_one_template(dM, dW, dS2, nx, ny, dT, tnx, tny, 4.0f, 0.0f, 359.0f, 30.0f);
    testing::internal::GetCapturedStdout();
    EXPECT_ALL_SAME_BITS(host_copy(dS2, m.size()), host_copy(dS, m.size()));
    for (float* d : {dM, dW, dT, dS, dP, dS2}) cudaFree(d);
}

TEST(Search, EmptyMaskGivesNoUsableScores)
{
    // Every cell rejected: no normalisation exists; the score map must not
    // carry infinite scores that the peak search would pick.
    std::vector<float> mask(64 * 48, 0.0f);
    testing::internal::CaptureStdout();
    SearchResult r = search_planted(64, 48, 16, 12, 10, 20, 0.0f, mask);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("........\n"), std::string::npos);  // one dot per angle
    EXPECT_NE(out.find("Warning in function pellimark_ccmax_psi_by_one_template()"),
              std::string::npos);
    for (float s : r.S) ASSERT_EQ(s, -kInf);
}

}  // namespace
