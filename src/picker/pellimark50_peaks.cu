// Grid peak search: per cell the best pixel of a score map, then a filter by
// cutoff, exclusion list and stronger adjacent candidates.
#include "picker/pellimark50_peaks.h"

#include "gpu/cuda_general.h"
#include "platform/device_buffer.h"
#include "platform/launch_shapes.h"

namespace {

// One thread per cell in 16 x 16 blocks.
using cvgpu::tile_block;
inline dim3 grid_blocks(int gnx, int gny) { return cvgpu::tiles_covering(gnx, gny); }

// Keep-or-clear decision of one cell from the search result.
__device__ inline unsigned filtered_entry(const unsigned* found, const float* value, float cutoff,
                                          int nx, int gnx, int gny, int g, int cx, int cy,
                                          const unsigned* exclusion, unsigned n_exclusion)
{
    int k = cy * gnx + cx;
    unsigned e = found[k];
    float v = value[k];
    if (v < cutoff) return 0u;
    if (e == 0u) return 0u;
    for (unsigned j = 0; j < n_exclusion; ++j) {
        unsigned x = exclusion[j];
        if (x != 0u && pick_grid_near(e, x, nx, g)) return 0u;
    }
    // Neighbours leaving the grid are replaced by the cell's own coordinate.
    int below = cy + 1 < gny ? cy + 1 : cy;
    int above = cy - 1 >= 0 ? cy - 1 : cy;
    int left = cx - 1 >= 0 ? cx - 1 : cx;
    int right = cx + 1 < gnx ? cx + 1 : cx;
    const int ncx[8] = {cx, cx, left, right, left, right, left, right};
    const int ncy[8] = {below, above, cy, cy, below, below, above, above};
    for (int j = 0; j < 8; ++j) {
        int n = ncy[j] * gnx + ncx[j];
        unsigned en = found[n];
        if (en != 0u && pick_grid_near(e, en, nx, g) && v < value[n]) return 0u;
    }
    return e;
}

// The filter decision of this thread's cell, written to index.
__device__ inline void filter_thread_cell(unsigned* index, const unsigned* found,
                                          const float* value, float cutoff, int nx, int ny,
                                          int gnx, int gny, int g, const unsigned* exclusion,
                                          unsigned n_exclusion)
{
    Pick_Cell c;
    if (pick_grid_thread_cell(nx, ny, gnx, gny, g, c))
        index[c.cy * gnx + c.cx] = filtered_entry(found, value, cutoff, nx, gnx, gny, g, c.cx,
                                                  c.cy, exclusion, n_exclusion);
}

// Best pixel of cell c: starting from the cell's first pixel with entry 0,
// each pixel in row order that is strictly greater takes its place. Returns
// whether any pixel did.
__device__ inline bool cell_maximum(const float* S, int nx, const Pick_Cell& c, unsigned& best_i,
                                    float& best)
{
    best_i = 0u;
    best = S[c.y0 * nx + c.x0];
    bool chosen = false;
    for (int y = c.y0; y < c.y1; ++y)
        for (int x = c.x0; x < c.x1; ++x) {
            unsigned i = static_cast<unsigned>(y) * static_cast<unsigned>(nx) +
                         static_cast<unsigned>(x);
            if (best < S[i]) {
                best = S[i];
                best_i = i;
                chosen = true;
            }
        }
    return chosen;
}

}  // namespace

__global__ void cuda_find_ccmax_psi_grids(const float* S, const float* P, unsigned* index,
                                          float* value, float* angle, int nx, int ny, int gnx,
                                          int gny, int g)
{
    Pick_Cell c;
    if (!pick_grid_thread_cell(nx, ny, gnx, gny, g, c)) return;
    unsigned best_i;
    float best;
    bool chosen = cell_maximum(S, nx, c, best_i, best);
    int k = c.cy * gnx + c.cx;
    index[k] = best_i;
    value[k] = best;
    // The angle of the last pixel that took the best place.
    if (chosen) angle[k] = P[best_i];
}

__global__ void cuda_find_ccmax_grids(const float* S, unsigned* index, float* value, int nx,
                                      int ny, int gnx, int gny, int g)
{
    Pick_Cell c;
    if (!pick_grid_thread_cell(nx, ny, gnx, gny, g, c)) return;
    unsigned best_i;
    float best;
    cell_maximum(S, nx, c, best_i, best);
    index[c.cy * gnx + c.cx] = best_i;
    value[c.cy * gnx + c.cx] = best;
}

__global__ void cuda_find_update_ccmax_grids(const float* S, unsigned* index, float* value,
                                             int nx, int ny, int gnx, int gny, int g)
{
    Pick_Cell c;
    if (!pick_grid_thread_cell(nx, ny, gnx, gny, g, c)) return;
    unsigned best_i;
    float best;
    cell_maximum(S, nx, c, best_i, best);
    int k = c.cy * gnx + c.cx;
    if (value[k] < best) {
        value[k] = best;
        index[k] = best_i;
    }
}

__global__ void cuda_filter_ccmax_psi_grids_exclusive(unsigned* index, const unsigned* found,
                                                      const float* value, const float* angle,
                                                      float cutoff, int nx, int ny, int gnx,
                                                      int gny, int g, const unsigned* exclusion,
                                                      unsigned n_exclusion)
{
    (void)angle;
    filter_thread_cell(index, found, value, cutoff, nx, ny, gnx, gny, g, exclusion, n_exclusion);
}

__global__ void cuda_filter_ccmax_grids(unsigned* index, const unsigned* found,
                                        const float* value, float cutoff, int nx, int ny, int gnx,
                                        int gny, int g)
{
    filter_thread_cell(index, found, value, cutoff, nx, ny, gnx, gny, g, nullptr, 0u);
}

__global__ void cuda_filter_ccmax_psi_grids(unsigned* index, const unsigned* found,
                                            const float* value, const float* angle, float cutoff,
                                            int nx, int ny, int gnx, int gny, int g)
{
    (void)angle;
    filter_thread_cell(index, found, value, cutoff, nx, ny, gnx, gny, g, nullptr, 0u);
}

__global__ void update_index_value_grids(unsigned* index, float* value, const unsigned* index2,
                                         const float* value2, float cutoff, int nx, int ny,
                                         int gnx, int gny, int g)
{
    (void)index;
    (void)value;
    (void)index2;
    (void)value2;
    (void)cutoff;
    (void)nx;
    (void)ny;
    (void)gnx;
    (void)gny;
    (void)g;
}

// ---------------------------------------------------------------------------

void hcuda_find_ccmax_grids(const float* S, unsigned* index, float* value, int nx, int ny,
                            int gnx, int gny, int g)
{
    CV_LAUNCH(cuda_find_ccmax_grids, grid_blocks(gnx, gny), tile_block(), 0, S, index, value, nx,
              ny, gnx, gny, g);
    CV_CHECK(cudaDeviceSynchronize());
}

void hcuda_find_update_ccmax_grids(const float* S, unsigned* index, float* value, int nx, int ny,
                                   int gnx, int gny, int g)
{
    CV_LAUNCH(cuda_find_update_ccmax_grids, grid_blocks(gnx, gny), tile_block(), 0, S, index,
              value, nx, ny, gnx, gny, g);
    CV_CHECK(cudaDeviceSynchronize());
}

void hcuda_filter_ccmax_grids(const float* S, unsigned* index, const float* value, float cutoff,
                              int nx, int ny, int gnx, int gny, int g)
{
    (void)S;
    size_t cells = static_cast<size_t>(gnx) * static_cast<size_t>(gny);
    if (cells == 0) return;
    // The filter reads a copy of the index grid while it clears entries.
    cvgpu::DeviceBuffer<unsigned> found(cells);
    memcpy_D2D(found.get(), index, cells * sizeof(unsigned));
    CV_LAUNCH(cuda_filter_ccmax_grids, grid_blocks(gnx, gny), tile_block(), 0, index,
              static_cast<const unsigned*>(found.get()), value, cutoff, nx, ny, gnx, gny, g);
    CV_CHECK(cudaDeviceSynchronize());
}

void hcuda_find_filter_ccmax_grids(const float* S, unsigned* index, float* value, float cutoff,
                                   int nx, int ny, int gnx, int gny, int g)
{
    hcuda_find_ccmax_grids(S, index, value, nx, ny, gnx, gny, g);
    hcuda_filter_ccmax_grids(S, index, value, cutoff, nx, ny, gnx, gny, g);
}

void hcuda_find_update_filter_ccmax_grids(const float* S, unsigned* index, float* value,
                                          float cutoff, int nx, int ny, int gnx, int gny, int g)
{
    hcuda_find_update_ccmax_grids(S, index, value, nx, ny, gnx, gny, g);
    hcuda_filter_ccmax_grids(S, index, value, cutoff, nx, ny, gnx, gny, g);
}

void hcuda_find_filter_ccmax_psi_grids(const float* S, const float* P, unsigned* index,
                                       float* value, float* angle, float cutoff, int nx, int ny,
                                       int gnx, int gny, int g)
{
    CV_LAUNCH(cuda_find_ccmax_psi_grids, grid_blocks(gnx, gny), tile_block(), 0, S, P, index, value,
              angle, nx, ny, gnx, gny, g);
    CV_CHECK(cudaDeviceSynchronize());
    hcuda_filter_ccmax_grids(S, index, value, cutoff, nx, ny, gnx, gny, g);
}

namespace {

// Search and filter into device grids, then copy the three grids to the host.
void find_filter_to_host(const float* S, const float* P, unsigned* index, float* value,
                         float* angle, float cutoff, int nx, int ny, int g,
                         const unsigned* exclusion, unsigned n_exclusion)
{
    int gnx = (nx + g - 1) / g;
    int gny = (ny + g - 1) / g;
    size_t cells = static_cast<size_t>(gnx) * static_cast<size_t>(gny);
    if (cells == 0) return;
    cvgpu::DeviceBuffer<unsigned> d_found(cells);
    cvgpu::DeviceBuffer<unsigned> d_index(cells);
    cvgpu::DeviceBuffer<float> d_value(cells);
    cvgpu::DeviceBuffer<float> d_angle(cells);
    // Cells without an entry never have their angle set; keep them defined.
    hcuda_memset_float(d_angle.get(), 0.0f, cells);

    CV_LAUNCH(cuda_find_ccmax_psi_grids, grid_blocks(gnx, gny), tile_block(), 0, S, P,
              d_found.get(), d_value.get(), d_angle.get(), nx, ny, gnx, gny, g);
    CV_CHECK(cudaDeviceSynchronize());
    CV_LAUNCH(cuda_filter_ccmax_psi_grids_exclusive, grid_blocks(gnx, gny), tile_block(), 0,
              d_index.get(), static_cast<const unsigned*>(d_found.get()),
              static_cast<const float*>(d_value.get()), static_cast<const float*>(d_angle.get()),
              cutoff, nx, ny, gnx, gny, g, exclusion, n_exclusion);
    CV_CHECK(cudaDeviceSynchronize());

    memcpy_D2H(index, d_index.get(), cells * sizeof(unsigned));
    memcpy_D2H(value, d_value.get(), cells * sizeof(float));
    memcpy_D2H(angle, d_angle.get(), cells * sizeof(float));
}

}  // namespace

// Four grids of one 32-bit value per cell.
size_t gpu_find_filter_device_bytes(int nx, int ny, int g)
{
    return 4 * cvgpu::device_buffer_bytes<float>(pick_grid_cells(make_pick_grid(nx, ny, g)));
}

void gpu_find_filter_ccmax_psi_grids_exclusive(const float* S, const float* P, unsigned* index,
                                               float* value, float* angle, float cutoff, int nx,
                                               int ny, int g, const unsigned* exclusion,
                                               unsigned n_exclusion)
{
    find_filter_to_host(S, P, index, value, angle, cutoff, nx, ny, g, exclusion, n_exclusion);
}

void gpu_find_filter_ccmax_psi_grids(const float* S, const float* P, unsigned* index,
                                     float* value, float* angle, float cutoff, int nx, int ny,
                                     int g)
{
    find_filter_to_host(S, P, index, value, angle, cutoff, nx, ny, g, nullptr, 0u);
}
