// Rotational template search by FFT cross-correlation with a per-pixel
// running maximum over the in-plane angles.
#include "picker/pellimark50_search.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "gpu/cuda_fft.h"
#include "gpu/cuda_general.h"
#include "gpu/math_utils.h"
#include "gpu/process2d_raw_resample.h"
#include "gpu/process2d_raw_windows.h"
#include "platform/device_buffer.h"
#include "platform/launch_shapes.h"
#include "platform/report.h"

namespace {

using cvgpu::DeviceBuffer;
using cvgpu::tile_block;
using cvgpu::tiles_covering;

size_t half_spectrum_size(int nx, int ny)
{
    return static_cast<size_t>(nx / 2 + 1) * static_cast<size_t>(ny);
}

// Working storage of one worker. Everything the per-angle step touches
// besides the shared, read-only micrograph spectrum and template lives here,
// so that one such record per worker lets angles run side by side.
struct Angle_Workspace {
    DeviceBuffer<float> rotated;          // R: tnx x tny
    DeviceBuffer<float> frame;            // F: fnx x fny, 0 outside the paste window
    DeviceBuffer<float> corr;             // C: nx x ny
    DeviceBuffer<float> extended_corr;    // fnx x fny in the extended layout, else none
    DeviceBuffer<float2> frame_spectrum;  // Ft
    DeviceBuffer<float2> product;         // Fp
    float* corr_frame;                    // correlation at the transform size
    cufftHandle r2c;
    cufftHandle c2r;

    Angle_Workspace(int nx, int ny, int tnx, int tny, const Search_Layout& layout);
    ~Angle_Workspace();
    Angle_Workspace(const Angle_Workspace&) = delete;
    Angle_Workspace& operator=(const Angle_Workspace&) = delete;
};

// Read-only inputs shared by every angle of one call.
struct Search_Input {
    int nx, ny;
    const float* t;
    int tnx, tny;
    const float2* mic_spectrum;  // Fm, of the transform size
    Search_Layout layout;
};

size_t pixels_of(int nx, int ny) { return static_cast<size_t>(nx) * static_cast<size_t>(ny); }

Angle_Workspace::Angle_Workspace(int nx, int ny, int tnx, int tny, const Search_Layout& layout)
    : rotated(pixels_of(tnx, tny)),
      frame(pixels_of(layout.fnx, layout.fny)),
      corr(pixels_of(nx, ny)),
      extended_corr(layout.extended ? pixels_of(layout.fnx, layout.fny) : 0),
      frame_spectrum(half_spectrum_size(layout.fnx, layout.fny)),
      product(half_spectrum_size(layout.fnx, layout.fny)),
      corr_frame(layout.extended ? extended_corr.get() : corr.get())
{
    CV_CHECK(cufftPlan2d(&r2c, layout.fny, layout.fnx, CUFFT_R2C));
    CV_CHECK(cufftPlan2d(&c2r, layout.fny, layout.fnx, CUFFT_C2R));
    // Every paste writes the same window, so the rest of the frame stays 0.
    hcuda_2d_empty(frame.get(), layout.fnx, layout.fny);
}

Angle_Workspace::~Angle_Workspace()
{
    CV_CHECK(cufftDestroy(r2c));
    CV_CHECK(cufftDestroy(c2r));
}

// ws.corr = plain circular correlation sum of the micrograph with the
// template rotated by angle degrees, zero shift at element (0, 0).
void correlate_at_angle(const Search_Input& in, Angle_Workspace& ws, float angle)
{
    const Search_Layout& layout = in.layout;
    hcuda_2d_rotate(in.t, ws.rotated.get(), in.tnx, in.tny, angle);
    if (layout.extended)
        hcuda_x2d_cp_small_to_large(ws.frame.get(), ws.rotated.get(), layout.fnx, layout.fny,
                                    in.tnx, in.tny, 0, 0);
    else
        hcuda_x2d_cp_small_to_large_center(ws.frame.get(), ws.rotated.get(), in.nx, in.ny, in.tnx,
                                           in.tny);
    CV_CHECK(cufftExecR2C(ws.r2c, ws.frame.get(), ws.frame_spectrum.get()));
    float s = static_cast<float>(layout.fny) * static_cast<float>(layout.fnx);
    hcuda_cx2d_multconj_norm(in.mic_spectrum, ws.frame_spectrum.get(), ws.product.get(),
                             layout.fnx / 2 + 1, layout.fny, s);
    CV_CHECK(cufftExecC2R(ws.c2r, ws.product.get(), ws.corr_frame));
    if (layout.extended)
        hcuda_2d_read_circular_correlation(ws.corr.get(), ws.corr_frame, in.nx, in.ny, layout.fnx,
                                           (in.nx - in.tnx) / 2, (in.ny - in.tny) / 2);
}

// Whether n transforms slowly: it has a prime factor above 7.
bool slow_transform_side(int n)
{
    for (int p : {2, 3, 5, 7})
        while (n > 1 && n % p == 0) n /= p;
    return n > 1;
}

int smallest_235_size_from(int n)
{
    for (int m = n > 1 ? n : 1;; ++m) {
        int r = m;
        for (int p : {2, 3, 5})
            while (r % p == 0) r /= p;
        if (r == 1) return m;
    }
}

// Angles correlated at once: one per concurrent slot of the build (on the
// host one per worker, where several independent transforms use the cores
// better than one threaded transform; on the GPU one), within a memory budget.
size_t workspace_bytes(int nx, int ny, const Search_Layout& layout)
{
    size_t frame = static_cast<size_t>(layout.fnx) * static_cast<size_t>(layout.fny);
    size_t spectrum = half_spectrum_size(layout.fnx, layout.fny);
    size_t map = static_cast<size_t>(nx) * static_cast<size_t>(ny);
    return sizeof(float) * (frame * (layout.extended ? 2 : 1) + map) +
           sizeof(float2) * 2 * spectrum;
}

int search_workers(int nx, int ny, const Search_Layout& layout, size_t angles)
{
    const size_t budget = size_t(512) << 20;
    size_t each = workspace_bytes(nx, ny, layout);
    size_t by_memory = each > 0 ? std::max<size_t>(1, budget / each) : 1;
    size_t slots = static_cast<size_t>(std::max(1, cvgpu::concurrent_slots()));
    size_t w = std::min({slots, by_memory, std::max<size_t>(1, angles)});
    return static_cast<int>(w);
}

// Runs the angle loop: per angle correlate, then the running maximum in angle
// order. With several workers a batch of angles is correlated side by side
// and merged in angle order, which gives the same maps bit for bit.
void run_angle_loop(const Search_Input& in,
                    std::vector<std::unique_ptr<Angle_Workspace>>& workspaces,
                    const std::vector<float>& angles, float* S, float* P, bool with_angles)
{
    const size_t workers = workspaces.size();
    // Device copies of one batch's map pointers and angles for the merge.
    DeviceBuffer<const float*> batch_maps(workers > 1 ? workers : 0);
    DeviceBuffer<float> batch_angles(workers > 1 ? workers : 0);
    for (size_t first = 0; first < angles.size(); first += workers) {
        const size_t batch = std::min(workers, angles.size() - first);
        for (size_t k = 0; k < batch; ++k) printf(".");
        fflush(stdout);
        if (batch == 1) {
            correlate_at_angle(in, *workspaces[0], angles[first]);
        } else {
            cvgpu::parallel_for(batch, [&](size_t k) {
                correlate_at_angle(in, *workspaces[k], angles[first + k]);
            });
        }
        if (batch == 1) {
            const float* corr = workspaces[0]->corr.get();
            if (with_angles)
                hcuda_update_ccmax_psi_2d(S, corr, P, angles[first], in.nx, in.ny);
            else
                hcuda_update_ccmax_2d(S, corr, in.nx, in.ny);
        } else {
            std::vector<const float*> maps(batch);
            for (size_t k = 0; k < batch; ++k) maps[k] = workspaces[k]->corr.get();
            memcpy_H2D(batch_maps.get(), maps.data(), batch * sizeof(const float*));
            memcpy_H2D(batch_angles.get(), angles.data() + first, batch * sizeof(float));
            hcuda_update_ccmax_batch_2d(S, P, with_angles ? 1 : 0, batch_maps.get(),
                                        batch_angles.get(), static_cast<int>(batch), in.nx, in.ny);
        }
    }
}

}  // namespace

__global__ void cuda_2d_read_circular_correlation(float* C, const float* E, int nx, int ny,
                                                  int fnx, int ox, int oy)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x < nx && y < ny) {
        int u = x + ox;
        if (u >= nx) u -= nx;
        int v = y + oy;
        if (v >= ny) v -= ny;
        C[static_cast<size_t>(y) * nx + x] = E[static_cast<size_t>(v) * fnx + u];
    }
}

void hcuda_2d_read_circular_correlation(float* C, const float* E, int nx, int ny, int fnx, int ox,
                                        int oy)
{
    CV_LAUNCH(cuda_2d_read_circular_correlation, tiles_covering(nx, ny), tile_block(), 0, C, E, nx,
              ny, fnx, ox, oy);
    CV_CHECK(cudaDeviceSynchronize());
}

Search_Layout search_layout(int nx, int ny, int tnx, int tny)
{
    Search_Layout layout{nx, ny, false, 1};
    if (slow_transform_side(nx)) layout.fnx = smallest_235_size_from(nx + tnx - 1);
    if (slow_transform_side(ny)) layout.fny = smallest_235_size_from(ny + tny - 1);
    layout.extended = layout.fnx != nx || layout.fny != ny;
    return layout;
}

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
                                           int count, int nx, int ny)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x < nx && y < ny) {
        unsigned i = static_cast<unsigned>(y) * static_cast<unsigned>(nx) +
                     static_cast<unsigned>(x);
        float best = S[i];
        for (int k = 0; k < count; ++k) {
            float c = corr[k][i];
            if (best < c) {
                best = c;
                if (with_angles) P[i] = angle[k];
            }
        }
        S[i] = best;
    }
}

void hcuda_update_ccmax_batch_2d(float* S, float* P, int with_angles, const float* const* corr,
                                 const float* angle, int count, int nx, int ny)
{
    CV_LAUNCH(cuda_update_ccmax_batch_2d, tiles_covering(nx, ny), tile_block(), 0, S, P,
              with_angles, corr, angle, count, nx, ny);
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
    std::vector<float> angles = search_angles(psi_start, psi_end, ang_step);
    Search_Layout layout = search_layout(nx, ny, tnx, tny);
    layout.workers = search_workers(nx, ny, layout, angles.size());
    return pellimark_ccmax_search(m, w, S, P, angle_flag, nx, ny, t, tnx, tny, r, angles, layout);
}

int pellimark_ccmax_search(float* m, float* w, float* S, float* P, int angle_flag, int nx, int ny,
                           float* t, int tnx, int tny, float r, const std::vector<float>& angles,
                           const Search_Layout& layout)
{
    bool with_angles = angle_flag != 0 && P != nullptr;

    std::vector<std::unique_ptr<Angle_Workspace>> workspaces;
    for (int k = 0; k < std::max(1, layout.workers); ++k)
        workspaces.push_back(std::make_unique<Angle_Workspace>(nx, ny, tnx, tny, layout));

    // The micrograph's spectrum, at the transform size (periodically extended
    // where a side is extended), serves every angle of the call.
    DeviceBuffer<float2> mic_spectrum(half_spectrum_size(layout.fnx, layout.fny));
    cufftHandle mic_r2c;
    CV_CHECK(cufftPlan2d(&mic_r2c, layout.fny, layout.fnx, CUFFT_R2C));
    if (layout.extended) {
        DeviceBuffer<float> extended(pixels_of(layout.fnx, layout.fny));
        hcuda_2d_periodic_extend(extended.get(), m, nx, ny, layout.fnx, layout.fny);
        CV_CHECK(cufftExecR2C(mic_r2c, extended.get(), mic_spectrum.get()));
        CV_CHECK(cudaDeviceSynchronize());
    } else {
        CV_CHECK(cufftExecR2C(mic_r2c, m, mic_spectrum.get()));
    }

    hcuda_2d_memset(S, -INFINITY, nx, ny);

    Search_Input in{nx, ny, t, tnx, tny, mic_spectrum.get(), layout};
    run_angle_loop(in, workspaces, angles, S, P, with_angles);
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

    CV_CHECK(cufftDestroy(mic_r2c));
    return 0;
}

int pellimark_ccmax_by_one_template(float* m, float* w, float* S, int nx, int ny, float* t,
                                    int tnx, int tny, float r, float psi_start, float psi_end,
                                    float ang_step)
{
    return pellimark_ccmax_psi_by_one_template(m, w, S, nullptr, 0, nx, ny, t, tnx, tny, r,
                                               psi_start, psi_end, ang_step);
}
