// Mirror padding and its crop, flips, transpose, fills and copies of device images.
#include "gpu/process2d_raw_windows.h"

#include <cstddef>

#include "platform/launch_shapes.h"

namespace {

using cvgpu::tile_block;
using cvgpu::tiles_covering;

}  // namespace

// ---------------------------------------------------------------------------
// Mirror padding

__global__ void cuda_2d_mirror_pad(float* padded, const float* in, int nx, int ny)
{
    CV_FOR_ELEMENTS_2D(x, y, nx, ny)
    {
        int pnx = 2 * nx;
        int xm = pnx - 1 - x;
        int ym = 2 * ny - 1 - y;
        float v = in[y * nx + x];
        padded[y * pnx + x] = v;
        padded[ym * pnx + x] = v;
        padded[y * pnx + xm] = v;
        padded[ym * pnx + xm] = v;
    }
}

void hcuda_2d_mirror_pad(float* padded, const float* in, int nx, int ny)
{
    CV_LAUNCH_ELEMENTS(cuda_2d_mirror_pad, tiles_covering(nx, ny), tile_block(), padded, in, nx, ny);
    CV_CHECK(cudaDeviceSynchronize());
}

float* d_get_2d_mirror_pad(const float* in, int nx, int ny)
{
    float* padded = nullptr;
    CV_CHECK(cudaMalloc(&padded, sizeof(float) * 4 * static_cast<size_t>(nx) * ny));
    hcuda_2d_mirror_pad(padded, in, nx, ny);
    return padded;
}

__global__ void cuda_2d_mirror_pad_inv(float* out, const float* padded, int nx, int ny)
{
    CV_FOR_ELEMENTS_2D(x, y, nx, ny) { out[y * nx + x] = padded[y * 2 * nx + x]; }
}

void hcuda_2d_mirror_pad_inv(float* out, const float* padded, int nx, int ny)
{
    CV_LAUNCH_ELEMENTS(cuda_2d_mirror_pad_inv, tiles_covering(nx, ny), tile_block(), out, padded, nx,
                       ny);
    CV_CHECK(cudaDeviceSynchronize());
}

float* d_get_2d_mirror_pad_inv(const float* padded, int nx, int ny)
{
    float* out = nullptr;
    CV_CHECK(cudaMalloc(&out, sizeof(float) * static_cast<size_t>(nx) * ny));
    hcuda_2d_mirror_pad_inv(out, padded, nx, ny);
    return out;
}

// ---------------------------------------------------------------------------
// Flips and transpose

__global__ void cuda_2d_flipx(float* out, const float* in, int nx, int ny)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= nx || y >= ny) return;
    out[y * nx + x] = in[y * nx + (nx - 1 - x)];
}

__global__ void cuda_2d_flipy(float* out, const float* in, int nx, int ny)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= nx || y >= ny) return;
    out[y * nx + x] = in[(ny - 1 - y) * nx + x];
}

__global__ void cuda_2d_flipxy(float* out, const float* in, int nx, int ny)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= nx || y >= ny) return;
    out[x * ny + y] = in[y * nx + x];
}

void hcuda_2d_flipx(float* out, const float* in, int nx, int ny)
{
    CV_LAUNCH(cuda_2d_flipx, tiles_covering(nx, ny), tile_block(), 0, out, in, nx, ny);
    CV_CHECK(cudaDeviceSynchronize());
}

void hcuda_2d_flipy(float* out, const float* in, int nx, int ny)
{
    CV_LAUNCH(cuda_2d_flipy, tiles_covering(nx, ny), tile_block(), 0, out, in, nx, ny);
    CV_CHECK(cudaDeviceSynchronize());
}

void hcuda_2d_flipxy(float* out, const float* in, int nx, int ny)
{
    CV_LAUNCH(cuda_2d_flipxy, tiles_covering(nx, ny), tile_block(), 0, out, in, nx, ny);
    CV_CHECK(cudaDeviceSynchronize());
}

// ---------------------------------------------------------------------------
// Fills and copies

__global__ void cuda_2d_empty(float* image, int nx, int ny)
{
    CV_FOR_ELEMENTS_2D(x, y, nx, ny) { image[y * nx + x] = 0.0f; }
}

__global__ void cuda_2d_cx_empty(float2* image, int nx, int ny)
{
    CV_FOR_ELEMENTS_2D(x, y, nx, ny) { image[y * nx + x] = make_float2(0.0f, 0.0f); }
}

__global__ void cuda_2d_memset(float* image, float value, int nx, int ny)
{
    CV_FOR_ELEMENTS_2D(x, y, nx, ny) { image[y * nx + x] = value; }
}

__global__ void cuda_2d_memcpy(float* out, const float* in, int nx, int ny)
{
    CV_FOR_ELEMENTS_2D(x, y, nx, ny) { out[y * nx + x] = in[y * nx + x]; }
}

void hcuda_2d_empty(float* image, int nx, int ny)
{
    CV_LAUNCH_ELEMENTS(cuda_2d_empty, tiles_covering(nx, ny), tile_block(), image, nx, ny);
    CV_CHECK(cudaDeviceSynchronize());
}

void hcuda_2d_cx_empty(float2* image, int nx, int ny)
{
    CV_LAUNCH_ELEMENTS(cuda_2d_cx_empty, tiles_covering(nx, ny), tile_block(), image, nx, ny);
    CV_CHECK(cudaDeviceSynchronize());
}

void hcuda_2d_memset(float* image, float value, int nx, int ny)
{
    CV_LAUNCH_ELEMENTS(cuda_2d_memset, tiles_covering(nx, ny), tile_block(), image, value, nx, ny);
    CV_CHECK(cudaDeviceSynchronize());
}

void hcuda_2d_memcpy(float* out, const float* in, int nx, int ny)
{
    CV_LAUNCH_ELEMENTS(cuda_2d_memcpy, tiles_covering(nx, ny), tile_block(), out, in, nx, ny);
    CV_CHECK(cudaDeviceSynchronize());
}
