// Soft and hard disc masks.
#include "gpu/img_filter_disc.h"

#include <cmath>

#include "gpu/cuda_general.h"
#include "platform/device_buffer.h"
#include "platform/launch_shapes.h"

__global__ void cuda_2d_generate_rmask_soft(float* mask, int nx, int ny, float R, float w)
{
    CV_FOR_ELEMENTS_2D(x, y, nx, ny)
    {
        float cx = (nx - 1) * 0.5f;
        float cy = (ny - 1) * 0.5f;
        float dx = x - cx;
        float dy = y - cy;
        float d2 = fmaf(dx, dx, dy * dy);
        float outer = R + w;
        float value;
        if (d2 > outer * outer) {
            value = 0.0f;
        } else if (d2 > R * R) {
            // Gaussian edge with sigma = w/3: exp(-(d - R)^2 / (2 sigma^2)).
            float sigma = w / 3.0f;
            float t = sqrtf(d2) - R;
            value = expf((t * t) / (sigma * (-2.0f * sigma)));
        } else {
            value = 1.0f;
        }
        mask[y * nx + x] = value;
    }
}

void hcuda_2d_generate_rmask_soft(float* mask, int nx, int ny, float R, float w)
{
    CV_LAUNCH_ELEMENTS(cuda_2d_generate_rmask_soft, cvgpu::tiles_covering(nx, ny),
                       cvgpu::tile_block(), mask, nx, ny, R, w);
    CV_CHECK(cudaDeviceSynchronize());
}

void gpu_2d_generate_rmask_soft(float* mask, int nx, int ny, float R, float w)
{
    size_t n = static_cast<size_t>(nx) * ny;
    cvgpu::DeviceBuffer<float> d_mask(n);
    hcuda_2d_generate_rmask_soft(d_mask.get(), nx, ny, R, w);
    memcpy_D2H(mask, d_mask.get(), n * sizeof(float));
}

void cpu_2d_generate_rmask_soft(float* mask, int nx, int ny, float R, float w)
{
    float cx = (nx - 1) * 0.5f;
    float cy = (ny - 1) * 0.5f;
    float outer = R + w;
    for (int y = 0; y < ny; ++y) {
        float dy = y - cy;
        for (int x = 0; x < nx; ++x) {
            float dx = x - cx;
            float d2 = dx * dx + dy * dy;
            float value;
            if (d2 > outer * outer) {
                value = 0.0f;
            } else if (d2 > R * R) {
                // exp(-4.5 (d - R)^2 / w^2), the same edge with sigma = w/3.
                float t = sqrtf(d2) - R;
                value = expf(((-4.5f * t) * t) / (w * w));
            } else {
                value = 1.0f;
            }
            mask[static_cast<size_t>(y) * nx + x] = value;
        }
    }
}

__global__ void cuda_2d_generate_rmask(float* mask, int nx, int ny, float R)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= nx || y >= ny) return;
    float dx = x - (nx - 1) * 0.5f;
    float dy = y - (ny - 1) * 0.5f;
    float d2 = fmaf(dx, dx, dy * dy);
    mask[y * nx + x] = d2 > R * R ? 0.0f : 1.0f;
}

__global__ void cuda_2d_rmask(const float* /*in*/, float* /*out*/, int /*nx*/, int /*ny*/,
                              float /*R*/)
{
}

__global__ void cuda_2d_rmask_inplace(float* /*image*/, int /*nx*/, int /*ny*/, float /*R*/) {}

__global__ void cuda_2d_sub_rmask(const float* /*in*/, float* /*out*/, int /*nx*/, int /*ny*/,
                                  float /*R*/, float /*w*/)
{
}

__global__ void cuda_2d_sub_rmask_inplace(float* /*image*/, int /*nx*/, int /*ny*/, float /*R*/,
                                          float /*w*/)
{
}
