// Grid peak search: cell search, cutoff, exclusion list and neighbour
// suppression on small score maps.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "picker/pellimark50_peaks.h"
#include "platform/gpu.h"
#include "test_support.h"

namespace {

struct Grids {
    std::vector<unsigned> index;
    std::vector<float> value;
    std::vector<float> angle;
};

// A score map of nx x ny zeros with an angle map holding each pixel's index.
struct Maps {
    int nx, ny;
    std::vector<float> score, angle;
    Maps(int w, int h) : nx(w), ny(h), score(size_t(w) * h, 0.0f), angle(size_t(w) * h)
    {
        for (size_t i = 0; i < angle.size(); ++i) angle[i] = float(i);
    }
    float& at(int x, int y) { return score[size_t(y) * nx + x]; }
    unsigned idx(int x, int y) const { return unsigned(y * nx + x); }
};

Grids search(const Maps& m, int g, float cutoff, const std::vector<unsigned>& exclusion = {})
{
    Pick_Grid grid = make_pick_grid(m.nx, m.ny, g);
    size_t cells = pick_grid_cells(grid);
    Grids out{std::vector<unsigned>(cells, 77u), std::vector<float>(cells),
              std::vector<float>(cells)};
    float* S = device_copy(m.score);
    float* P = device_copy(m.angle);
    unsigned* ex = exclusion.empty() ? nullptr : device_copy(exclusion);
    gpu_find_filter_ccmax_psi_grids_exclusive(S, P, out.index.data(), out.value.data(),
                                              out.angle.data(), cutoff, m.nx, m.ny, g, ex,
                                              unsigned(exclusion.size()));
    EXPECT_GPU_OK(cudaFree(S));
    EXPECT_GPU_OK(cudaFree(P));
    EXPECT_GPU_OK(cudaFree(ex));  // null when there is no exclusion list
    return out;
}

TEST(PickGrid, SizesAndNarrowLastColumn)
{
    Pick_Grid grid = make_pick_grid(1024, 1024, 42);
    EXPECT_EQ(grid.grid_nx, 25);
    EXPECT_EQ(grid.grid_ny, 25);
    int x0, x1, y0, y1;
    pick_grid_cell_range(24, 24, 1024, 1000, 42, x0, x1, y0, y1);
    EXPECT_EQ(x0, 1008);
    EXPECT_EQ(x1, 1024);
    EXPECT_EQ(y0, 1008);
    EXPECT_EQ(y1, 1000);  // an empty row range is fine: y0 >= y1
}

TEST(PickGrid, DistanceTestAtTheCellDiagonal)
{
    // g = 5: 2 g^2 = 50. 7^2 + 1^2 = 50 is not near; 7^2 + 0 = 49 is.
    EXPECT_FALSE(pick_grid_near(0u, 1u * 100 + 7, 100, 5));
    EXPECT_TRUE(pick_grid_near(0u, 7u, 100, 5));
    EXPECT_TRUE(pick_grid_near(7u, 0u, 100, 5));
    // Beyond 32 bits: the cell side of a huge distance makes every pair near,
    // and a squared distance past 2^31 on a wide image is still far.
    EXPECT_TRUE(pick_grid_near(0u, 999u * 1000 + 999, 1000, 1 << 30));
    EXPECT_FALSE(pick_grid_near(0u, 50000u, 60000, 30000));
    EXPECT_TRUE(pick_grid_near(0u, 40000u, 60000, 30000));
}

// Cell search cases on one 4 x 4 cell (g = 4, a single cell; its neighbours
// are itself, so only the cell search and the cutoff act).
TEST(CellSearch, TableOfCells)
{
    struct Case {
        const char* name;
        std::vector<float> cell;  // 16 values, row by row
        unsigned index;           // expected entry
        float value;              // expected value entry (NaN: expect NaN)
    };
    std::vector<float> base(16, 0.1f);
    std::vector<Case> cases;
    {
        auto c = base;
        c[0] = 9.0f;  // the best of all on the first pixel
        cases.push_back({"max on first pixel", c, 0u, 9.0f});
    }
    cases.push_back({"constant", base, 0u, 0.1f});
    {
        auto c = base;
        c[6] = 0.5f;
        c[9] = 0.5f;  // equal later maximum: the first in raster order wins
        cases.push_back({"first of equal maxima", c, 6u, 0.5f});
    }
    {
        auto c = base;
        c[0] = kNaN;  // NaN first pixel: nothing beats it by an ordered test
        c[5] = 3.0f;
        cases.push_back({"NaN first pixel", c, 0u, kNaN});
    }
    {
        auto c = base;
        c[3] = kNaN;
        c[7] = 0.4f;
        cases.push_back({"NaN inside never chosen", c, 7u, 0.4f});
    }
    {
        auto c = base;
        c[2] = 0.7f;  // the first row is scanned too
        cases.push_back({"max in the first row", c, 2u, 0.7f});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Maps m(4, 4);
        m.score = c.cell;
        Grids r = search(m, 4, -100.0f);
        ASSERT_EQ(r.index.size(), 1u);
        EXPECT_EQ(r.index[0], c.index);
        if (std::isnan(c.value))
            EXPECT_TRUE(std::isnan(r.value[0]));
        else
            EXPECT_EQ(r.value[0], c.value);
        if (c.index != 0u) {
            EXPECT_EQ(r.angle[0], float(c.index));
        }
    }
}

TEST(CellSearch, NarrowLastColumnAndRowStartAtCellOrigin)
{
    // 10 x 6, g = 4: columns [0,4) [4,8) [8,10), rows [0,4) [4,6).
    Maps m(10, 6);
    m.at(8, 0) = -1.0f;  // first pixel of the narrow cell
    m.at(9, 3) = 2.0f;
    m.at(1, 5) = 1.5f;   // in the narrow last row
    Grids r = search(m, 4, 0.0f);
    ASSERT_EQ(r.index.size(), 6u);
    EXPECT_EQ(r.index[2], m.idx(9, 3));
    EXPECT_EQ(r.value[2], 2.0f);
    EXPECT_EQ(r.index[3], m.idx(1, 5));
    EXPECT_EQ(r.value[3], 1.5f);
}

TEST(Filter, CutoffEquality)
{
    for (float cutoff : {0.5f, std::nextafter(0.5f, 1.0f)}) {
        Maps m(4, 4);
        m.at(2, 2) = 0.5f;
        Grids r = search(m, 4, cutoff);
        EXPECT_EQ(r.index[0], cutoff == 0.5f ? m.idx(2, 2) : 0u) << cutoff;
    }
}

// Two candidates in horizontally adjacent cells (g = 5, cells [0,5) and
// [5,10)); the left one at (1, 2), the right one placed at a squared
// distance d2 from it.
TEST(Filter, AdjacentCellsAtTheDiagonal)
{
    struct Case {
        int rx, ry;  // right candidate
        float left, right;
        bool left_stays, right_stays;
    };
    // 2 g^2 = 50: (1,2)-(8,3): 49 + 1 = 50 is not near; (1,2)-(8,2): 49 is.
    const Case cases[] = {
        {8, 2, 0.6f, 0.8f, false, true},  // d2 = 49 = 2g^2 - 1: weaker dropped
        {8, 2, 0.8f, 0.6f, true, false},
        {8, 3, 0.6f, 0.8f, true, true},   // d2 = 50 = 2g^2: both stay
        {8, 2, 0.7f, 0.7f, true, true},   // equal scores: both stay
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rx << "," << c.ry << " " << c.left << " " << c.right);
        Maps m(10, 5);
        m.at(1, 2) = c.left;
        m.at(c.rx, c.ry) = c.right;
        Grids r = search(m, 5, 0.1f);
        EXPECT_EQ(r.index[0] != 0u, c.left_stays);
        EXPECT_EQ(r.index[1] != 0u, c.right_stays);
    }
}

// A candidate beside a stronger one in each of its eight neighbour cells in
// turn (3 x 3 cells of 5): the centre is cleared and the neighbour stays.
TEST(Filter, StrongerCandidateInAnyOfTheEightNeighbourCellsClears)
{
    struct Direction {
        const char* what;
        int dx, dy;
    };
    const Direction directions[] = {{"next row", 0, 1},        {"previous row", 0, -1},
                                    {"left", -1, 0},           {"right", 1, 0},
                                    {"next row left", -1, 1},  {"next row right", 1, 1},
                                    {"previous row left", -1, -1}, {"previous row right", 1, -1}};
    for (const Direction& d : directions) {
        SCOPED_TRACE(d.what);
        Maps m(15, 15);
        m.at(7, 7) = 0.5f;  // cell 4, the centre
        const int sx = 7 + 4 * d.dx, sy = 7 + 4 * d.dy;  // squared distance 16 or 32 < 50
        m.at(sx, sy) = 0.6f;
        const int neighbour = (1 + d.dy) * 3 + (1 + d.dx);
        Grids r = search(m, 5, 0.1f);
        EXPECT_EQ(r.index[4], 0u) << "the weaker centre candidate stays";
        EXPECT_EQ(r.index[neighbour], m.idx(sx, sy)) << "the stronger neighbour is cleared";
    }
}

TEST(Filter, NeighbourCellWithoutEntryClearsNothing)
{
    // Cell 0's best score is on its first pixel (0,0): no entry, value 0.9.
    // The candidate of cell 1 lies within the radius of (0,0) and stays.
    Maps m(10, 5);
    m.at(0, 0) = 0.9f;
    m.at(6, 1) = 0.5f;  // (6,1)-(0,0): 37 < 50
    Grids r = search(m, 5, 0.1f);
    EXPECT_EQ(r.index[0], 0u);
    EXPECT_EQ(r.value[0], 0.9f);
    EXPECT_EQ(r.index[1], m.idx(6, 1));
}

TEST(Filter, CellsTwoApartAreNeverCompared)
{
    // g = 4, cells [0,4) [4,8) [8,12): candidates at x = 3 and x = 8 are 5
    // apart (near), but their cells are not adjacent; the middle cell is empty.
    Maps m(12, 4);
    m.at(3, 1) = 0.3f;
    m.at(8, 1) = 0.9f;
    Grids r = search(m, 4, 0.1f);
    EXPECT_EQ(r.index[0], m.idx(3, 1));
    EXPECT_EQ(r.index[2], m.idx(8, 1));
}

TEST(Filter, DecidesFromTheSearchResultNotFromClearedCells)
{
    // A (cell 0) > B (cell 1) > C (cell 2), A near B and B near C. B is
    // cleared by A and still clears C; only A survives.
    Maps m(12, 4);
    m.at(3, 1) = 0.9f;
    m.at(5, 1) = 0.8f;
    m.at(8, 1) = 0.7f;
    Grids r = search(m, 4, 0.1f);
    EXPECT_EQ(r.index[0], m.idx(3, 1));
    EXPECT_EQ(r.index[1], 0u);
    EXPECT_EQ(r.index[2], 0u);
    // The value grid is left as the search made it.
    EXPECT_EQ(r.value[1], 0.8f);
    EXPECT_EQ(r.value[2], 0.7f);
}

TEST(Filter, ExclusionList)
{
    Maps m(8, 8);
    m.at(2, 2) = 0.9f;  // cell 0 of a 2 x 2 grid (g = 4)
    m.at(6, 6) = 0.9f;  // cell 3
    // Zeros only: nothing excluded.
    Grids r = search(m, 4, 0.1f, {0u, 0u, 0u, 0u});
    EXPECT_EQ(r.index[0], m.idx(2, 2));
    EXPECT_EQ(r.index[3], m.idx(6, 6));
    // A list entry near one candidate removes it whatever the scores, in any
    // place of the list.
    for (size_t at : {size_t(1), size_t(3)}) {
        std::vector<unsigned> list(4, 0u);
        list[at] = m.idx(7, 7);
        r = search(m, 4, 0.1f, list);
        EXPECT_EQ(r.index[0], m.idx(2, 2)) << "entry " << at;  // (2,2)-(7,7): 50 >= 32
        EXPECT_EQ(r.index[3], 0u) << "entry " << at;           // (6,6)-(7,7): 2
    }
}

TEST(Filter, SingleCellGridSuppressesNothing)
{
    Maps m(6, 6);
    m.at(3, 3) = 0.4f;
    Grids r = search(m, 6, 0.1f);
    ASSERT_EQ(r.index.size(), 1u);
    EXPECT_EQ(r.index[0], m.idx(3, 3));
    EXPECT_EQ(r.angle[0], float(m.idx(3, 3)));
}

TEST(Launchers, FindUpdateMergesOnlyStrictlyBetterCells)
{
    Maps m(8, 4);  // two cells of 4 x 4
    m.at(1, 1) = 0.5f;
    m.at(6, 2) = 0.3f;
    float* S = device_copy(m.score);
    unsigned* index = device_copy(std::vector<unsigned>{11u, 99u});
    float* value = device_copy(std::vector<float>{0.4f, 0.3f});
    hcuda_find_update_ccmax_grids(S, index, value, 8, 4, 2, 1, 4);
    std::vector<unsigned> hi(2);
    std::vector<float> hv(2);
    EXPECT_GPU_OK(cudaMemcpy(hi.data(), index, 8, cudaMemcpyDeviceToHost));
    EXPECT_GPU_OK(cudaMemcpy(hv.data(), value, 8, cudaMemcpyDeviceToHost));
    EXPECT_EQ(hi[0], m.idx(1, 1));  // 0.5 > 0.4 replaces
    EXPECT_EQ(hv[0], 0.5f);
    EXPECT_EQ(hi[1], 99u);  // 0.3 is not above 0.3
    EXPECT_EQ(hv[1], 0.3f);

    // Search and filter without angles: the weaker neighbour goes.
    m.at(5, 1) = 0.45f;  // near (1,1)? (1,1)-(5,1): 16 < 32
    EXPECT_GPU_OK(cudaMemcpy(S, m.score.data(), m.score.size() * 4, cudaMemcpyHostToDevice));
    hcuda_find_filter_ccmax_grids(S, index, value, 0.1f, 8, 4, 2, 1, 4);
    EXPECT_GPU_OK(cudaMemcpy(hi.data(), index, 8, cudaMemcpyDeviceToHost));
    EXPECT_EQ(hi[0], m.idx(1, 1));
    EXPECT_EQ(hi[1], 0u);
    EXPECT_GPU_OK(cudaFree(S));
    EXPECT_GPU_OK(cudaFree(index));
    EXPECT_GPU_OK(cudaFree(value));
}

// The launchers on device grids decide from the search result as the
// picker's search does: A > B > C in a row, A near B, B near C: B, though
// cleared by A, still clears C.
TEST(Launchers, FiltersDecideFromTheSearchResult)
{
    Maps m(12, 4);
    m.at(3, 1) = 0.9f;
    m.at(5, 1) = 0.8f;
    m.at(8, 1) = 0.7f;
    struct Form {
        const char* what;
        std::function<void(const float*, const float*, unsigned*, float*, float*)> run;
    };
    const Form forms[] = {
        {"hcuda_find_filter_ccmax_grids",
         [](const float* S, const float*, unsigned* i, float* v, float*) {
             hcuda_find_filter_ccmax_grids(S, i, v, 0.1f, 12, 4, 3, 1, 4);
         }},
        {"hcuda_find_update_filter_ccmax_grids",
         [](const float* S, const float*, unsigned* i, float* v, float*) {
             hcuda_find_update_filter_ccmax_grids(S, i, v, 0.1f, 12, 4, 3, 1, 4);
         }},
        {"hcuda_find_filter_ccmax_psi_grids",
         [](const float* S, const float* P, unsigned* i, float* v, float* a) {
             hcuda_find_filter_ccmax_psi_grids(S, P, i, v, a, 0.1f, 12, 4, 3, 1, 4);
         }},
    };
    for (const Form& f : forms) {
        SCOPED_TRACE(f.what);
        float* S = device_copy(m.score);
        float* P = device_copy(m.angle);
        unsigned* index = device_copy(std::vector<unsigned>(3, 0u));
        float* value = device_copy(std::vector<float>(3, -1.0f));
        float* angle = device_copy(std::vector<float>(3, 0.0f));
        f.run(S, P, index, value, angle);
        EXPECT_EQ(host_copy(index, 3), (std::vector<unsigned>{m.idx(3, 1), 0u, 0u}));
        for (void* d : {(void*)S, (void*)P, (void*)index, (void*)value, (void*)angle})
            EXPECT_GPU_OK(cudaFree(d));
    }
}

}  // namespace
