// Rotational template search: for one template and one prepared micrograph,
// the best normalised cross-correlation score over all in-plane angles at
// each pixel (score map S) and the angle that gave it (angle map P).
//
// After a call, S(X, Y) scores the rotated template laid over the micrograph
// with its top-left corner at (X - (nx/2 - ox), Y - (ny/2 - oy)), where
// (ox, oy) = ((nx - tnx)/2, (ny - tny)/2) is the paste offset of the
// template in a frame of the micrograph's size. The correlation is circular.
#pragma once

#include <vector>

#include "platform/gpu.h"

// Running maxima, one thread per pixel (16 x 16 blocks): where S[i] < C[i]
// (strict, ordered: ties keep the earlier angle, NaN never enters) S[i]
// takes C[i] and, in the psi form, P[i] takes angle.
__global__ void cuda_update_ccmax_psi_2d(float* S, const float* C, float* P, float angle, int nx,
                                         int ny);
__global__ void cuda_update_ccmax_2d(float* S, const float* C, int nx, int ny);
void hcuda_update_ccmax_psi_2d(float* S, const float* C, float* P, float angle, int nx, int ny);
void hcuda_update_ccmax_2d(float* S, const float* C, int nx, int ny);

// Several correlation maps merged into the running maximum in one pass, in
// their order: per pixel the same comparisons, in the same order, as one
// update per map, so the maps come out bit for bit the same. corr and angle
// are device arrays of count map pointers and angles. Each map holds a
// circular correlation of the nx x ny micrograph in rows of `pitch` values
// and is read at ((x + ox) mod nx, (y + oy) mod ny) for pixel (x, y) (0 <= ox
// < nx, 0 <= oy < ny): pitch nx and offsets 0 read a map of the micrograph's
// size as it is; an extended layout's correlation frame is read with the
// template's paste offset, which gives the circular correlation of the
// original size with zero shift at element (0, 0).
__global__ void cuda_update_ccmax_batch_2d(float* S, float* P, int with_angles,
                                           const float* const* corr, const float* angle,
                                           int count, int nx, int ny, int pitch, int ox, int oy);
void hcuda_update_ccmax_batch_2d(float* S, float* P, int with_angles, const float* const* corr,
                                 const float* angle, int count, int nx, int ny, int pitch, int ox,
                                 int oy);

// Partial running maxima, for angles correlated side by side: each worker
// keeps its own maxima over the angles it correlates, in increasing angle
// order, with the index of the angle that set each pixel (-1: none yet),
// and the partials are combined afterwards. Since within a partial ties keep
// the earlier angle, combining per pixel by the greater score, ties going to
// the earlier angle index, gives the maps of one update per angle in angle
// order bit for bit, however the angles were shared out.
//
// Reset: S = -inf and I = -1 over nx x ny.
__global__ void cuda_ccmax_partial_reset_2d(float* S, int* I, int nx, int ny);
void hcuda_ccmax_partial_reset_2d(float* S, int* I, int nx, int ny);
// One map of angle index `index` into a partial: where S[i] < the map's value
// (read as by the batch merge below, at pitch and offset) S[i] takes it and
// I[i] takes index.
__global__ void cuda_ccmax_partial_update_2d(float* S, int* I, const float* corr, int index,
                                             int nx, int ny, int pitch, int ox, int oy);
void hcuda_ccmax_partial_update_2d(float* S, int* I, const float* corr, int index, int nx, int ny,
                                   int pitch, int ox, int oy);
// The count partials (device arrays of pointers) into the running maximum
// S (and, with_angles, the angle map P, from the device array angle of the
// angles by index): per pixel the partial with the greatest score, the one
// with the smallest angle index among equal ones, replaces S[i] (and P[i])
// when any partial has an angle there; S[i] stays otherwise.
__global__ void cuda_ccmax_partials_combine_2d(float* S, float* P, int with_angles,
                                               const float* const* partial_S,
                                               const int* const* partial_I, int count,
                                               const float* angle, int nx, int ny);
void hcuda_ccmax_partials_combine_2d(float* S, float* P, int with_angles,
                                     const float* const* partial_S, const int* const* partial_I,
                                     int count, const float* angle, int nx, int ny);

// The angles the search visits: psi_start, then running single-precision
// sums psi += ang_step while psi_end > psi.
std::vector<float> search_angles(float psi_start, float psi_end, float ang_step);

// The search over device arrays: micrograph m and mask w (nx x ny), score
// map S and angle map P (nx x ny, caller-owned), template t (tnx x tny,
// tnx <= nx, tny <= ny), template radius r (shrunk pixels). P is written
// only when angle_flag is nonzero and P is not null. Prints one "." per
// angle, then a line end. Returns 0.
int pellimark_ccmax_psi_by_one_template(float* m, float* w, float* S, float* P, int angle_flag,
                                        int nx, int ny, float* t, int tnx, int tny, float r,
                                        float psi_start, float psi_end, float ang_step);
// Run-long storage of the search (pellimark50_search.cu): per-worker
// workspaces, plans and, within a budget in bytes, every template's frame
// spectra at every angle, computed by the first search of each template and
// read back by the later ones. The maps are the same bit for bit with and
// without it. Made for `templates` templates; a search of other sizes or
// angles than the store's last one starts it afresh. A block of kept
// spectra is allocated only while the device's free memory leaves
// `keep_free` bytes beside it. While the newest store lives, a checked
// allocation of any thread that runs out of device memory makes it give
// every kept spectrum back, for good, and is then tried once more.
struct Search_Store;
Search_Store* search_store_new(int templates, size_t spectra_budget, size_t keep_free);
void search_store_delete(Search_Store* store);
// Makes the store's run-long storage for searches of nx x ny micrographs
// with tnx x tny templates at the angles from psi_start to psi_end (what
// search_device_bytes counts as held), before the first search.
void search_store_prepare(Search_Store* store, int nx, int ny, int tnx, int tny, float psi_start,
                          float psi_end, float ang_step);
// The device memory the store has given back since the last call (0: none).
size_t search_store_take_given_back(Search_Store* store);
// Whether the searches from now on keep spectra not kept yet (on at first);
// kept ones are read back either way. Off where no later search would read
// them back.
void search_store_keep_new_spectra(Search_Store* store, bool keep);

// The search above for template number template_index (0 <= index <
// templates) of a run, with the run's store.
int pellimark_ccmax_psi_by_one_template(Search_Store* store, int template_index, float* m,
                                        float* w, float* S, float* P, int angle_flag, int nx,
                                        int ny, float* t, int tnx, int tny, float r,
                                        float psi_start, float psi_end, float ang_step);

// Device memory of a run's searches of an nx x ny micrograph with tnx x tny
// templates at `angles` angles, kept spectra aside: `held` from the first
// search to the end of the run (the workers' workspaces, the micrograph's
// spectrum, the lists), `at_work` only while a search runs (its plans, or
// the sums of its normalisation).
struct Search_Device_Bytes {
    size_t held;
    size_t at_work;
};
Search_Device_Bytes search_device_bytes(int nx, int ny, int tnx, int tny, size_t angles);

// The same without angle map.
int pellimark_ccmax_by_one_template(float* m, float* w, float* S, int nx, int ny, float* t,
                                    int tnx, int tny, float r, float psi_start, float psi_end,
                                    float ang_step);

// How a search transforms: the transform size (fnx, fny) is (nx, ny), except
// that a side with a prime factor above 7 is transformed at the smallest
// 2-3-5 size holding the micrograph plus the template, on the periodically
// extended micrograph; `workers` angles are correlated at once.
struct Search_Layout {
    int fnx, fny;
    bool extended;
    int workers;
};
Search_Layout search_layout(int nx, int ny, int tnx, int tny);

// The search with a given layout and angle list (the entry points above
// choose both), with a run's store or (null) storage of its own; the maps do
// not depend on the number of workers nor on the store.
int pellimark_ccmax_search(float* m, float* w, float* S, float* P, int angle_flag, int nx, int ny,
                           float* t, int tnx, int tny, float r, const std::vector<float>& angles,
                           const Search_Layout& layout, Search_Store* store = nullptr,
                           int template_index = 0);

// E (fnx x fny) = the micrograph m (nx x ny) repeated periodically.
__global__ void cuda_2d_periodic_extend(float* E, const float* m, int nx, int ny, int fnx, int fny);
void hcuda_2d_periodic_extend(float* E, const float* m, int nx, int ny, int fnx, int fny);

// Normalisation constant D of the scores: sqrtf(Et * Em * A / M) with
// A = pi r^2, Em = sum m^2 w, Et = sum t^2, M = sum w, in that order.
float search_score_norm(const float* m, const float* w, int nx, int ny, const float* t, int tnx,
                        int tny, float r);
