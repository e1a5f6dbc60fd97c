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
// The same without angle map.
int pellimark_ccmax_by_one_template(float* m, float* w, float* S, int nx, int ny, float* t,
                                    int tnx, int tny, float r, float psi_start, float psi_end,
                                    float ang_step);

// Normalisation constant D of the scores: sqrtf(Et * Em * A / M) with
// A = pi r^2, Em = sum m^2 w, Et = sum t^2, M = sum w, in that order.
float search_score_norm(const float* m, const float* w, int nx, int ny, const float* t, int tnx,
                        int tny, float r);
