// The pick grid and the grid peak search.
//
// The shrunk micrograph (nx x ny) is tiled into square cells of side g
// (grid_step). Cells are numbered row by row; cell (cx, cy) has number
// cy * grid_nx + cx and covers x0 <= x < x1, y0 <= y < y1 with x0 = cx * g,
// x1 = min(x0 + g, nx), and likewise in y. Per cell an unsigned pixel index
// y * nx + x marks the cell's chosen pixel; 0 means "no entry" (pixel 0 is
// the first pixel of cell 0, which a cell search never chooses).
//
// Ice detection, mask building, the peak search and the pick writer all use
// the one grid_step of the run.
#pragma once

#include <cstddef>

#include "platform/gpu.h"

// The run's pick grid: cell side and the number of cell columns and rows.
struct Pick_Grid {
    int grid_step;  // g, shrunk pixels, >= 1
    int grid_nx;    // (nx + g - 1) / g
    int grid_ny;    // (ny + g - 1) / g
};

// Grid of an nx x ny shrunk micrograph with cell side g (g >= 1).
inline Pick_Grid make_pick_grid(int nx, int ny, int g)
{
    Pick_Grid grid;
    grid.grid_step = g;
    grid.grid_nx = (nx + g - 1) / g;
    grid.grid_ny = (ny + g - 1) / g;
    return grid;
}

inline size_t pick_grid_cells(const Pick_Grid& grid)
{
    return static_cast<size_t>(grid.grid_nx) * static_cast<size_t>(grid.grid_ny);
}

// Pixel range of cell (cx, cy): x0 <= x < x1, y0 <= y < y1.
__host__ __device__ inline void pick_grid_cell_range(int cx, int cy, int nx, int ny, int g,
                                                     int& x0, int& x1, int& y0, int& y1)
{
    x0 = cx * g;
    y0 = cy * g;
    x1 = x0 + g < nx ? x0 + g : nx;
    y1 = y0 + g < ny ? y0 + g : ny;
}

// A launch thread's cell and the cell's pixel range.
struct Pick_Cell {
    int cx, cy;          // cell column and row
    int x0, x1, y0, y1;  // pixels x0 <= x < x1, y0 <= y < y1
};

// The cell of this thread of a 2D launch (one thread per cell, x over cell
// columns) on a gnx x gny grid of cells of side g over nx x ny; false for the
// threads past the grid.
__device__ inline bool pick_grid_thread_cell(int nx, int ny, int gnx, int gny, int g, Pick_Cell& c)
{
    c.cx = blockIdx.x * blockDim.x + threadIdx.x;
    c.cy = blockIdx.y * blockDim.y + threadIdx.y;
    if (c.cx >= gnx || c.cy >= gny) return false;
    pick_grid_cell_range(c.cx, c.cy, nx, ny, g, c.x0, c.x1, c.y0, c.y1);
    return true;
}

// Two pixel indices of an image nx wide are near when their squared distance
// is below 2 g^2, the squared cell diagonal. Integer arithmetic in 64 bits:
// the same as in 32 bits wherever those do not overflow, and exact for the
// cell sides of very large distances and for wide images.
__host__ __device__ inline bool pick_grid_near(unsigned a, unsigned b, int nx, int g)
{
    unsigned w = static_cast<unsigned>(nx);
    long long dx = static_cast<long long>(a % w) - static_cast<long long>(b % w);
    long long dy = static_cast<long long>(a / w) - static_cast<long long>(b / w);
    long long gg = g;
    return dx * dx + dy * dy < 2 * gg * gg;
}

// ---------------------------------------------------------------------------
// Kernels: one thread per cell, blocks of 16 x 16 cells.

// Cell search: the first pixel in raster order whose score is strictly above
// the running best, which starts at the cell's first pixel with index 0.
// Writes index, value and (for the psi form) the angle at the chosen pixel.
__global__ void cuda_find_ccmax_psi_grids(const float* S, const float* P, unsigned* index,
                                          float* value, float* angle, int nx, int ny, int gnx,
                                          int gny, int g);
__global__ void cuda_find_ccmax_grids(const float* S, unsigned* index, float* value, int nx,
                                      int ny, int gnx, int gny, int g);
// Cell search into a local best that replaces the stored cell value only when
// strictly greater (merging a further map into a running grid).
__global__ void cuda_find_update_ccmax_grids(const float* S, unsigned* index, float* value,
                                             int nx, int ny, int gnx, int gny, int g);

// Filters. Each cell decides from the search result `found` (which no thread
// writes) and writes only its own element of `index`: the index becomes 0
// when the value is below the cutoff, when an exclusion entry is near, or
// when an adjacent cell's entry is near and strictly better.
__global__ void cuda_filter_ccmax_psi_grids_exclusive(unsigned* index, const unsigned* found,
                                                      const float* value, const float* angle,
                                                      float cutoff, int nx, int ny, int gnx,
                                                      int gny, int g, const unsigned* exclusion,
                                                      unsigned n_exclusion);
__global__ void cuda_filter_ccmax_grids(unsigned* index, const unsigned* found,
                                        const float* value, float cutoff, int nx, int ny, int gnx,
                                        int gny, int g);
__global__ void cuda_filter_ccmax_psi_grids(unsigned* index, const unsigned* found,
                                            const float* value, const float* angle, float cutoff,
                                            int nx, int ny, int gnx, int gny, int g);
// Kept for its argument list; it changes nothing.
__global__ void update_index_value_grids(unsigned* index, float* value, const unsigned* index2,
                                         const float* value2, float cutoff, int nx, int ny,
                                         int gnx, int gny, int g);

// ---------------------------------------------------------------------------
// Launchers on device grids (gnx * gny elements); each waits for the device.

void hcuda_find_ccmax_grids(const float* S, unsigned* index, float* value, int nx, int ny,
                            int gnx, int gny, int g);
void hcuda_find_update_ccmax_grids(const float* S, unsigned* index, float* value, int nx, int ny,
                                   int gnx, int gny, int g);
// S is not used.
void hcuda_filter_ccmax_grids(const float* S, unsigned* index, const float* value, float cutoff,
                              int nx, int ny, int gnx, int gny, int g);
void hcuda_find_filter_ccmax_grids(const float* S, unsigned* index, float* value, float cutoff,
                                   int nx, int ny, int gnx, int gny, int g);
void hcuda_find_update_filter_ccmax_grids(const float* S, unsigned* index, float* value,
                                          float cutoff, int nx, int ny, int gnx, int gny, int g);
void hcuda_find_filter_ccmax_psi_grids(const float* S, const float* P, unsigned* index,
                                       float* value, float* angle, float cutoff, int nx, int ny,
                                       int gnx, int gny, int g);

// The picker's peak search: S and P are device maps (nx x ny); index, value
// and angle are host arrays of grid_nx * grid_ny cells, all overwritten;
// exclusion is a device list of pixel indices (0 = none) of n_exclusion
// entries (the outlier grid of ice detection).
void gpu_find_filter_ccmax_psi_grids_exclusive(const float* S, const float* P, unsigned* index,
                                               float* value, float* angle, float cutoff, int nx,
                                               int ny, int g, const unsigned* exclusion,
                                               unsigned n_exclusion);
// Device memory that search holds on an nx x ny map with cell side g.
size_t gpu_find_filter_device_bytes(int nx, int ny, int g);
// The same without an exclusion list.
void gpu_find_filter_ccmax_psi_grids(const float* S, const float* P, unsigned* index,
                                     float* value, float* angle, float cutoff, int nx, int ny,
                                     int g);
