// Fourier band-pass filters of float images: a smooth Gaussian band-pass
// (with or without mirror padding), a sharp band-pass, a band-pass with a
// sharp lower edge and a Gaussian roll-off above the upper edge, sharp
// low-pass and high-pass filters, and a file-to-file band-pass tool.
//
// Every filter works on the whole nx x ny image. The transform is W x H
// (the image, or its 2nx x 2ny mirror padding) and N = max(W, H). A half-
// spectrum element (x, y) has the frequency radius
// r = sqrt((x * N/W)^2 + (ky * N/H)^2), ky the signed row frequency of row y
// (fft_signed_row_frequency: y when 2y < H, else y - H, so odd H is right):
// the radius that the same physical frequency has in an N x N transform, so
// a rectangular image is filtered as a square one of the same pixel size and
// the larger side; for W = H, r = sqrtf((float)(x^2 + ky^2)) exactly.
// From the pixel size apix (Å) and two resolutions a and b (Å, either order):
// rmin = N*apix / max(a, b), rmax = N*apix / min(a, b); frequencies with
// r < rmin or r > rmax are removed (strict: r equal to a radius survives).
//
// Both transforms are unnormalised: the output is the filtered image times
// W*H (nx*ny unpadded, 4*nx*ny mirror-padded), host forms included.
// Device forms take the input first; out may equal in.
#pragma once

#include "gpu/cuda_fft.h"
#include "platform/gpu.h"

// Reference size of a W x H transform: its larger side.
__host__ __device__ inline int bandpass_reference_size(int W, int H) { return W > H ? W : H; }

// Frequency radius of half-spectrum element (x, y) of a W x H transform, in
// units of the reference size.
__host__ __device__ inline float bandpass_radius(int x, int y, int W, int H)
{
    int ky = fft_signed_row_frequency(y, H);
    if (W == H) return sqrtf(static_cast<float>(x * x + ky * ky));
    float N = static_cast<float>(bandpass_reference_size(W, H));
    float fx = static_cast<float>(x) * (N / static_cast<float>(W));
    float fy = static_cast<float>(ky) * (N / static_cast<float>(H));
    return sqrtf(fx * fx + fy * fy);
}

// Radial weights on the (W/2 + 1) x H half spectrum F, in place; 16 x 16
// threads per block over the half spectrum.
// Gaussian: exp(-r^2 / (2 s1^2)) * exp(-(R - r)^2 / (2 s2^2)) between the radii,
// s1 = rmax/3, s2 = (R - rmin)/3, R = N/2 + 1.
__global__ void cuda_c2d_bandpass_guas(float2* F, int W, int H, float apix, float a, float b);
__global__ void cuda_c2d_bandpass_sharp(float2* F, int W, int H, float apix, float a, float b);
// Unchanged from rmin to rmax, exp(-(r - rmax)^2 / (2 (w/3)^2)) up to rmax + w
// (w in spectrum pixels), zero beyond.
__global__ void cuda_c2d_bandpass_softR(float2* F, int W, int H, float apix, float a, float b,
                                        float w);
// rc = N*apix / res; low-pass zeroes r > rc, high-pass zeroes r < rc.
__global__ void cuda_c2d_lowpass_sharp(float2* F, int W, int H, float apix, float res);
__global__ void cuda_c2d_highpass_sharp(float2* F, int W, int H, float apix, float res);

// Mirror-padded Gaussian band-pass (the picker's filter): the image is padded
// to 2nx x 2ny by mirroring, so no edge leaks into the opposite one.
void hcuda_2d_bandpass_guas_mpad(float* in, float* out, int nx, int ny, float apix, float a,
                                 float b);
void hcuda_2d_bandpass_guas_mpad_inplace(float* d, int nx, int ny, float apix, float a, float b);
// Device memory the mirror-padded filters of an nx x ny image hold at most.
size_t hcuda_bandpass_mpad_device_bytes(int nx, int ny);
// Host memory; output first.
void gpu_2d_bandpass_guas_mpad(float* out, const float* in, int nx, int ny, float apix, float a,
                               float b);
void gpu_2d_bandpass_guas_mpad_inplace(float* d, int nx, int ny, float apix, float a, float b);

// Unpadded (circular) filters.
void hcuda_2d_bandpass_guas(float* in, float* out, int nx, int ny, float apix, float a, float b);
void hcuda_2d_bandpass_guas_inplace(float* d, int nx, int ny, float apix, float a, float b);
void gpu_2d_bandpass_guas_inplace(float* d, int nx, int ny, float apix, float a, float b);
void hcuda_2d_bandpass_sharp(float* in, float* out, int nx, int ny, float apix, float a, float b);
void hcuda_2d_bandpass_sharp_inplace(float* d, int nx, int ny, float apix, float a, float b);
void gpu_2d_bandpass_sharp_inplace(float* d, int nx, int ny, float apix, float a, float b);
void hcuda_2d_bandpass_softR(float* in, float* out, int nx, int ny, float apix, float a, float b,
                             float w);
void hcuda_2d_bandpass_softR_inplace(float* d, int nx, int ny, float apix, float a, float b,
                                     float w);
// Uses the sharp band-pass when 1.0 > w.
void gpu_2d_bandpass_softR_inplace(float* d, int nx, int ny, float apix, float a, float b,
                                   float w);
void hcuda_2d_lowpass_sharp(float* in, float* out, int nx, int ny, float apix, float res);
void hcuda_c2d_highpass_sharp(float* in, float* out, int nx, int ny, float apix, float res);

// File tool: filters the first section of a square MRC file with mode 1
// Gaussian, 2 soft-edged (w), 3 sharp, 4 mirror-padded Gaussian (other modes
// copy it unchanged) and writes header and data as a float (mode 2) file.
// A non-square file ends the program. Returns 0.
int mrcf_2d_bandpass(const char* input, const char* output, float apix, float a, float b,
                     float w, int mode);
