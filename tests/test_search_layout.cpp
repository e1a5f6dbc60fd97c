// The search's faster layouts must not change its maps: angles correlated
// side by side give the one-angle-at-a-time maps bit for bit, and the
// extended transform size gives the direct circular correlation within
// float rounding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "picker/pellimark50_search.h"
#include "picker/pellimark50_spectra.h"
#include "test_support.h"

namespace {

struct Maps {
    std::vector<float> S, P;
};

struct Problem {
    int nx, ny, tnx, tny;
    std::vector<float> mic, tmpl;
};

// A micrograph of smooth noise with two copies of an asymmetric template.
Problem make_problem(int nx, int ny, int tnx, int tny)
{
    Problem p{nx, ny, tnx, tny, std::vector<float>(size_t(nx) * ny), std::vector<float>(size_t(tnx) * tny)};
    unsigned state = 12345u;
    for (auto& v : p.mic) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    }
    for (int y = 0; y < tny; ++y)
        for (int x = 0; x < tnx; ++x) {
            float dx = x - tnx / 3.0f, dy = y - tny / 2.0f;
            p.tmpl[size_t(y) * tnx + x] = std::exp(-(dx * dx + 2.0f * dy * dy) / 20.0f);
        }
    for (int c = 0; c < 2; ++c) {
        int ox = 5 + c * (nx / 2), oy = 3 + c * (ny / 3);
        for (int y = 0; y < tny; ++y)
            for (int x = 0; x < tnx; ++x)
                p.mic[size_t((oy + y) % ny) * nx + (ox + x) % nx] += 3.0f * p.tmpl[size_t(y) * tnx + x];
    }
    return p;
}

Maps run_search(const Problem& p, const Search_Layout& layout, Search_Store* store = nullptr,
               int template_index = 0)
{
    size_t n = size_t(p.nx) * p.ny, tn = size_t(p.tnx) * p.tny;
    float *m, *w, *S, *P, *t;
    EXPECT_GPU_OK(cudaMalloc(&m, n * sizeof(float)));
    EXPECT_GPU_OK(cudaMalloc(&w, n * sizeof(float)));
    EXPECT_GPU_OK(cudaMalloc(&S, n * sizeof(float)));
    EXPECT_GPU_OK(cudaMalloc(&P, n * sizeof(float)));
    EXPECT_GPU_OK(cudaMalloc(&t, tn * sizeof(float)));
    std::vector<float> ones(n, 1.0f);
    EXPECT_GPU_OK(cudaMemcpy(m, p.mic.data(), n * sizeof(float), cudaMemcpyHostToDevice));
    EXPECT_GPU_OK(cudaMemcpy(w, ones.data(), n * sizeof(float), cudaMemcpyHostToDevice));
    EXPECT_GPU_OK(cudaMemcpy(t, p.tmpl.data(), tn * sizeof(float), cudaMemcpyHostToDevice));
    testing::internal::CaptureStdout();
    pellimark_ccmax_search(m, w, S, P, 1, p.nx, p.ny, t, p.tnx, p.tny, 4.0f,
                           search_angles(0.0f, 359.0f, 15.0f), layout, store, template_index);
    testing::internal::GetCapturedStdout();
    Maps out{std::vector<float>(n), std::vector<float>(n)};
    EXPECT_GPU_OK(cudaMemcpy(out.S.data(), S, n * sizeof(float), cudaMemcpyDeviceToHost));
    EXPECT_GPU_OK(cudaMemcpy(out.P.data(), P, n * sizeof(float), cudaMemcpyDeviceToHost));
    for (float* d : {m, w, S, P, t}) EXPECT_GPU_OK(cudaFree(d));
    return out;
}

}  // namespace

TEST(SearchLayout, ExtendsOnlySidesWithLargePrimeFactors)
{
    struct Case {
        int nx, ny, tnx, tny, fnx, fny;
    } cases[] = {
        {1024, 1024, 99, 99, 1024, 1024},  // powers of two stay
        {959, 927, 99, 99, 1080, 1080},    // 7 x 137 and 9 x 103: next 2-3-5 sizes >= n + t - 1
        {1000, 927, 99, 99, 1000, 1080},   // only the slow side is extended
        {1919, 1855, 49, 49, 2000, 1920},
        {980, 882, 50, 50, 980, 882},      // 2^2 5 7^2 and 2 3^2 7^2 are fast enough
    };
    for (const auto& c : cases) {
        Search_Layout l = search_layout(c.nx, c.ny, c.tnx, c.tny);
        EXPECT_EQ(l.fnx, c.fnx) << c.nx << "x" << c.ny;
        EXPECT_EQ(l.fny, c.fny) << c.nx << "x" << c.ny;
        EXPECT_EQ(l.extended, c.fnx != c.nx || c.fny != c.ny);
    }
}

TEST(SearchLayout, AnglesSideBySideGiveTheSerialMapsBitForBit)
{
    Problem p = make_problem(64, 48, 16, 12);
    Search_Layout serial{64, 48, false, 1};
    Search_Layout parallel{64, 48, false, 5};  // 24 angles shared out among 5 workers
    Maps a = run_search(p, serial), b = run_search(p, parallel);
    EXPECT_ALL_SAME_BITS(b.S, a.S) << "score map";
    EXPECT_ALL_SAME_BITS(b.P, a.P) << "angle map";
}

TEST(SearchLayout, ExtendedTransformGivesTheDirectCorrelation)
{
    // 67 and 53 are primes: both sides are extended. The template sizes give
    // even and odd margins (nx - tnx, ny - tny) around the paste.
    struct Case {
        int tnx, tny;
    } cases[] = {{15, 12}, {14, 11}};
    for (Case c : cases) {
        SCOPED_TRACE(testing::Message() << "template " << c.tnx << " x " << c.tny);
        Problem p = make_problem(67, 53, c.tnx, c.tny);
        Search_Layout direct{67, 53, false, 1};
        Search_Layout extended = search_layout(67, 53, c.tnx, c.tny);
        ASSERT_TRUE(extended.extended);
        extended.workers = 3;
        Maps a = run_search(p, direct), b = run_search(p, extended);
        float peak = 0.0f;
        for (float v : a.S) peak = std::max(peak, std::fabs(v));
        int angle_differs = 0;
        for (size_t i = 0; i < a.S.size(); ++i) {
            ASSERT_NEAR(a.S[i], b.S[i], 1e-5f * peak) << "pixel " << i;
            if (a.P[i] != b.P[i]) ++angle_differs;
        }
        // Angles can only differ where two angles score equal within rounding.
        EXPECT_LE(angle_differs, static_cast<int>(a.S.size() / 100));
    }
}

// A run's store keeps each template's frame spectra from its first search:
// later searches of other micrographs read them back and must give the maps
// of a search without the store, bit for bit, whether every spectrum, some or
// none fit the budget, with one worker or several, in the direct and the
// extended layout.
TEST(SearchStore, KeptSpectraGiveTheMapsOfTheSearchWithout)
{
    struct Case {
        int nx, ny;
        int workers;
        size_t kept;  // spectra the budget holds (24 angles per template)
    } cases[] = {
        {64, 48, 1, 48},   // both templates whole
        {64, 48, 3, 30},   // the first whole, 6 angles of the second
        {64, 48, 3, 10},   // part of the first only
        {64, 48, 2, 0},    // nothing kept
        {67, 53, 3, 48},   // extended layout
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nx << " x " << c.ny << ", " << c.workers
                                        << " workers, " << c.kept << " spectra kept");
        Search_Layout layout = search_layout(c.nx, c.ny, 14, 11);
        layout.workers = c.workers;
        // The budget that holds exactly c.kept spectra, templates in order.
        const size_t values = size_t(layout.fnx / 2 + 1) * layout.fny;
        const size_t budget = template_spectra_bytes(std::min<size_t>(c.kept, 24), values) +
                              template_spectra_bytes(c.kept - std::min<size_t>(c.kept, 24), values);
        // Two micrographs and two templates: the second template is the first
        // one flipped, so its spectra differ.
        Problem first = make_problem(c.nx, c.ny, 14, 11), second = first;
        second.mic = make_problem(c.nx, c.ny, 14, 11).mic;
        for (float& v : second.mic) v = 0.5f - v;
        Problem flipped = first;
        for (int y = 0; y < 11; ++y)
            for (int x = 0; x < 14; ++x) flipped.tmpl[size_t(y) * 14 + x] = first.tmpl[size_t(10 - y) * 14 + x];

        Search_Store* store = search_store_new(2, budget, 0);
        for (const Problem* mic : {&first, &second, &first}) {
            for (int t = 0; t < 2; ++t) {
                Problem p = *mic;
                p.tmpl = (t == 0 ? first : flipped).tmpl;
                Maps without = run_search(p, layout), with = run_search(p, layout, store, t);
                EXPECT_ALL_SAME_BITS(with.S, without.S) << "score map, template " << t;
                EXPECT_ALL_SAME_BITS(with.P, without.P) << "angle map, template " << t;
            }
        }
        search_store_delete(store);
    }
}
