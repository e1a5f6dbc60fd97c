// Particle windows: cutting windows out of a micrograph at the corners of a
// box list into a stack, pasting a stack back (plainly or with each particle
// matched to the statistics of the micrograph around it), and packing the
// windows of a device micrograph into a device stack. A stack of n windows of
// w x h holds window k at k*w*h.
#pragma once

#include "files/boxfile.h"
#include "platform/gpu.h"

// Window k is cut with its corner at (boxes[k].x, boxes[k].y); 0 where it
// lies outside the NX x NY micrograph.
void cpu_x2d_extract_ptcls_from_micrograph(float* particles, int w, int h, int n,
                                           const float* micrograph, int NX, int NY,
                                           const PTCL_BOX* boxes);
// Particle k is pasted with its corner at the box corner; pixels outside the
// micrograph are skipped.
void cpu_x2d_cp_ptcls_to_micrograph(float* micrograph, const float* particles, int NX, int NY,
                                    int w, int h, int n, const PTCL_BOX* boxes);
// For each box in order: the window at the box (as the micrograph is at that
// moment) gives the factors that carry reference i onto its mean and standard
// deviation; particle i is rescaled with them in place and pasted.
void cpu_x2d_norm_cp_ptcls_to_micrograph(float* micrograph, float* particles,
                                         const float* references, int NX, int NY, int w, int h,
                                         int n, const PTCL_BOX* boxes);
// Device form: copies the windows (size of the first box) of the boxes that
// lie inside (x >= 0, y >= 0, x + w < nx, y + h < ny) into consecutive slots
// of the device stack; the number copied.
int hcuda_2d_read_ptcls_to_2ds_from_boxes(float* d_stack, const PTCL_BOX* boxes, int n,
                                          const float* d_image, int nx, int ny);
