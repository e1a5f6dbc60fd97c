// Rotational template search by FFT cross-correlation with a per-pixel
// running maximum over the in-plane angles.
#include "picker/pellimark50_search.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "gpu/cuda_fft.h"
#include "gpu/cuda_general.h"
#include "gpu/math_utils.h"
#include "gpu/process2d_raw_resample.h"
#include "gpu/process2d_raw_windows.h"
#include "picker/pellimark50_spectra.h"
#include "platform/device_buffer.h"
#include "platform/launch_shapes.h"
#include "platform/report.h"

// The search's own types and steps; a named namespace, since the run-long
// store that the header declares holds them.
namespace search_internals {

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

// Where the frame spectrum of one angle comes from: a kept slot that holds
// it already, a kept slot to be filled, or none (the workspace's own).
struct Angle_Spectrum {
    float2* slot;
    bool filled;
};

// ws.corr = plain circular correlation sum of the micrograph with the
// template rotated by angle degrees, zero shift at element (0, 0). The frame
// spectrum is read from a filled slot, else transformed into the slot (or the
// workspace) the same way, so a kept spectrum gives the same bits.
void correlate_at_angle(const Search_Input& in, Angle_Workspace& ws, float angle,
                        Angle_Spectrum spectrum)
{
    const Search_Layout& layout = in.layout;
    const float2* frame_spectrum = spectrum.slot;
    if (!spectrum.filled) {
        float2* out = spectrum.slot != nullptr ? spectrum.slot : ws.frame_spectrum.get();
        hcuda_2d_rotate(in.t, ws.rotated.get(), in.tnx, in.tny, angle);
        if (layout.extended)
            hcuda_x2d_cp_small_to_large(ws.frame.get(), ws.rotated.get(), layout.fnx, layout.fny,
                                        in.tnx, in.tny, 0, 0);
        else
            hcuda_x2d_cp_small_to_large_center(ws.frame.get(), ws.rotated.get(), in.nx, in.ny,
                                               in.tnx, in.tny);
        CV_CHECK(cufftExecR2C(ws.r2c, ws.frame.get(), out));
        frame_spectrum = out;
    }
    float s = static_cast<float>(layout.fny) * static_cast<float>(layout.fnx);
    hcuda_cx2d_multconj_norm(in.mic_spectrum, frame_spectrum, ws.product.get(),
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

// Everything a search needs besides its inputs and outputs, made for one
// problem (sizes, angles, layout) and reused by every search of it: the
// workers' workspaces, the micrograph's spectrum and its plan, the batch
// merge's device lists and, per template, the kept frame spectra.
struct Search_Setup {
    int nx, ny, tnx, tny;
    std::vector<float> angles;
    Search_Layout layout;
    std::vector<std::unique_ptr<Angle_Workspace>> workspaces;
    DeviceBuffer<float2> mic_spectrum;
    DeviceBuffer<float> extended_mic;  // the periodically extended micrograph, else none
    DeviceBuffer<const float*> batch_maps;
    DeviceBuffer<float> batch_angles;
    cufftHandle mic_r2c;
    std::vector<std::unique_ptr<Template_Spectra>> spectra;  // per template, made at first use

    Search_Setup(int nx, int ny, int tnx, int tny, const std::vector<float>& angles,
                 const Search_Layout& layout, int templates);
    ~Search_Setup() { CV_CHECK(cufftDestroy(mic_r2c)); }
    Search_Setup(const Search_Setup&) = delete;
    Search_Setup& operator=(const Search_Setup&) = delete;

    bool fits(int nx_, int ny_, int tnx_, int tny_, const std::vector<float>& angles_,
              const Search_Layout& layout_) const
    {
        return nx == nx_ && ny == ny_ && tnx == tnx_ && tny == tny_ &&
               same_angles(angles, angles_) && layout.fnx == layout_.fnx &&
               layout.fny == layout_.fny && layout.extended == layout_.extended &&
               std::max(1, layout.workers) == std::max(1, layout_.workers);
    }

    static bool same_angles(const std::vector<float>& a, const std::vector<float>& b)
    {
        return a.size() == b.size() &&
               (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
    }
};

size_t batch_list_size(const Search_Layout& layout)
{
    return layout.workers > 1 ? static_cast<size_t>(layout.workers) : 0;
}

Search_Setup::Search_Setup(int nx_, int ny_, int tnx_, int tny_, const std::vector<float>& angles_,
                           const Search_Layout& layout_, int templates)
    : nx(nx_),
      ny(ny_),
      tnx(tnx_),
      tny(tny_),
      angles(angles_),
      layout(layout_),
      mic_spectrum(half_spectrum_size(layout_.fnx, layout_.fny)),
      extended_mic(layout_.extended ? pixels_of(layout_.fnx, layout_.fny) : 0),
      batch_maps(batch_list_size(layout_)),
      batch_angles(batch_list_size(layout_)),
      spectra(static_cast<size_t>(std::max(0, templates)))
{
    for (int k = 0; k < std::max(1, layout.workers); ++k)
        workspaces.push_back(std::make_unique<Angle_Workspace>(nx, ny, tnx, tny, layout));
    CV_CHECK(cufftPlan2d(&mic_r2c, layout.fny, layout.fnx, CUFFT_R2C));
}

// Runs the angle loop: per angle correlate, then the running maximum in angle
// order. With several workers a batch of angles is correlated side by side
// and merged in angle order, which gives the same maps bit for bit. spectra
// (null when none are kept) holds the template's kept frame spectra.
void run_angle_loop(const Search_Input& in, Search_Setup& setup, Template_Spectra* spectra,
                    float* S, float* P, bool with_angles)
{
    const std::vector<float>& angles = setup.angles;
    const size_t workers = setup.workspaces.size();
    auto spectrum_of = [&](size_t a) {
        return spectra != nullptr ? Angle_Spectrum{spectra->slot(a), spectra->filled(a)}
                                  : Angle_Spectrum{nullptr, false};
    };
    auto correlate = [&](size_t k, size_t a) {
        Angle_Spectrum spectrum = spectrum_of(a);
        correlate_at_angle(in, *setup.workspaces[k], angles[a], spectrum);
        if (spectrum.slot != nullptr && !spectrum.filled) spectra->mark_filled(a);
    };
    for (size_t first = 0; first < angles.size(); first += workers) {
        const size_t batch = std::min(workers, angles.size() - first);
        for (size_t k = 0; k < batch; ++k) printf(".");
        fflush(stdout);
        if (batch == 1) {
            correlate(0, first);
        } else {
            cvgpu::parallel_for(batch, [&](size_t k) { correlate(k, first + k); });
        }
        if (batch == 1) {
            const float* corr = setup.workspaces[0]->corr.get();
            if (with_angles)
                hcuda_update_ccmax_psi_2d(S, corr, P, angles[first], in.nx, in.ny);
            else
                hcuda_update_ccmax_2d(S, corr, in.nx, in.ny);
        } else {
            std::vector<const float*> maps(batch);
            for (size_t k = 0; k < batch; ++k) maps[k] = setup.workspaces[k]->corr.get();
            memcpy_H2D(setup.batch_maps.get(), maps.data(), batch * sizeof(const float*));
            memcpy_H2D(setup.batch_angles.get(), angles.data() + first, batch * sizeof(float));
            hcuda_update_ccmax_batch_2d(S, P, with_angles ? 1 : 0, setup.batch_maps.get(),
                                        setup.batch_angles.get(), static_cast<int>(batch), in.nx,
                                        in.ny);
        }
    }
}

// The search proper, on a setup made for this problem.
void search_with_setup(Search_Setup& setup, Template_Spectra* spectra, float* m, float* w,
                       float* S, float* P, bool with_angles, float* t, float r)
{
    const int nx = setup.nx, ny = setup.ny, tnx = setup.tnx, tny = setup.tny;
    const Search_Layout& layout = setup.layout;
    // The micrograph's spectrum, at the transform size (periodically extended
    // where a side is extended), serves every angle of the call.
    if (layout.extended) {
        hcuda_2d_periodic_extend(setup.extended_mic.get(), m, nx, ny, layout.fnx, layout.fny);
        CV_CHECK(cufftExecR2C(setup.mic_r2c, setup.extended_mic.get(), setup.mic_spectrum.get()));
    } else {
        CV_CHECK(cufftExecR2C(setup.mic_r2c, m, setup.mic_spectrum.get()));
    }
    CV_CHECK(cudaDeviceSynchronize());

    hcuda_2d_memset(S, -INFINITY, nx, ny);

    Search_Input in{nx, ny, t, tnx, tny, setup.mic_spectrum.get(), layout};
    run_angle_loop(in, setup, spectra, S, P, with_angles);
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
}

}  // namespace search_internals

using namespace search_internals;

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

// The run-long store: the setup of the last problem searched and the budget
// left for kept spectra.
struct Search_Store {
    int templates;
    size_t spectra_budget;
    std::unique_ptr<Search_Setup> setup;
};

Search_Store* search_store_new(int templates, size_t spectra_budget)
{
    return new Search_Store{templates, spectra_budget, nullptr};
}

void search_store_delete(Search_Store* store) { delete store; }

namespace {

// The setup for this problem, made anew (and the kept spectra dropped) when
// the store's is for another one.
Search_Setup& setup_for(Search_Store& store, int nx, int ny, int tnx, int tny,
                        const std::vector<float>& angles, const Search_Layout& layout)
{
    if (!store.setup || !store.setup->fits(nx, ny, tnx, tny, angles, layout)) {
        store.setup.reset();
        store.setup = std::make_unique<Search_Setup>(nx, ny, tnx, tny, angles, layout,
                                                     store.templates);
    }
    return *store.setup;
}

// The template's kept spectra, made at its first search with as many slots
// as the budget has left (templates in order of first use), or null.
Template_Spectra* spectra_for(Search_Store& store, Search_Setup& setup, int template_index)
{
    if (template_index < 0 || template_index >= static_cast<int>(setup.spectra.size()))
        return nullptr;
    std::unique_ptr<Template_Spectra>& spectra = setup.spectra[static_cast<size_t>(template_index)];
    if (!spectra) {
        const size_t values = half_spectrum_size(setup.layout.fnx, setup.layout.fny);
        size_t used = 0;
        for (const auto& other : setup.spectra)
            if (other) used += other->kept_count() * spectrum_slot_bytes(values);
        const size_t left = store.spectra_budget > used ? store.spectra_budget - used : 0;
        const size_t kept = std::min(setup.angles.size(), left / spectrum_slot_bytes(values));
        spectra = std::make_unique<Template_Spectra>(setup.angles.size(), kept, values);
    }
    return spectra.get();
}

}  // namespace

int pellimark_ccmax_psi_by_one_template(float* m, float* w, float* S, float* P, int angle_flag,
                                        int nx, int ny, float* t, int tnx, int tny, float r,
                                        float psi_start, float psi_end, float ang_step)
{
    return pellimark_ccmax_psi_by_one_template(nullptr, 0, m, w, S, P, angle_flag, nx, ny, t, tnx,
                                               tny, r, psi_start, psi_end, ang_step);
}

int pellimark_ccmax_psi_by_one_template(Search_Store* store, int template_index, float* m, float* w,
                                        float* S, float* P, int angle_flag, int nx, int ny,
                                        float* t, int tnx, int tny, float r, float psi_start,
                                        float psi_end, float ang_step)
{
    std::vector<float> angles = search_angles(psi_start, psi_end, ang_step);
    Search_Layout layout = search_layout(nx, ny, tnx, tny);
    layout.workers = search_workers(nx, ny, layout, angles.size());
    return pellimark_ccmax_search(m, w, S, P, angle_flag, nx, ny, t, tnx, tny, r, angles, layout,
                                  store, template_index);
}

int pellimark_ccmax_search(float* m, float* w, float* S, float* P, int angle_flag, int nx, int ny,
                           float* t, int tnx, int tny, float r, const std::vector<float>& angles,
                           const Search_Layout& layout, Search_Store* store, int template_index)
{
    bool with_angles = angle_flag != 0 && P != nullptr;
    if (store == nullptr) {
        Search_Setup setup(nx, ny, tnx, tny, angles, layout, 0);
        search_with_setup(setup, nullptr, m, w, S, P, with_angles, t, r);
        return 0;
    }
    Search_Setup& setup = setup_for(*store, nx, ny, tnx, tny, angles, layout);
    Template_Spectra* spectra = spectra_for(*store, setup, template_index);
    search_with_setup(setup, spectra, m, w, S, P, with_angles, t, r);
    return 0;
}

int pellimark_ccmax_by_one_template(float* m, float* w, float* S, int nx, int ny, float* t,
                                    int tnx, int tny, float r, float psi_start, float psi_end,
                                    float ang_step)
{
    return pellimark_ccmax_psi_by_one_template(m, w, S, nullptr, 0, nx, ny, t, tnx, tny, r,
                                               psi_start, psi_end, ang_step);
}
