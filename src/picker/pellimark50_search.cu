// Rotational template search by FFT cross-correlation with a per-pixel
// running maximum over the in-plane angles.
#include "picker/pellimark50_search.h"

#include <cmath>
#include <cstdio>

#include "gpu/cuda_fft.h"
#include "gpu/math_utils.h"
#include "gpu/process2d_raw_resample.h"
#include "gpu/process2d_raw_windows.h"
#include "platform/report.h"

namespace {

inline dim3 image_blocks(int nx, int ny)
{
    return dim3(static_cast<unsigned>((nx + 15) / 16), static_cast<unsigned>((ny + 15) / 16));
}

size_t half_spectrum_size(int nx, int ny)
{
    return static_cast<size_t>(nx / 2 + 1) * static_cast<size_t>(ny);
}

// Working storage of one search call. Everything the per-angle step touches
// besides the shared, read-only micrograph spectrum and template lives here,
// so that one such record per worker lets angles run side by side.
struct Angle_Workspace {
    float* rotated;          // R: tnx x tny
    float* frame;            // F: nx x ny, 0 outside the paste window
    float2* frame_spectrum;  // Ft
    float2* product;         // Fp
    float* corr;             // C: nx x ny
    cufftHandle r2c;
    cufftHandle c2r;
};

// Read-only inputs shared by every angle of one call.
struct Search_Input {
    int nx, ny;
    const float* t;
    int tnx, tny;
    const float2* mic_spectrum;  // Fm
};

void create_workspace(Angle_Workspace& ws, int nx, int ny, int tnx, int tny)
{
    size_t n = static_cast<size_t>(nx) * static_cast<size_t>(ny);
    size_t nh = half_spectrum_size(nx, ny);
    cudaMalloc(&ws.rotated, static_cast<size_t>(tnx) * static_cast<size_t>(tny) * sizeof(float));
    cudaMalloc(&ws.frame, n * sizeof(float));
    cudaMalloc(&ws.corr, n * sizeof(float));
    cudaMalloc(&ws.frame_spectrum, nh * sizeof(float2));
    cudaMalloc(&ws.product, nh * sizeof(float2));
    cufftPlan2d(&ws.r2c, ny, nx, CUFFT_R2C);
    cufftPlan2d(&ws.c2r, ny, nx, CUFFT_C2R);
    // Every paste writes the same window, so the rest of the frame stays 0.
    hcuda_2d_empty(ws.frame, nx, ny);
}

void destroy_workspace(Angle_Workspace& ws)
{
    cufftDestroy(ws.r2c);
    cufftDestroy(ws.c2r);
    cudaFree(ws.rotated);
    cudaFree(ws.frame);
    cudaFree(ws.corr);
    cudaFree(ws.frame_spectrum);
    cudaFree(ws.product);
}

// ws.corr = plain circular correlation sum of the micrograph with the
// template rotated by angle degrees, zero shift at element (0, 0).
void correlate_at_angle(const Search_Input& in, Angle_Workspace& ws, float angle)
{
    hcuda_2d_rotate(in.t, ws.rotated, in.tnx, in.tny, angle);
    hcuda_x2d_cp_small_to_large_center(ws.frame, ws.rotated, in.nx, in.ny, in.tnx, in.tny);
    cufftExecR2C(ws.r2c, ws.frame, ws.frame_spectrum);
    float s = static_cast<float>(in.ny) * static_cast<float>(in.nx);
    hcuda_cx2d_multconj_norm(in.mic_spectrum, ws.frame_spectrum, ws.product, in.nx / 2 + 1,
                             in.ny, s);
    cufftExecC2R(ws.c2r, ws.product, ws.corr);
}

}  // namespace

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
    CV_LAUNCH(cuda_update_ccmax_psi_2d, image_blocks(nx, ny), dim3(16, 16), 0, S, C, P, angle, nx,
              ny);
    cudaDeviceSynchronize();
}

void hcuda_update_ccmax_2d(float* S, const float* C, int nx, int ny)
{
    CV_LAUNCH(cuda_update_ccmax_2d, image_blocks(nx, ny), dim3(16, 16), 0, S, C, nx, ny);
    cudaDeviceSynchronize();
}

std::vector<float> search_angles(float psi_start, float psi_end, float ang_step)
{
    std::vector<float> angles;
    for (float psi = psi_start; psi_end > psi; psi = psi + ang_step) {
        angles.push_back(psi);
        if (!(psi + ang_step > psi)) break;  // a step that cannot advance would never end
    }
    return angles;
}

float search_score_norm(const float* m, const float* w, int nx, int ny, const float* t, int tnx,
                        int tny, float r)
{
    size_t n = static_cast<size_t>(nx) * static_cast<size_t>(ny);
    size_t tn = static_cast<size_t>(tnx) * static_cast<size_t>(tny);
    float A = static_cast<float>(static_cast<double>(r) * (3.14159265359 * static_cast<double>(r)));
    float Em = hcuda_fast_sumsqr_withmask(m, w, n);
    float Et = hcuda_fast_sumsqr(t, tn);
    float M = hcuda_fast_sum(w, n);
    float q = Et * Em;
    q = q * A;
    return sqrtf(q / M);
}

int pellimark_ccmax_psi_by_one_template(float* m, float* w, float* S, float* P, int angle_flag,
                                        int nx, int ny, float* t, int tnx, int tny, float r,
                                        float psi_start, float psi_end, float ang_step)
{
    bool with_angles = angle_flag != 0 && P != nullptr;

    Angle_Workspace ws;
    create_workspace(ws, nx, ny, tnx, tny);
    float2* mic_spectrum = nullptr;
    cudaMalloc(&mic_spectrum, half_spectrum_size(nx, ny) * sizeof(float2));
    cufftHandle mic_r2c;
    cufftPlan2d(&mic_r2c, ny, nx, CUFFT_R2C);
    cufftExecR2C(mic_r2c, m, mic_spectrum);

    hcuda_2d_memset(S, -INFINITY, nx, ny);

    Search_Input in{nx, ny, t, tnx, tny, mic_spectrum};
    for (float angle : search_angles(psi_start, psi_end, ang_step)) {
        printf(".");
        fflush(stdout);
        correlate_at_angle(in, ws, angle);
        if (with_angles)
            hcuda_update_ccmax_psi_2d(S, ws.corr, P, angle, nx, ny);
        else
            hcuda_update_ccmax_2d(S, ws.corr, nx, ny);
    }
    printf("\n");

    float D = search_score_norm(m, w, nx, ny, t, tnx, tny, r);
    if (D > 0.0f && D < INFINITY) {
        hcuda_2d_swap_norm_ccf_inplace(S, nx, ny, D);
        if (with_angles) hcuda_2d_swap_ccf_inplace(P, nx, ny);
    } else {
        // An all-rejected mask (M = 0) or a micrograph without signal under
        // the mask (Em = 0) leaves no meaningful score; report no peaks
        // rather than infinite ones.
        CV_WARN("pellimark_ccmax_psi_by_one_template",
                "the scores cannot be normalised (empty mask or flat micrograph); no picks");
        hcuda_2d_memset(S, -INFINITY, nx, ny);
    }

    cufftDestroy(mic_r2c);
    cudaFree(mic_spectrum);
    destroy_workspace(ws);
    return 0;
}

int pellimark_ccmax_by_one_template(float* m, float* w, float* S, int nx, int ny, float* t,
                                    int tnx, int tny, float r, float psi_start, float psi_end,
                                    float ang_step)
{
    return pellimark_ccmax_psi_by_one_template(m, w, S, nullptr, 0, nx, ny, t, tnx, tny, r,
                                               psi_start, psi_end, ang_step);
}
