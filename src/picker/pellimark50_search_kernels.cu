// Rotational template search, the per-pixel kernels: running maxima over the
// angles, the batch merge that also reads an extended layout's correlation,
// and the periodic extension of the micrograph.
#include "picker/pellimark50_search.h"

#include "platform/launch_shapes.h"

using cvgpu::tile_block;
using cvgpu::tiles_covering;

__global__ void cuda_2d_periodic_extend(float* E, const float* m, int nx, int ny, int fnx, int fny)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x < fnx && y < fny)
        E[static_cast<size_t>(y) * fnx + x] = m[static_cast<size_t>(y % ny) * nx + x % nx];
}

void hcuda_2d_periodic_extend(float* E, const float* m, int nx, int ny, int fnx, int fny)
{
    CV_LAUNCH(cuda_2d_periodic_extend, tiles_covering(fnx, fny), tile_block(), 0, E, m, nx, ny, fnx,
              fny);
    CV_CHECK(cudaDeviceSynchronize());
}

__global__ void cuda_update_ccmax_batch_2d(float* S, float* P, int with_angles,
                                           const float* const* corr, const float* angle,
                                           int count, int nx, int ny, int pitch, int ox, int oy)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x < nx && y < ny) {
        unsigned i = static_cast<unsigned>(y) * static_cast<unsigned>(nx) +
                     static_cast<unsigned>(x);
        int u = x + ox;
        if (u >= nx) u -= nx;
        int v = y + oy;
        if (v >= ny) v -= ny;
        size_t j = static_cast<size_t>(v) * static_cast<size_t>(pitch) + static_cast<size_t>(u);
        // The angle map takes the angle of the last replacement, as after
        // one update per map.
        float best = S[i];
        int replaced_by = -1;
        for (int k = 0; k < count; ++k) {
            float c = corr[k][j];
            if (best < c) {
                best = c;
                replaced_by = k;
            }
        }
        S[i] = best;
        if (with_angles && replaced_by >= 0) P[i] = angle[replaced_by];
    }
}

void hcuda_update_ccmax_batch_2d(float* S, float* P, int with_angles, const float* const* corr,
                                 const float* angle, int count, int nx, int ny, int pitch, int ox,
                                 int oy)
{
    CV_LAUNCH(cuda_update_ccmax_batch_2d, tiles_covering(nx, ny), tile_block(), 0, S, P,
              with_angles, corr, angle, count, nx, ny, pitch, ox, oy);
    CV_CHECK(cudaDeviceSynchronize());
}

__global__ void cuda_update_ccmax_psi_2d(float* S, const float* C, float* P, float angle, int nx,
                                         int ny)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x < nx && y < ny) {
        unsigned i = static_cast<unsigned>(y) * static_cast<unsigned>(nx) +
                     static_cast<unsigned>(x);
        if (S[i] < C[i]) {
            S[i] = C[i];
            P[i] = angle;
        }
    }
}

__global__ void cuda_update_ccmax_2d(float* S, const float* C, int nx, int ny)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x < nx && y < ny) {
        unsigned i = static_cast<unsigned>(y) * static_cast<unsigned>(nx) +
                     static_cast<unsigned>(x);
        if (S[i] < C[i]) S[i] = C[i];
    }
}

void hcuda_update_ccmax_psi_2d(float* S, const float* C, float* P, float angle, int nx, int ny)
{
    CV_LAUNCH(cuda_update_ccmax_psi_2d, tiles_covering(nx, ny), tile_block(), 0, S, C, P, angle, nx,
              ny);
    CV_CHECK(cudaDeviceSynchronize());
}

void hcuda_update_ccmax_2d(float* S, const float* C, int nx, int ny)
{
    CV_LAUNCH(cuda_update_ccmax_2d, tiles_covering(nx, ny), tile_block(), 0, S, C, nx, ny);
    CV_CHECK(cudaDeviceSynchronize());
}
