// Rotational template search, the per-pixel kernels: running maxima over the
// angles, the batch merge that also reads an extended layout's correlation,
// the partial maxima of angles correlated side by side and their combination,
// and the periodic extension of the micrograph.
#include "picker/pellimark50_search.h"

#include <cmath>

#include "platform/launch_shapes.h"

using cvgpu::tile_block;
using cvgpu::tiles_covering;

__global__ void cuda_2d_periodic_extend(float* E, const float* m, int nx, int ny, int fnx, int fny)
{
    CV_FOR_ELEMENTS_2D(x, y, fnx, fny)
    {
        E[static_cast<size_t>(y) * fnx + x] = m[static_cast<size_t>(y % ny) * nx + x % nx];
    }
}

void hcuda_2d_periodic_extend(float* E, const float* m, int nx, int ny, int fnx, int fny)
{
    CV_LAUNCH_ELEMENTS(cuda_2d_periodic_extend, tiles_covering(fnx, fny), tile_block(), E, m, nx, ny,
                       fnx, fny);
    CV_CHECK(cudaDeviceSynchronize());
}

namespace {

// The running maximum at pixel i meets value c of the map of angle a.
__host__ __device__ inline void merge_value(float* S, float* P, int with_angles, size_t i, float c,
                                            float a)
{
    if (S[i] < c) {
        S[i] = c;
        if (with_angles) P[i] = a;
    }
}

// Start of the map row read for pixel row y: row (y + oy) mod ny.
__host__ __device__ inline size_t read_row(int y, int ny, int pitch, int oy)
{
    int v = y + oy;
    if (v >= ny) v -= ny;
    return static_cast<size_t>(v) * static_cast<size_t>(pitch);
}

}  // namespace

// Map by map in their order, so that each pixel meets the same values in the
// same order as after one update per map, and the angle map ends with the
// angle of the last replacement. A pixel's columns read the map at x + ox up
// to column nx - ox, and from there at x + ox - nx (the circular wrap): two
// element statements, each reading one run of its row.
__global__ void cuda_update_ccmax_batch_2d(float* S, float* P, int with_angles,
                                           const float* const* corr, const float* angle,
                                           int count, int nx, int ny, int pitch, int ox, int oy)
{
    for (int k = 0; k < count; ++k) {
        const float* map = corr[k];
        const float a = angle[k];
        CV_FOR_ELEMENTS_2D_COLUMNS(x, y, 0, nx - ox, ny)
        {
            merge_value(S, P, with_angles, static_cast<size_t>(y) * nx + x,
                        map[read_row(y, ny, pitch, oy) + static_cast<size_t>(x + ox)], a);
        }
        CV_FOR_ELEMENTS_2D_COLUMNS(x, y, nx - ox, nx, ny)
        {
            merge_value(S, P, with_angles, static_cast<size_t>(y) * nx + x,
                        map[read_row(y, ny, pitch, oy) + static_cast<size_t>(x + ox - nx)], a);
        }
    }
}

void hcuda_update_ccmax_batch_2d(float* S, float* P, int with_angles, const float* const* corr,
                                 const float* angle, int count, int nx, int ny, int pitch, int ox,
                                 int oy)
{
    CV_LAUNCH_ELEMENTS(cuda_update_ccmax_batch_2d, tiles_covering(nx, ny), tile_block(), S, P,
                       with_angles, corr, angle, count, nx, ny, pitch, ox, oy);
    CV_CHECK(cudaDeviceSynchronize());
}

__global__ void cuda_ccmax_partial_reset_2d(float* S, int* I, int nx, int ny)
{
    CV_FOR_ELEMENTS_2D(x, y, nx, ny)
    {
        S[static_cast<size_t>(y) * nx + x] = -INFINITY;
    }
    CV_FOR_ELEMENTS_2D(x, y, nx, ny)
    {
        I[static_cast<size_t>(y) * nx + x] = -1;
    }
}

void hcuda_ccmax_partial_reset_2d(float* S, int* I, int nx, int ny)
{
    CV_LAUNCH_ELEMENTS(cuda_ccmax_partial_reset_2d, tiles_covering(nx, ny), tile_block(), S, I, nx,
                       ny);
    CV_CHECK(cudaDeviceSynchronize());
}

namespace {

__host__ __device__ inline void partial_value(float* S, int* I, size_t i, float c, int index)
{
    if (S[i] < c) {
        S[i] = c;
        I[i] = index;
    }
}

}  // namespace

// The batch merge's two column runs, for one map into a partial.
__global__ void cuda_ccmax_partial_update_2d(float* S, int* I, const float* corr, int index,
                                             int nx, int ny, int pitch, int ox, int oy)
{
    CV_FOR_ELEMENTS_2D_COLUMNS(x, y, 0, nx - ox, ny)
    {
        partial_value(S, I, static_cast<size_t>(y) * nx + x,
                      corr[read_row(y, ny, pitch, oy) + static_cast<size_t>(x + ox)], index);
    }
    CV_FOR_ELEMENTS_2D_COLUMNS(x, y, nx - ox, nx, ny)
    {
        partial_value(S, I, static_cast<size_t>(y) * nx + x,
                      corr[read_row(y, ny, pitch, oy) + static_cast<size_t>(x + ox - nx)], index);
    }
}

void hcuda_ccmax_partial_update_2d(float* S, int* I, const float* corr, int index, int nx, int ny,
                                   int pitch, int ox, int oy)
{
    CV_LAUNCH_ELEMENTS(cuda_ccmax_partial_update_2d, tiles_covering(nx, ny), tile_block(), S, I,
                       corr, index, nx, ny, pitch, ox, oy);
    CV_CHECK(cudaDeviceSynchronize());
}

__global__ void cuda_ccmax_partials_combine_2d(float* S, float* P, int with_angles,
                                               const float* const* partial_S,
                                               const int* const* partial_I, int count,
                                               const float* angle, int nx, int ny)
{
    CV_FOR_ELEMENTS_2D(x, y, nx, ny)
    {
        const size_t i = static_cast<size_t>(y) * nx + x;
        float best = 0.0f;
        int best_index = -1;
        for (int k = 0; k < count; ++k) {
            const int index = partial_I[k][i];
            const float s = partial_S[k][i];
            // Scores in a partial are never NaN: NaN never replaces.
            if (index >= 0 &&
                (best_index < 0 || best < s || (!(s < best) && index < best_index))) {
                best = s;
                best_index = index;
            }
        }
        if (best_index >= 0) {
            S[i] = best;
            if (with_angles) P[i] = angle[best_index];
        }
    }
}

void hcuda_ccmax_partials_combine_2d(float* S, float* P, int with_angles,
                                     const float* const* partial_S, const int* const* partial_I,
                                     int count, const float* angle, int nx, int ny)
{
    CV_LAUNCH_ELEMENTS(cuda_ccmax_partials_combine_2d, tiles_covering(nx, ny), tile_block(), S, P,
                       with_angles, partial_S, partial_I, count, angle, nx, ny);
    CV_CHECK(cudaDeviceSynchronize());
}

__global__ void cuda_update_ccmax_psi_2d(float* S, const float* C, float* P, float angle, int nx,
                                         int ny)
{
    CV_FOR_ELEMENTS_2D(x, y, nx, ny)
    {
        size_t i = static_cast<size_t>(y) * nx + x;
        if (S[i] < C[i]) {
            S[i] = C[i];
            P[i] = angle;
        }
    }
}

__global__ void cuda_update_ccmax_2d(float* S, const float* C, int nx, int ny)
{
    CV_FOR_ELEMENTS_2D(x, y, nx, ny)
    {
        size_t i = static_cast<size_t>(y) * nx + x;
        if (S[i] < C[i]) S[i] = C[i];
    }
}

void hcuda_update_ccmax_psi_2d(float* S, const float* C, float* P, float angle, int nx, int ny)
{
    CV_LAUNCH_ELEMENTS(cuda_update_ccmax_psi_2d, tiles_covering(nx, ny), tile_block(), S, C, P,
                       angle, nx, ny);
    CV_CHECK(cudaDeviceSynchronize());
}

void hcuda_update_ccmax_2d(float* S, const float* C, int nx, int ny)
{
    CV_LAUNCH_ELEMENTS(cuda_update_ccmax_2d, tiles_covering(nx, ny), tile_block(), S, C, nx, ny);
    CV_CHECK(cudaDeviceSynchronize());
}
