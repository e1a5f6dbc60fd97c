// Rotation, scaling and block-mean shrinking of 2D float images.
#include "gpu/process2d_raw_resample.h"

#include <cmath>
#include <cstddef>

#include "gpu/cuda_general.h"
#include "gpu/process2d_raw_bilinear.h"
#include "platform/device_buffer.h"
#include "platform/launch_shapes.h"
#include "platform/report.h"

namespace {

using cvgpu::tile_block;
using cvgpu::tiles_covering;

const float kDegToRad = 0.017453292f;

void check_scale_factor(const char* func, int nx, int ny, float s)
{
    if (!std::isfinite(s) || !(s > 0.0f))
        CV_FATAL(func, "scale factor must be a finite number above 0");
    // The scaled size must be representable as an int.
    const float limit = 2147483520.0f;  // largest float below 2^31
    if (static_cast<float>(nx) * s > limit || static_cast<float>(ny) * s > limit)
        CV_FATAL(func, "scale factor gives an image size beyond the int range");
}

void check_shrink_factor(const char* func, int s)
{
    if (s < 1) CV_FATAL(func, "shrink factor must be at least 1");
}

// Block mean of output pixel (X, Y); the same addition order on host and device.
__host__ __device__ inline float block_sum(const float* in, int nx, int X, int Y, int s)
{
    float sum = 0.0f;
    for (int j = Y * s; j < Y * s + s; ++j)
        for (int i = X * s; i < X * s + s; ++i) sum += in[j * nx + i];
    return sum;
}

}  // namespace

__host__ __device__ float hd_bilinear_iterpolation(float p00, float p10, float p01, float p11,
                                                   float fx, float fy)
{
    // Device code fuses each multiply-add; host code of either build does not.
    if (cvgpu::compiling_device_code()) return bilinear_fused(p00, p10, p01, p11, fx, fy);
    float a = p00 + fx * (p10 - p00);
    float b = a + fy * (p01 - p00);
    return b + fy * (fx * ((p00 + p11) - p10 - p01));
}

// ---------------------------------------------------------------------------
// Rotation

__global__ void cuda_2d_rotate(const float* in, float* out, int nx, int ny, float angle)
{
    float a = angle * kDegToRad;
    float C = cosf(a);
    float S = sinf(a);
    float cx = (nx - 1) * 0.5f;
    float cy = (ny - 1) * 0.5f;
    CV_FOR_ELEMENTS_2D(x, y, nx, ny)
    {
        float dx = x - cx;
        float dy = y - cy;
        // Pull through [[C, S], [-S, C]]: content turns by +angle.
        float sx = cx + fmaf(dx, C, dy * S);
        float sy = cy + (dy * C - dx * S);
        out[y * nx + x] = bilinear_sample_2d(in, nx, ny, sx, sy);
    }
}

void hcuda_2d_rotate(const float* in, float* out, int nx, int ny, float angle)
{
    CV_LAUNCH_ELEMENTS(cuda_2d_rotate, tiles_covering(nx, ny), tile_block(), in, out, nx, ny, angle);
    CV_CHECK(cudaDeviceSynchronize());
}

// ---------------------------------------------------------------------------
// Scaling

int scaled_size(int n, float s) { return static_cast<int>(static_cast<float>(n) * s); }

__global__ void cuda_2d_scale(float* out, const float* in, int nx, int ny, float s)
{
    int NX = static_cast<int>(static_cast<float>(nx) * s);
    int NY = static_cast<int>(static_cast<float>(ny) * s);
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= NX || y >= NY) return;
    float r = 1.0f / s;
    // The output centre maps onto the input centre.
    float sx = fmaf(r, x - (NX - 1) * 0.5f, (nx - 1) * 0.5f);
    float sy = fmaf(r, y - (NY - 1) * 0.5f, (ny - 1) * 0.5f);
    out[y * NX + x] = bilinear_sample_2d(in, nx, ny, sx, sy);
}

void hcuda_2d_scale(float* out, const float* in, int nx, int ny, float s)
{
    check_scale_factor("hcuda_2d_scale", nx, ny, s);
    CV_LAUNCH(cuda_2d_scale, tiles_covering(scaled_size(nx, s), scaled_size(ny, s)), tile_block(),
              0, out, in, nx, ny, s);
    CV_CHECK(cudaDeviceSynchronize());
}

void gpu_2d_scale(float* out, const float* in, int nx, int ny, float s)
{
    check_scale_factor("gpu_2d_scale", nx, ny, s);
    gpu_2ds_scale(out, in, nx, ny, 1, s);
}

void hcuda_2ds_scale(float* out, const float* in, int nx, int ny, int nz, float s)
{
    check_scale_factor("hcuda_2ds_scale", nx, ny, s);
    size_t in_size = static_cast<size_t>(nx) * ny;
    size_t out_size = static_cast<size_t>(scaled_size(nx, s)) * scaled_size(ny, s);
    for (int k = 0; k < nz; ++k) hcuda_2d_scale(out + k * out_size, in + k * in_size, nx, ny, s);
}

size_t gpu_2ds_scale_device_bytes(int nx, int ny, float s)
{
    const size_t in_size = static_cast<size_t>(nx) * ny;
    const size_t out_size = static_cast<size_t>(scaled_size(nx, s)) * scaled_size(ny, s);
    return cvgpu::device_buffer_bytes<float>(in_size) + cvgpu::device_buffer_bytes<float>(out_size);
}

void gpu_2ds_scale(float* out, const float* in, int nx, int ny, int nz, float s)
{
    check_scale_factor("gpu_2ds_scale", nx, ny, s);
    size_t in_size = static_cast<size_t>(nx) * ny;
    size_t out_size = static_cast<size_t>(scaled_size(nx, s)) * scaled_size(ny, s);
    cvgpu::DeviceBuffer<float> d_in(in_size);
    cvgpu::DeviceBuffer<float> d_out(out_size);
    for (int k = 0; k < nz; ++k) {
        memcpy_H2D(d_in.get(), in + k * in_size, sizeof(float) * in_size);
        hcuda_2d_scale(d_out.get(), d_in.get(), nx, ny, s);
        memcpy_D2H(out + k * out_size, d_out.get(), sizeof(float) * out_size);
    }
}

// ---------------------------------------------------------------------------
// Block-mean shrinking

__global__ void cuda_2d_meanshrink(const float* in, float* out, int nx, int ny, int s)
{
    int NX = nx / s;
    int NY = ny / s;
    int X = blockIdx.x * blockDim.x + threadIdx.x;
    int Y = blockIdx.y * blockDim.y + threadIdx.y;
    if (X >= NX || Y >= NY) return;
    out[Y * NX + X] = block_sum(in, nx, X, Y, s) / static_cast<float>(s * s);
}

void hcuda_2d_meanshrink(const float* in, float* out, int nx, int ny, int s)
{
    check_shrink_factor("hcuda_2d_meanshrink", s);
    CV_LAUNCH(cuda_2d_meanshrink, tiles_covering(nx / s, ny / s), tile_block(), 0, in, out, nx, ny,
              s);
    CV_CHECK(cudaDeviceSynchronize());
}

namespace {

void host_meanshrink_rows(float* out, const float* in, int nx, int NX, int Y, int s, float divisor)
{
    for (int X = 0; X < NX; ++X)
        out[static_cast<size_t>(Y) * NX + X] = block_sum(in, nx, X, Y, s) / divisor;
}

// Output rows are independent and run side by side where the build can
// (each pixel's sum keeps its order, so the result is the same).
void host_meanshrink(float* out, const float* in, int nx, int ny, int s, float divisor)
{
    int NX = nx / s;
    int NY = ny / s;
    cvgpu::parallel_for(static_cast<size_t>(NY > 0 ? NY : 0), [&](size_t Y) {
        host_meanshrink_rows(out, in, nx, NX, static_cast<int>(Y), s, divisor);
    });
}

}  // namespace

void cpu_2d_meanshrink(float* out, const float* in, int nx, int ny, int s)
{
    check_shrink_factor("cpu_2d_meanshrink", s);
    host_meanshrink(out, in, nx, ny, s, static_cast<float>(s * s));
}

void cpu_2ds_meanshrink(float* out, const float* in, int nx, int ny, int nz, int s)
{
    check_shrink_factor("cpu_2ds_meanshrink", s);
    size_t in_size = static_cast<size_t>(nx) * ny;
    size_t out_size = static_cast<size_t>(nx / s) * (ny / s);
    for (int k = 0; k < nz; ++k)
        host_meanshrink(out + k * out_size, in + k * in_size, nx, ny, s, static_cast<float>(s * s));
}

void cpu_2d_meanshrink_invert(float* out, const float* in, int nx, int ny, int s)
{
    check_shrink_factor("cpu_2d_meanshrink_invert", s);
    host_meanshrink(out, in, nx, ny, s, static_cast<float>(-(s * s)));
}
