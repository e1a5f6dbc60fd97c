// Fourier band-pass filters: radial weight kernels on half spectra, the
// mirror-padded and circular filter drivers, host-memory forms and the
// file-to-file tool.
#include "gpu/img_filter_bandpass.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>

#include "files/mrcfile.h"
#include "gpu/complex_arith.h"
#include "gpu/cuda_fft.h"
#include "gpu/cuda_general.h"
#include "gpu/process2d_raw_windows.h"
#include "platform/device_buffer.h"
#include "platform/launch_shapes.h"
#include "platform/report.h"

namespace {

// 16 x 16 threads per block over the (W/2 + 1) x H half spectrum.
inline dim3 spectrum_grid(int W, int H) { return cvgpu::tiles_covering(W / 2 + 1, H); }

// The two radii of a band: coarser resolution -> rmin, finer -> rmax.
__host__ __device__ inline void band_radii(int N, float apix, float a, float b, float& rmin,
                                           float& rmax)
{
    float extent = static_cast<float>(N) * apix;
    float coarse = a > b ? a : b;
    float fine = a > b ? b : a;
    rmin = extent / coarse;
    rmax = extent / fine;
}

__device__ inline void zero_element(float2* F, int i) { F[i] = make_float2(0.0f, 0.0f); }

__device__ inline void scale_element(float2* F, int i, float weight)
{
    F[i] = cx_multi_real(F[i], weight);
}

}  // namespace

// Element (x, y) of the half spectrum of a W x H transform, or nothing when it
// lies outside; declares the element index `i` and its radius `r`.
#define SPECTRUM_ELEMENT(W, H)                                 \
    int x = blockIdx.x * blockDim.x + threadIdx.x;             \
    int y = blockIdx.y * blockDim.y + threadIdx.y;             \
    if (x >= (W) / 2 + 1 || y >= (H)) return;                  \
    int i = y * ((W) / 2 + 1) + x;                             \
    int N = bandpass_reference_size((W), (H));                 \
    float r = bandpass_radius(x, y, (W), (H))

__global__ void cuda_c2d_bandpass_guas(float2* F, int W, int H, float apix, float a, float b)
{
    SPECTRUM_ELEMENT(W, H);
    float rmin, rmax;
    band_radii(N, apix, a, b, rmin, rmax);
    if (r < rmin || r > rmax) {
        zero_element(F, i);
        return;
    }
    float R = static_cast<float>(N / 2 + 1);
    float s1 = rmax / 3.0f;
    float s2 = (R - rmin) / 3.0f;
    float low = expf(-(r * r) / (2.0f * s1 * s1));
    float high = expf(-((R - r) * (R - r)) / (2.0f * s2 * s2));
    scale_element(F, i, low * high);
}

__global__ void cuda_c2d_bandpass_sharp(float2* F, int W, int H, float apix, float a, float b)
{
    SPECTRUM_ELEMENT(W, H);
    float rmin, rmax;
    band_radii(N, apix, a, b, rmin, rmax);
    if (r < rmin || r > rmax) zero_element(F, i);
}

__global__ void cuda_c2d_bandpass_softR(float2* F, int W, int H, float apix, float a, float b,
                                        float w)
{
    SPECTRUM_ELEMENT(W, H);
    float rmin, rmax;
    band_radii(N, apix, a, b, rmin, rmax);
    if (r < rmin || r > rmax + w) {
        zero_element(F, i);
    } else if (r > rmax) {
        float sigma = w / 3.0f;
        float dr = r - rmax;
        scale_element(F, i, expf(-(dr * dr) / (2.0f * sigma * sigma)));
    }
}

__global__ void cuda_c2d_lowpass_sharp(float2* F, int W, int H, float apix, float res)
{
    SPECTRUM_ELEMENT(W, H);
    float rc = static_cast<float>(N) * apix / res;
    if (r > rc) zero_element(F, i);
}

__global__ void cuda_c2d_highpass_sharp(float2* F, int W, int H, float apix, float res)
{
    SPECTRUM_ELEMENT(W, H);
    float rc = static_cast<float>(N) * apix / res;
    if (r < rc) zero_element(F, i);
}

#undef SPECTRUM_ELEMENT

// ---------------------------------------------------------------------------
// Filter drivers.

namespace {

enum class Weight { Gauss, Sharp, SoftR, Lowpass, Highpass };

struct Band {
    Weight weight;
    float apix, a, b, w;  // w: roll-off width (SoftR); a: res (low/high-pass)
};

void apply_weight(float2* F, int W, int H, const Band& band)
{
    dim3 grid = spectrum_grid(W, H);
    dim3 block = cvgpu::tile_block();
    switch (band.weight) {
    case Weight::Gauss:
        CV_LAUNCH(cuda_c2d_bandpass_guas, grid, block, 0, F, W, H, band.apix, band.a, band.b);
        break;
    case Weight::Sharp:
        CV_LAUNCH(cuda_c2d_bandpass_sharp, grid, block, 0, F, W, H, band.apix, band.a, band.b);
        break;
    case Weight::SoftR:
        CV_LAUNCH(cuda_c2d_bandpass_softR, grid, block, 0, F, W, H, band.apix, band.a, band.b,
                  band.w);
        break;
    case Weight::Lowpass:
        CV_LAUNCH(cuda_c2d_lowpass_sharp, grid, block, 0, F, W, H, band.apix, band.a);
        break;
    case Weight::Highpass:
        CV_LAUNCH(cuda_c2d_highpass_sharp, grid, block, 0, F, W, H, band.apix, band.a);
        break;
    }
    CV_CHECK(cudaDeviceSynchronize());
}

size_t half_spectrum_size(int W, int H)
{
    return static_cast<size_t>(W / 2 + 1) * static_cast<size_t>(H);
}

// Circular filter: forward transform of in, weights, inverse into out.
void filter_circular(float* in, float* out, int nx, int ny, const Band& band)
{
    if (nx <= 0 || ny <= 0) return;
    cvgpu::DeviceBuffer<float2> F(half_spectrum_size(nx, ny));
    hcuda_2d_fft_r2c(in, F.get(), nx, ny);
    apply_weight(F.get(), nx, ny, band);
    hcuda_2d_fft_c2r(F.get(), out, nx, ny);
    CV_CHECK(cudaDeviceSynchronize());
}

// Host image through the in-place device filter.
void filter_host_inplace(float* d, int nx, int ny, void (*device_filter)(float*, float*, int, int,
                                                                         const Band&),
                         const Band& band)
{
    if (nx <= 0 || ny <= 0) return;
    size_t n = static_cast<size_t>(nx) * static_cast<size_t>(ny);
    cvgpu::DeviceBuffer<float> dd(n);
    memcpy_H2D(dd.get(), d, n * sizeof(float));
    device_filter(dd.get(), dd.get(), nx, ny, band);
    memcpy_D2H(d, dd.get(), n * sizeof(float));
}

// Mirror-padded Gaussian: pad to 2nx x 2ny, filter circularly, crop. The
// input is read completely by the padding before out is written.
void filter_mirror_padded(float* in, float* out, int nx, int ny, const Band& band)
{
    if (nx <= 0 || ny <= 0) return;
    int W = 2 * nx, H = 2 * ny;
    cvgpu::DeviceBuffer<float> P(static_cast<size_t>(W) * static_cast<size_t>(H));
    cvgpu::DeviceBuffer<float2> F(half_spectrum_size(W, H));
    hcuda_2d_mirror_pad(P.get(), in, nx, ny);
    hcuda_2d_fft_r2c(P.get(), F.get(), W, H);
    apply_weight(F.get(), W, H, band);
    hcuda_2d_fft_c2r(F.get(), P.get(), W, H);
    hcuda_2d_mirror_pad_inv(out, P.get(), nx, ny);
}

}  // namespace

// The padded frame and its spectrum, and one plan at a time.
size_t hcuda_bandpass_mpad_device_bytes(int nx, int ny)
{
    if (nx <= 0 || ny <= 0) return 0;
    const int W = 2 * nx, H = 2 * ny;
    return cvgpu::device_buffer_bytes<float>(static_cast<size_t>(W) * static_cast<size_t>(H)) +
           cvgpu::device_buffer_bytes<float2>(half_spectrum_size(W, H)) +
           std::max(fft_plan_device_bytes(W, H, CUFFT_R2C), fft_plan_device_bytes(W, H, CUFFT_C2R));
}

namespace {

Band gauss_band(float apix, float a, float b) { return Band{Weight::Gauss, apix, a, b, 0.0f}; }
Band sharp_band(float apix, float a, float b) { return Band{Weight::Sharp, apix, a, b, 0.0f}; }

}  // namespace

void hcuda_2d_bandpass_guas_mpad(float* in, float* out, int nx, int ny, float apix, float a,
                                 float b)
{
    filter_mirror_padded(in, out, nx, ny, gauss_band(apix, a, b));
}

void hcuda_2d_bandpass_guas_mpad_inplace(float* d, int nx, int ny, float apix, float a, float b)
{
    filter_mirror_padded(d, d, nx, ny, gauss_band(apix, a, b));
}

void gpu_2d_bandpass_guas_mpad(float* out, const float* in, int nx, int ny, float apix, float a,
                               float b)
{
    if (nx <= 0 || ny <= 0) return;
    size_t n = static_cast<size_t>(nx) * static_cast<size_t>(ny);
    cvgpu::DeviceBuffer<float> dd(n);
    memcpy_H2D(dd.get(), in, n * sizeof(float));
    filter_mirror_padded(dd.get(), dd.get(), nx, ny, gauss_band(apix, a, b));
    memcpy_D2H(out, dd.get(), n * sizeof(float));
}

void gpu_2d_bandpass_guas_mpad_inplace(float* d, int nx, int ny, float apix, float a, float b)
{
    filter_host_inplace(d, nx, ny, filter_mirror_padded, gauss_band(apix, a, b));
}

void hcuda_2d_bandpass_guas(float* in, float* out, int nx, int ny, float apix, float a, float b)
{
    filter_circular(in, out, nx, ny, gauss_band(apix, a, b));
}

void hcuda_2d_bandpass_guas_inplace(float* d, int nx, int ny, float apix, float a, float b)
{
    filter_circular(d, d, nx, ny, gauss_band(apix, a, b));
}

void gpu_2d_bandpass_guas_inplace(float* d, int nx, int ny, float apix, float a, float b)
{
    filter_host_inplace(d, nx, ny, filter_circular, gauss_band(apix, a, b));
}

void hcuda_2d_bandpass_sharp(float* in, float* out, int nx, int ny, float apix, float a, float b)
{
    filter_circular(in, out, nx, ny, sharp_band(apix, a, b));
}

void hcuda_2d_bandpass_sharp_inplace(float* d, int nx, int ny, float apix, float a, float b)
{
    filter_circular(d, d, nx, ny, sharp_band(apix, a, b));
}

void gpu_2d_bandpass_sharp_inplace(float* d, int nx, int ny, float apix, float a, float b)
{
    filter_host_inplace(d, nx, ny, filter_circular, sharp_band(apix, a, b));
}

void hcuda_2d_bandpass_softR(float* in, float* out, int nx, int ny, float apix, float a, float b,
                             float w)
{
    filter_circular(in, out, nx, ny, Band{Weight::SoftR, apix, a, b, w});
}

void hcuda_2d_bandpass_softR_inplace(float* d, int nx, int ny, float apix, float a, float b,
                                     float w)
{
    filter_circular(d, d, nx, ny, Band{Weight::SoftR, apix, a, b, w});
}

void gpu_2d_bandpass_softR_inplace(float* d, int nx, int ny, float apix, float a, float b,
                                   float w)
{
    if (1.0f > w)
        filter_host_inplace(d, nx, ny, filter_circular, sharp_band(apix, a, b));
    else
        filter_host_inplace(d, nx, ny, filter_circular, Band{Weight::SoftR, apix, a, b, w});
}

void hcuda_2d_lowpass_sharp(float* in, float* out, int nx, int ny, float apix, float res)
{
    filter_circular(in, out, nx, ny, Band{Weight::Lowpass, apix, res, 0.0f, 0.0f});
}

void hcuda_c2d_highpass_sharp(float* in, float* out, int nx, int ny, float apix, float res)
{
    filter_circular(in, out, nx, ny, Band{Weight::Highpass, apix, res, 0.0f, 0.0f});
}

// ---------------------------------------------------------------------------

int mrcf_2d_bandpass(const char* input, const char* output, float apix, float a, float b,
                     float w, int mode)
{
    float* data = get_mrcf_data_all(input);
    MRC_HEAD* head = get_mrcf_head(input);
    if (head->nx != head->ny)
        CV_FATAL("mrcf_2d_bandpass", "Can not do band-pass on rectangle data. Must be square.");
    int n = head->nx;
    switch (mode) {
    case 1: gpu_2d_bandpass_guas_inplace(data, n, n, apix, a, b); break;
    case 2: gpu_2d_bandpass_softR_inplace(data, n, n, apix, a, b, w); break;
    case 3: gpu_2d_bandpass_sharp_inplace(data, n, n, apix, a, b); break;
    case 4: gpu_2d_bandpass_guas_mpad_inplace(data, n, n, apix, a, b); break;
    default: break;
    }
    // The data are floats whatever the input's pixel mode was; the header
    // keeps the input's pixel size and describes the filtered pixels.
    mrc_set_head_mode(head, MRC_MODE_FLOAT);
    mrc_set_head_image_stack_like(head, head, 1.0f);
    mrcf_write_head_data(output, head, data);
    free(data);
    mrc_delete_head(head);
    return 0;
}
