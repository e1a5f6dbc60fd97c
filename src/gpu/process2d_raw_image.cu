// Device image object and radial profile.
#include "gpu/process2d_raw_image.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "files/mrcfile.h"
#include "gpu/cuda_general.h"
#include "gpu/process2d_raw_resample.h"
#include "platform/device_buffer.h"
#include "platform/report.h"

namespace {

size_t pixel_count(int nx, int ny) { return (size_t)nx * (size_t)ny; }

float* device_floats(size_t n)
{
    float* p = nullptr;
    CV_CHECK(cudaMalloc(&p, n * sizeof(float)));
    return p;
}

}  // namespace

// The pointer and size start cleared so that free_data on a fresh object
// releases nothing.
D_Image2D::D_Image2D() : has_data(false), data(nullptr), nx(0), ny(0) {}

D_Image2D::D_Image2D(float* d, int nx_, int ny_) : has_data(true), data(d), nx(nx_), ny(ny_) {}

int D_Image2D::set_data_d(float* d, int nx_, int ny_)
{
    data = d;
    nx = nx_;
    ny = ny_;
    has_data = true;
    return 0;
}

int D_Image2D::set_data(const float* host, int nx_, int ny_)
{
    size_t n = pixel_count(nx_, ny_);
    if (!has_data) data = device_floats(n);
    memcpy_H2D(data, host, n * sizeof(float));
    nx = nx_;
    ny = ny_;
    has_data = true;
    return 0;
}

int D_Image2D::malloc_data()
{
    data = device_floats(pixel_count(nx, ny));
    has_data = true;
    return 0;
}

int D_Image2D::malloc_data(int nx_, int ny_)
{
    nx = nx_;
    ny = ny_;
    return malloc_data();
}

int D_Image2D::free_data()
{
    if (has_data) CV_CHECK(cudaFree(data));
    data = nullptr;
    has_data = false;
    return 0;
}

int D_Image2D::write_image(const char* path)
{
    mrcf_write_xyz_ddata(path, data, nx, ny, 1, 1.0f);
    return 0;
}

int D_Image2D::rotate(float angle)
{
    size_t n = pixel_count(nx, ny);
    cvgpu::DeviceBuffer<float> tmp(n);
    hcuda_2d_rotate(data, tmp.get(), nx, ny, angle);
    memcpy_D2D(data, tmp.get(), n * sizeof(float));
    return 0;
}

int D_Image2D::rotate(float* d_out, float angle)
{
    hcuda_2d_rotate(data, d_out, nx, ny, angle);
    return 0;
}

int D_Image2D::rotate(D_Image2D& out, float angle)
{
    hcuda_2d_rotate(data, out.data, nx, ny, angle);
    return 0;
}

int rotational_average_2d_half(const float* in, float* profile, int nx, int ny)
{
    float* weight = (float*)malloc(nx > 0 ? (size_t)nx * sizeof(float) : 1);
    if (!weight) CV_FATAL("rotational_average_2d_half", "host memory allocation failed");
    for (int i = 0; i < nx; i++) {
        weight[i] = 0.0f;
        profile[i] = 0.0f;
    }
    int cy = ny / 2;
    for (int y = 0; y < ny; y++) {
        for (int x = 0; x < nx; x++) {
            int64_t dy = y - cy;
            int64_t d2 = (int64_t)x * x + dy * dy;
            float r = (float)sqrt((double)d2);
            int i = (int)r;
            if (i >= nx) continue;
            float f = r - (float)i;
            float v = in[(size_t)y * nx + x];
            weight[i] += 1.0f - f;
            profile[i] += v * (1.0f - f);
            if (i + 1 < nx) {
                weight[i + 1] += f;
                profile[i + 1] += v * f;
            }
        }
    }
    for (int i = 0; i < nx; i++) profile[i] /= weight[i];
    free(weight);
    return 0;
}
