// Ice and contamination detection on the pick grid, and the mask built from it.
//
// From the local sigma and local average maps of the normalised shrunk
// micrograph, each cell of the pick grid gets at most one outlier pixel. The
// outlier grid (one unsigned pixel index per cell, 0 = not flagged) marks the
// rejected cells: they are written to "_rejected.box", cut out of the mask,
// and serve as the exclusion list of the grid peak search.
#pragma once

#include "picker/pellimark50_para.h"
#include "platform/gpu.h"

// Local statistics, outlier search, host copy, "_rejected.box" (always) and
// on request "_lave.mrc" / "_lsigma.mrc". m: device, nx x ny, normalised to
// mean 0 and deviation 1. outlier: device grid of grid_nx * grid_ny entries
// for the run's grid step; it is overwritten and keeps its content for the
// mask builder and the peak search. Returns 0.
int hcuda_2d_ice_detect(const float* m, int nx, int ny, unsigned* outlier, const char* name,
                        const Corvane_Para* para);

// The files ice detection writes, each named by the caller; a null name
// writes no file even when the parameter record asks for it.
struct Ice_Output_Names {
    const char* rejected = nullptr;  // "_rejected.box"
    const char* lave = nullptr;      // "_lave.mrc"
    const char* lsigma = nullptr;    // "_lsigma.mrc"
};
// The same detection writing to the given names (the run driver passes the
// temporary names of the micrograph's output set).
int hcuda_2d_ice_detect_to(const float* m, int nx, int ny, unsigned* outlier,
                           const Ice_Output_Names& names, const Corvane_Para* para);
// Device memory the detection on an nx x ny micrograph with pick-grid cell
// side g holds at most.
size_t hcuda_2d_ice_detect_device_bytes(int nx, int ny, int g);

// Outlier search of every cell, one thread per cell. A pixel becomes the
// cell's representative when, against the running representative (which
// starts at the cell's first pixel with entry 0), its local sigma is greater
// and above lsigma_cutoff, or its local average is lower and below lave_min,
// or greater and above lave_max (strict comparisons; NaN never qualifies).
// Writes the last representative's pixel index, average and sigma per cell.
__global__ void cuda_find_sigma_grids(const float* La, const float* Ls, unsigned* outlier,
                                      float* cell_ave, float* cell_sigma, int nx, int ny, int g,
                                      float lave_min, float lave_max, float lsigma_cutoff);
void hcuda_find_sigma_grids(const float* La, const float* Ls, unsigned* outlier, float* cell_ave,
                            float* cell_sigma, int nx, int ny, int g, float lave_min,
                            float lave_max, float lsigma_cutoff);

// Writes one line per flagged cell whose outlier pixel (x, y) lies more than
// h = g/2 from every edge: box corner (x - h, y - h) and side g, all times
// shrink, then the cell's local average and sigma. Host arrays. Returns 0;
// a file that cannot be created ends the program.
int output_ice_coord(const char* filename, const unsigned* outlier, const float* cell_ave,
                     const float* cell_sigma, int nx, int ny, int g, int shrink);

// Mask over whole cells: (float)val over every flagged cell, 1 - val over the
// others. image is not read. Device arrays. Returns 0.
__global__ void cuda_2d_generate_mask_by_coords(float* mask, const float* image, int nx, int ny,
                                                int g, const unsigned* outlier, int val);
int hcuda_2d_generate_mask_by_coords(float* mask, const float* image, int nx, int ny, int g,
                                     const unsigned* outlier, int val);
