// Rotational template search by FFT cross-correlation with a per-pixel
// running maximum over the in-plane angles.
#include "picker/pellimark50_search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "gpu/cuda_fft.h"
#include "gpu/cuda_general.h"
#include "gpu/math_utils.h"
#include "gpu/process2d_raw_resample.h"
#include "gpu/process2d_raw_windows.h"
#include "picker/pellimark50_spectra.h"
#include "platform/device_buffer.h"
#include "platform/report.h"

// The search's own types and steps; a named namespace, since the run-long
// store that the header declares holds them.
namespace search_internals {

using cvgpu::DeviceBuffer;

size_t half_spectrum_size(int nx, int ny)
{
    return static_cast<size_t>(nx / 2 + 1) * static_cast<size_t>(ny);
}

size_t pixels_of(int nx, int ny) { return static_cast<size_t>(nx) * static_cast<size_t>(ny); }

// Working storage of one worker for the angles it correlates: the rotated
// template, the frame it is pasted into, the frame's spectrum, the
// correlation spectrum and map and, when workers run side by side, the
// worker's partial maxima over the micrograph.
struct Angle_Workspace {
    DeviceBuffer<float> rotated;          // R: tnx x tny
    DeviceBuffer<float> frame;            // F: fnx x fny, 0 outside the paste window
    DeviceBuffer<float2> frame_spectrum;  // Ft
    DeviceBuffer<float2> product;         // Fp
    DeviceBuffer<float> corr;             // fnx x fny
    DeviceBuffer<float> partial_S;        // nx x ny, side by side only
    DeviceBuffer<int> partial_I;          // nx x ny, side by side only

    Angle_Workspace(int nx, int ny, int tnx, int tny, const Search_Layout& layout, bool partials)
        : rotated(pixels_of(tnx, tny)),
          frame(pixels_of(layout.fnx, layout.fny)),
          frame_spectrum(half_spectrum_size(layout.fnx, layout.fny)),
          product(half_spectrum_size(layout.fnx, layout.fny)),
          corr(pixels_of(layout.fnx, layout.fny)),
          partial_S(partials ? pixels_of(nx, ny) : 0),
          partial_I(partials ? pixels_of(nx, ny) : 0)
    {
        // Every paste writes the same window, so the rest of the frame stays 0.
        hcuda_2d_empty(frame.get(), layout.fnx, layout.fny);
    }
};

// A worker's transform plans, made for one search and destroyed with it.
struct Angle_Plans {
    Fft_Plan r2c;
    Fft_Plan c2r;

    explicit Angle_Plans(const Search_Layout& layout)
        : r2c(layout.fnx, layout.fny, CUFFT_R2C), c2r(layout.fnx, layout.fny, CUFFT_C2R)
    {
    }
};

// Read-only inputs shared by every angle of one call.
struct Search_Input {
    int nx, ny;
    const float* t;
    int tnx, tny;
    const float2* mic_spectrum;  // Fm, of the transform size
    Search_Layout layout;
};

// Where the frame spectrum of one angle comes from: a kept spectrum, else a
// kept slot to be filled, else (both null) the workspace's own.
struct Angle_Spectrum {
    const float2* kept;
    float2* to_fill;
};

// corr (fnx x fny) = plain circular correlation sum of the transform frame
// (the micrograph, periodically extended in the extended layout) with the
// template rotated by angle degrees and pasted into the frame, zero shift at
// element (0, 0). The frame spectrum is read from a filled slot, else
// transformed into the slot (or the workspace) the same way, so a kept
// spectrum gives the same bits.
void correlate_at_angle(const Search_Input& in, Angle_Workspace& ws, const Angle_Plans& plans,
                        float angle, Angle_Spectrum spectrum, float* corr)
{
    const Search_Layout& layout = in.layout;
    const float2* frame_spectrum = spectrum.kept;
    if (frame_spectrum == nullptr) {
        float2* out = spectrum.to_fill != nullptr ? spectrum.to_fill : ws.frame_spectrum.get();
        hcuda_2d_rotate(in.t, ws.rotated.get(), in.tnx, in.tny, angle);
        if (layout.extended)
            hcuda_x2d_cp_small_to_large(ws.frame.get(), ws.rotated.get(), layout.fnx, layout.fny,
                                        in.tnx, in.tny, 0, 0);
        else
            hcuda_x2d_cp_small_to_large_center(ws.frame.get(), ws.rotated.get(), in.nx, in.ny,
                                               in.tnx, in.tny);
        CV_CHECK(cufftExecR2C(plans.r2c.get(), ws.frame.get(), out));
        frame_spectrum = out;
    }
    float s = static_cast<float>(layout.fny) * static_cast<float>(layout.fnx);
    hcuda_cx2d_multconj_norm(in.mic_spectrum, frame_spectrum, ws.product.get(),
                             layout.fnx / 2 + 1, layout.fny, s);
    CV_CHECK(cufftExecC2R(plans.c2r.get(), ws.product.get(), corr));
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
size_t workspace_bytes(const Search_Layout& layout)
{
    size_t frame = static_cast<size_t>(layout.fnx) * static_cast<size_t>(layout.fny);
    size_t spectrum = half_spectrum_size(layout.fnx, layout.fny);
    // With its correlation map and, side by side, its partial maxima (at most
    // a frame each).
    return sizeof(float) * 4 * frame + sizeof(float2) * 2 * spectrum;
}

int search_workers(const Search_Layout& layout, size_t angles)
{
    const size_t budget = size_t(512) << 20;
    size_t each = workspace_bytes(layout);
    size_t by_memory = each > 0 ? std::max<size_t>(1, budget / each) : 1;
    size_t slots = static_cast<size_t>(std::max(1, cvgpu::concurrent_slots()));
    size_t w = std::min({slots, by_memory, std::max<size_t>(1, angles)});
    return static_cast<int>(w);
}

// Workers that keep partial maxima: all of them when there are several.
size_t side_by_side_workers(const Search_Layout& layout)
{
    return layout.workers > 1 ? static_cast<size_t>(layout.workers) : 0;
}

// Everything a search needs besides its inputs, outputs and plans, made for
// one problem (sizes, angles, layout) and reused by every search of it: the
// workers' workspaces, the angles on the device, the merges' device lists
// (with several workers the partial maxima, else the one correlation map),
// the micrograph's spectrum and, per template, the kept frame spectra.
struct Search_Setup {
    int nx, ny, tnx, tny;
    std::vector<float> angles;
    Search_Layout layout;
    std::vector<std::unique_ptr<Angle_Workspace>> workspaces;
    DeviceBuffer<float> angle_list;  // the angles by index
    DeviceBuffer<const float*> partial_S_list;
    DeviceBuffer<const int*> partial_I_list;
    DeviceBuffer<const float*> corr_list;  // the one worker's correlation map
    DeviceBuffer<float2> mic_spectrum;
    DeviceBuffer<float> extended_mic;  // the periodically extended micrograph, else none
    std::vector<std::unique_ptr<Template_Spectra>> spectra;  // per template, made at first use

    Search_Setup(int nx_, int ny_, int tnx_, int tny_, const std::vector<float>& angles_,
                 const Search_Layout& layout_, int templates)
        : nx(nx_),
          ny(ny_),
          tnx(tnx_),
          tny(tny_),
          angles(angles_),
          layout(layout_),
          angle_list(angles_.size()),
          partial_S_list(side_by_side_workers(layout_)),
          partial_I_list(side_by_side_workers(layout_)),
          corr_list(1),
          mic_spectrum(half_spectrum_size(layout_.fnx, layout_.fny)),
          extended_mic(layout_.extended ? pixels_of(layout_.fnx, layout_.fny) : 0),
          spectra(static_cast<size_t>(std::max(0, templates)))
    {
        const bool partials = side_by_side_workers(layout) > 0;
        std::vector<const float*> S_list;
        std::vector<const int*> I_list;
        for (int k = 0; k < std::max(1, layout.workers); ++k) {
            workspaces.push_back(
                std::make_unique<Angle_Workspace>(nx, ny, tnx, tny, layout, partials));
            S_list.push_back(workspaces.back()->partial_S.get());
            I_list.push_back(workspaces.back()->partial_I.get());
        }
        if (!angles.empty())
            memcpy_H2D(angle_list.get(), angles.data(), angles.size() * sizeof(float));
        if (partials) {
            memcpy_H2D(partial_S_list.get(), S_list.data(), S_list.size() * sizeof(const float*));
            memcpy_H2D(partial_I_list.get(), I_list.data(), I_list.size() * sizeof(const int*));
        }
        const float* corr = workspaces[0]->corr.get();
        memcpy_H2D(corr_list.get(), &corr, sizeof corr);
    }

    bool fits(int nx_, int ny_, int tnx_, int tny_, const std::vector<float>& angles_,
              const Search_Layout& layout_) const
    {
        return nx == nx_ && ny == ny_ && tnx == tnx_ && tny == tny_ &&
               angles.size() == angles_.size() &&
               (angles.empty() ||
                std::memcmp(angles.data(), angles_.data(), angles.size() * sizeof(float)) == 0) &&
               layout.fnx == layout_.fnx && layout.fny == layout_.fny &&
               layout.extended == layout_.extended &&
               std::max(1, layout.workers) == std::max(1, layout_.workers);
    }
};

// Correlates angle a into worker `worker`'s correlation map with its
// workspace and plans, through the template's kept spectrum when there is one
// (spectra null when none are kept).
void correlate_angle(const Search_Input& in, Search_Setup& setup, Template_Spectra* spectra,
                     const Angle_Plans& plans, size_t worker, size_t a)
{
    Angle_Spectrum spectrum{nullptr, nullptr};
    if (spectra != nullptr && spectra->filled(a))
        spectrum.kept = spectra->spectrum(a);
    else if (spectra != nullptr)
        spectrum.to_fill = spectra->slot_to_fill(a);
    Angle_Workspace& ws = *setup.workspaces[worker];
    correlate_at_angle(in, ws, plans, setup.angles[a], spectrum, ws.corr.get());
    if (spectrum.to_fill != nullptr) spectra->mark_filled(a);
}

// Where the merges read the micrograph's correlation in a correlation map:
// the frame's circular correlation holds it as it is, or in the extended
// layout at the paste offset, where the template sits at the frame's origin.
struct Map_Reading {
    int pitch, ox, oy;
};

Map_Reading map_reading(const Search_Input& in)
{
    if (!in.layout.extended) return Map_Reading{in.nx, 0, 0};
    return Map_Reading{in.layout.fnx, (in.nx - in.tnx) / 2, (in.ny - in.tny) / 2};
}

// One worker: every angle in order, each merged into the running maximum
// right after its correlation (the GPU's path).
void run_angles_in_order(const Search_Input& in, Search_Setup& setup, Template_Spectra* spectra,
                         const Angle_Plans& plans, float* S, float* P, bool with_angles)
{
    const std::vector<float>& angles = setup.angles;
    const Map_Reading reading = map_reading(in);
    const float* corr = setup.workspaces[0]->corr.get();
    for (size_t a = 0; a < angles.size(); ++a) {
        cvreport::progress_dots(1);
        correlate_angle(in, setup, spectra, plans, 0, a);
        if (!in.layout.extended) {
            if (with_angles)
                hcuda_update_ccmax_psi_2d(S, corr, P, angles[a], in.nx, in.ny);
            else
                hcuda_update_ccmax_2d(S, corr, in.nx, in.ny);
            continue;
        }
        hcuda_update_ccmax_batch_2d(S, P, with_angles ? 1 : 0, setup.corr_list.get(),
                                    setup.angle_list.get() + a, 1, in.nx, in.ny, reading.pitch,
                                    reading.ox, reading.oy);
    }
}

// Several workers side by side: each takes the next angle not yet taken,
// correlates it and merges it into its own partial maxima, without waiting
// for the others; the partials are combined once all angles are done.
void run_angles_side_by_side(const Search_Input& in, Search_Setup& setup,
                             Template_Spectra* spectra,
                             const std::vector<std::unique_ptr<Angle_Plans>>& plans, float* S,
                             float* P, bool with_angles)
{
    const size_t count = setup.angles.size();
    const size_t workers = setup.workspaces.size();
    const Map_Reading reading = map_reading(in);
    cvreport::progress_dots(count);
    std::atomic<size_t> next_angle{0};
    cvgpu::parallel_for(workers, [&](size_t w) {
        Angle_Workspace& ws = *setup.workspaces[w];
        hcuda_ccmax_partial_reset_2d(ws.partial_S.get(), ws.partial_I.get(), in.nx, in.ny);
        for (size_t a = next_angle++; a < count; a = next_angle++) {
            correlate_angle(in, setup, spectra, *plans[w], w, a);
            hcuda_ccmax_partial_update_2d(ws.partial_S.get(), ws.partial_I.get(), ws.corr.get(),
                                          static_cast<int>(a), in.nx, in.ny, reading.pitch,
                                          reading.ox, reading.oy);
        }
    });
    hcuda_ccmax_partials_combine_2d(S, P, with_angles ? 1 : 0, setup.partial_S_list.get(),
                                    setup.partial_I_list.get(), static_cast<int>(workers),
                                    setup.angle_list.get(), in.nx, in.ny);
}

// The search proper, on a setup made for this problem. With kept spectra,
// the angles run under `spectra_lock` held for reading, so that the spectra
// are not given back while the angles read them; nothing there allocates
// through the checked calls, whose shortage of memory may give them back.
void search_with_setup(Search_Setup& setup, Template_Spectra* spectra,
                       std::shared_mutex* spectra_lock, float* m, float* w, float* S, float* P,
                       bool with_angles, float* t, float r)
{
    const int nx = setup.nx, ny = setup.ny, tnx = setup.tnx, tny = setup.tny;
    const Search_Layout& layout = setup.layout;
    // The micrograph's spectrum, at the transform size (periodically extended
    // where a side is extended), serves every angle of the call.
    {
        Fft_Plan mic_r2c(layout.fnx, layout.fny, CUFFT_R2C);
        if (layout.extended) {
            hcuda_2d_periodic_extend(setup.extended_mic.get(), m, nx, ny, layout.fnx, layout.fny);
            CV_CHECK(cufftExecR2C(mic_r2c.get(), setup.extended_mic.get(),
                                  setup.mic_spectrum.get()));
        } else {
            CV_CHECK(cufftExecR2C(mic_r2c.get(), m, setup.mic_spectrum.get()));
        }
        CV_CHECK(cudaDeviceSynchronize());
    }

    hcuda_2d_memset(S, -INFINITY, nx, ny);

    Search_Input in{nx, ny, t, tnx, tny, setup.mic_spectrum.get(), layout};
    {
        // Every worker's plans are made before the angles start.
        std::vector<std::unique_ptr<Angle_Plans>> plans;
        for (size_t k = 0; k < setup.workspaces.size(); ++k)
            plans.push_back(std::make_unique<Angle_Plans>(layout));
        std::shared_lock<std::shared_mutex> reading_spectra;
        if (spectra_lock != nullptr)
            reading_spectra = std::shared_lock<std::shared_mutex>(*spectra_lock);
        if (side_by_side_workers(layout) == 0)
            run_angles_in_order(in, setup, spectra, *plans[0], S, P, with_angles);
        else
            run_angles_side_by_side(in, setup, spectra, plans, S, P, with_angles);
        // The plans' work areas go back last-made first.
        while (!plans.empty()) plans.pop_back();
    }
    cvreport::end_progress_line();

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

Search_Layout search_layout(int nx, int ny, int tnx, int tny)
{
    Search_Layout layout{nx, ny, false, 1};
    if (slow_transform_side(nx)) layout.fnx = smallest_235_size_from(nx + tnx - 1);
    if (slow_transform_side(ny)) layout.fny = smallest_235_size_from(ny + tny - 1);
    layout.extended = layout.fnx != nx || layout.fny != ny;
    return layout;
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

// The run-long store: the setup of the last problem searched, the budget
// for kept spectra, the device memory its blocks leave free, and whether new
// spectra are still kept. `lock` guards the setup and the kept spectra
// against their give-back, which any thread may ask for.
struct Search_Store {
    int templates = 0;
    size_t spectra_budget = 0;
    size_t keep_free = 0;
    bool keep_new = true;
    bool gave_back = false;        // no spectra are kept any more
    size_t given_back_bytes = 0;   // not yet taken by search_store_take_given_back
    std::unique_ptr<Search_Setup> setup;
    std::shared_mutex lock;
};

namespace {

// The store whose kept spectra a shortage of device memory takes back.
std::atomic<Search_Store*> giving_store{nullptr};

// Gives back every kept spectrum of the store, for good; true when that
// freed device memory. Waits for a search that reads the spectra.
bool give_back_kept_spectra()
{
    Search_Store* store = giving_store.load();
    if (store == nullptr) return false;
    std::unique_lock<std::shared_mutex> lock(store->lock);
    store->gave_back = true;
    size_t bytes = 0;
    if (store->setup)
        for (auto& spectra : store->setup->spectra)
            if (spectra) bytes += spectra->give_back();
    store->given_back_bytes += bytes;
    return bytes > 0;
}

}  // namespace

Search_Store* search_store_new(int templates, size_t spectra_budget, size_t keep_free)
{
    Search_Store* store = new Search_Store();
    store->templates = templates;
    store->spectra_budget = spectra_budget;
    store->keep_free = keep_free;
    giving_store.store(store);
    cvgpu::memory_giver().store(give_back_kept_spectra);
    return store;
}

void search_store_delete(Search_Store* store)
{
    Search_Store* expected = store;
    if (giving_store.compare_exchange_strong(expected, nullptr))
        cvgpu::memory_giver().store(nullptr);
    delete store;
}

void search_store_keep_new_spectra(Search_Store* store, bool keep)
{
    std::unique_lock<std::shared_mutex> lock(store->lock);
    store->keep_new = keep;
}

size_t search_store_take_given_back(Search_Store* store)
{
    std::unique_lock<std::shared_mutex> lock(store->lock);
    const size_t bytes = store->given_back_bytes;
    store->given_back_bytes = 0;
    return bytes;
}

namespace {

// The setup for this problem, made anew (and the kept spectra dropped) when
// the store's is for another one. The new setup is made outside the lock,
// since its allocations may ask for a give-back.
Search_Setup& setup_for(Search_Store& store, int nx, int ny, int tnx, int tny,
                        const std::vector<float>& angles, const Search_Layout& layout)
{
    {
        std::unique_lock<std::shared_mutex> lock(store.lock);
        if (store.setup && store.setup->fits(nx, ny, tnx, tny, angles, layout))
            return *store.setup;
        store.setup.reset();
    }
    auto setup = std::make_unique<Search_Setup>(nx, ny, tnx, tny, angles, layout, store.templates);
    std::unique_lock<std::shared_mutex> lock(store.lock);
    store.setup = std::move(setup);
    return *store.setup;
}

// The template's kept spectra, made at its first search while new spectra
// are kept, with as many slots as the budget has left (templates in order of
// first use), or null.
Template_Spectra* spectra_for(Search_Store& store, Search_Setup& setup, int template_index)
{
    if (template_index < 0 || template_index >= static_cast<int>(setup.spectra.size()))
        return nullptr;
    std::unique_lock<std::shared_mutex> lock(store.lock);
    const bool keep_new = store.keep_new && !store.gave_back;
    std::unique_ptr<Template_Spectra>& spectra = setup.spectra[static_cast<size_t>(template_index)];
    if (!spectra && keep_new) {
        const size_t values = half_spectrum_size(setup.layout.fnx, setup.layout.fny);
        size_t used = 0;
        for (const auto& other : setup.spectra)
            if (other) used += template_spectra_bytes(other->kept_count(), values);
        const size_t left = store.spectra_budget > used ? store.spectra_budget - used : 0;
        const size_t kept = template_spectra_fitting(setup.angles.size(), values, left);
        spectra = std::make_unique<Template_Spectra>(kept, values, store.keep_free);
    }
    if (spectra) spectra->set_filling(keep_new);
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

namespace {

Search_Layout layout_with_workers(int nx, int ny, int tnx, int tny, size_t angles)
{
    Search_Layout layout = search_layout(nx, ny, tnx, tny);
    layout.workers = search_workers(layout, angles);
    return layout;
}

}  // namespace

void search_store_prepare(Search_Store* store, int nx, int ny, int tnx, int tny, float psi_start,
                          float psi_end, float ang_step)
{
    const std::vector<float> angles = search_angles(psi_start, psi_end, ang_step);
    setup_for(*store, nx, ny, tnx, tny, angles,
              layout_with_workers(nx, ny, tnx, tny, angles.size()));
}

int pellimark_ccmax_psi_by_one_template(Search_Store* store, int template_index, float* m, float* w,
                                        float* S, float* P, int angle_flag, int nx, int ny,
                                        float* t, int tnx, int tny, float r, float psi_start,
                                        float psi_end, float ang_step)
{
    std::vector<float> angles = search_angles(psi_start, psi_end, ang_step);
    const Search_Layout layout = layout_with_workers(nx, ny, tnx, tny, angles.size());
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
        search_with_setup(setup, nullptr, nullptr, m, w, S, P, with_angles, t, r);
        return 0;
    }
    Search_Setup& setup = setup_for(*store, nx, ny, tnx, tny, angles, layout);
    Template_Spectra* spectra = spectra_for(*store, setup, template_index);
    search_with_setup(setup, spectra, &store->lock, m, w, S, P, with_angles, t, r);
    return 0;
}

Search_Device_Bytes search_device_bytes(int nx, int ny, int tnx, int tny, size_t angles)
{
    using cvgpu::device_buffer_bytes;
    const Search_Layout layout = layout_with_workers(nx, ny, tnx, tny, angles);
    const size_t workers = static_cast<size_t>(std::max(1, layout.workers));
    const size_t partials = side_by_side_workers(layout);
    const size_t frame = pixels_of(layout.fnx, layout.fny);
    const size_t spectrum = half_spectrum_size(layout.fnx, layout.fny);
    const size_t workspace = device_buffer_bytes<float>(pixels_of(tnx, tny)) +
                             2 * device_buffer_bytes<float>(frame) +
                             2 * device_buffer_bytes<float2>(spectrum) +
                             (partials > 0 ? device_buffer_bytes<float>(pixels_of(nx, ny)) +
                                                 device_buffer_bytes<int>(pixels_of(nx, ny))
                                           : 0);
    Search_Device_Bytes bytes;
    bytes.held = workers * workspace + device_buffer_bytes<float>(angles) +
                 2 * device_buffer_bytes<const float*>(partials) +
                 device_buffer_bytes<const float*>(1) + device_buffer_bytes<float2>(spectrum) +
                 (layout.extended ? device_buffer_bytes<float>(frame) : 0);
    // Every worker transforms with a plan of each kind of its own.
    const int plans = static_cast<int>(workers);
    const size_t r2c = fft_plan_device_bytes(layout.fnx, layout.fny, CUFFT_R2C, plans);
    const size_t c2r = fft_plan_device_bytes(layout.fnx, layout.fny, CUFFT_C2R, plans);
    bytes.at_work = std::max({r2c, workers * (r2c + c2r), hcuda_sum_device_bytes(pixels_of(nx, ny))});
    return bytes;
}

int pellimark_ccmax_by_one_template(float* m, float* w, float* S, int nx, int ny, float* t,
                                    int tnx, int tny, float r, float psi_start, float psi_end,
                                    float ang_step)
{
    return pellimark_ccmax_psi_by_one_template(m, w, S, nullptr, 0, nx, ny, t, tnx, tny, r,
                                               psi_start, psi_end, ang_step);
}
