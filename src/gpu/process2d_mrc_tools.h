// File-to-file image tools: each reads one or more MRC files, applies one
// image operation on the host or the GPU and writes a new float (mode 2) MRC
// file; each returns 0. Tools that copy the input's header keep every field
// but the sizes and the mode, statistics included (not recomputed), and read
// any pixel mode the readers accept. An output that is the input file
// itself is refused before anything is written. Failures end the program
// with status 1.
#pragma once

#include "gpu/process2d_raw_affine.h"

// Axes y and z exchanged: output pixel (x, z, y) is input pixel (x, y, z).
int mrcf_flipyz(const char* in_name, const char* out_name);
// The sections in reverse order.
int mrcf_upsidedown(const char* in_name, const char* out_name);
// One single-section file per section, named prefix + six-digit section
// number + ".mrc", each with its own recomputed statistics.
int mrcf_split(const char* in_name, const char* prefix);

// Section 0 resampled on the GPU and written as a one-section file.
// Rotation by +angle degrees about the image centre.
int mrcf_cuda_2d_rotate(const char* in_name, const char* out_name, float angle);
// Shift by (tx, ty), then rotation by +angle about the image centre.
int mrcf_cuda_2d_translate_rotate(const char* in_name, const char* out_name, float tx, float ty,
                                  float angle);
// Block-mean shrink by the integer factor s (at least 1): nx/s x ny/s.
int mrcf_cuda_2d_shrink(const char* in_name, const char* out_name, int s);
// The affine transform m about the image centre; flag as hcuda_2d_transform.
int mrcf_cuda_2d_transform(const char* in_name, const char* out_name, TransMat2D m, int flag);
// Every section rescaled by s (finite, above 0): trunc(nx*s) x trunc(ny*s) x nz.
int mrcf_cuda_2ds_scale(const char* in_name, const char* out_name, float s);

// A soft disc mask of nx x ny, radius R and edge width w, centred.
int mrcf_mask2d_create(const char* out_name, int nx, int ny, float R, float w);

// The particles of a stack pasted into the micrograph (a float file) at the
// corners of the coordinate file's boxes, one section per box, written as
// the micrograph's name with the ending "_prp.mrc".
int mrcf_x2d_cp_ptcls_to_micrograph(const char* micrograph, const char* stack,
                                    const char* coords);
// The same with each particle first matched to the micrograph's mean and
// standard deviation under it, through the reference stack of the same size.
int mrcf_x2d_norm_cp_ptcls_to_micrograph(const char* micrograph, const char* stack,
                                         const char* references, const char* coords);
// Normalised cross-correlation map of section 0 of two images of one size
// and mode, zero shift at (nx/2, ny/2).
int mrcf_x2d_ccf(const char* first, const char* second, const char* out_name);
