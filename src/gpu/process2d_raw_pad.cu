// Mirror padding and its crop, flips, transpose, fills and copies of device images.
#include "gpu/process2d_raw_windows.h"

#include <cstddef>

namespace {

inline dim3 grid_over(int nx, int ny) { return dim3((nx + 15) / 16, (ny + 15) / 16); }

}  // namespace

// ---------------------------------------------------------------------------
// Mirror padding

__global__ void cuda_2d_mirror_pad(float* padded, const float* in, int nx, int ny)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= nx || y >= ny) return;
    int pnx = 2 * nx;
    int xm = pnx - 1 - x;
    int ym = 2 * ny - 1 - y;
    float v = in[y * nx + x];
    padded[y * pnx + x] = v;
    padded[ym * pnx + x] = v;
    padded[y * pnx + xm] = v;
    padded[ym * pnx + xm] = v;
}

void hcuda_2d_mirror_pad(float* padded, const float* in, int nx, int ny)
{
    CV_LAUNCH(cuda_2d_mirror_pad, grid_over(nx, ny), dim3(16, 16), 0, padded, in, nx, ny);
    cudaDeviceSynchronize();
}

float* d_get_2d_mirror_pad(const float* in, int nx, int ny)
{
    float* padded = nullptr;
    cudaMalloc(&padded, sizeof(float) * 4 * static_cast<size_t>(nx) * ny);
    hcuda_2d_mirror_pad(padded, in, nx, ny);
    return padded;
}

__global__ void cuda_2d_mirror_pad_inv(float* out, const float* padded, int nx, int ny)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= nx || y >= ny) return;
    out[y * nx + x] = padded[y * 2 * nx + x];
}

void hcuda_2d_mirror_pad_inv(float* out, const float* padded, int nx, int ny)
{
    CV_LAUNCH(cuda_2d_mirror_pad_inv, grid_over(nx, ny), dim3(16, 16), 0, out, padded, nx, ny);
    cudaDeviceSynchronize();
}

float* d_get_2d_mirror_pad_inv(const float* padded, int nx, int ny)
{
    float* out = nullptr;
    cudaMalloc(&out, sizeof(float) * static_cast<size_t>(nx) * ny);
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
    CV_LAUNCH(cuda_2d_flipx, grid_over(nx, ny), dim3(16, 16), 0, out, in, nx, ny);
    cudaDeviceSynchronize();
}

void hcuda_2d_flipy(float* out, const float* in, int nx, int ny)
{
    CV_LAUNCH(cuda_2d_flipy, grid_over(nx, ny), dim3(16, 16), 0, out, in, nx, ny);
    cudaDeviceSynchronize();
}

void hcuda_2d_flipxy(float* out, const float* in, int nx, int ny)
{
    CV_LAUNCH(cuda_2d_flipxy, grid_over(nx, ny), dim3(16, 16), 0, out, in, nx, ny);
    cudaDeviceSynchronize();
}

// ---------------------------------------------------------------------------
// Fills and copies

__global__ void cuda_2d_empty(float* image, int nx, int ny)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x < nx && y < ny) image[y * nx + x] = 0.0f;
}

__global__ void cuda_2d_cx_empty(float2* image, int nx, int ny)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x < nx && y < ny) image[y * nx + x] = make_float2(0.0f, 0.0f);
}

__global__ void cuda_2d_memset(float* image, float value, int nx, int ny)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x < nx && y < ny) image[y * nx + x] = value;
}

__global__ void cuda_2d_memcpy(float* out, const float* in, int nx, int ny)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x < nx && y < ny) out[y * nx + x] = in[y * nx + x];
}

void hcuda_2d_empty(float* image, int nx, int ny)
{
    CV_LAUNCH(cuda_2d_empty, grid_over(nx, ny), dim3(16, 16), 0, image, nx, ny);
    cudaDeviceSynchronize();
}

void hcuda_2d_cx_empty(float2* image, int nx, int ny)
{
    CV_LAUNCH(cuda_2d_cx_empty, grid_over(nx, ny), dim3(16, 16), 0, image, nx, ny);
    cudaDeviceSynchronize();
}

void hcuda_2d_memset(float* image, float value, int nx, int ny)
{
    CV_LAUNCH(cuda_2d_memset, grid_over(nx, ny), dim3(16, 16), 0, image, value, nx, ny);
    cudaDeviceSynchronize();
}

void hcuda_2d_memcpy(float* out, const float* in, int nx, int ny)
{
    CV_LAUNCH(cuda_2d_memcpy, grid_over(nx, ny), dim3(16, 16), 0, out, in, nx, ny);
    cudaDeviceSynchronize();
}
