// Ice and contamination detection: outlier search per pick-grid cell on the
// local sigma and local average maps, the rejected-area file, the optional
// map images, and the mask of the rejected cells.
#include "picker/pellimark50_ice.h"

#include <cstdio>
#include <cstdlib>

#include "files/file_io.h"
#include "files/mrcfile.h"
#include "files/str_utils.h"
#include "files/temp_files.h"
#include "gpu/cuda_general.h"
#include "gpu/img_filter_local.h"
#include "picker/pellimark50_peaks.h"
#include "platform/device_buffer.h"
#include "platform/launch_shapes.h"
#include "platform/report.h"

namespace {

// One thread per cell in 16 x 16 blocks.
inline dim3 cell_grid(const Pick_Grid& grid)
{
    return cvgpu::tiles_covering(grid.grid_nx, grid.grid_ny);
}

}  // namespace

__global__ void cuda_find_sigma_grids(const float* La, const float* Ls, unsigned* outlier,
                                      float* cell_ave, float* cell_sigma, int nx, int ny, int g,
                                      float lave_min, float lave_max, float lsigma_cutoff)
{
    int gnx = (nx + g - 1) / g;
    int gny = (ny + g - 1) / g;
    Pick_Cell c;
    if (!pick_grid_thread_cell(nx, ny, gnx, gny, g, c)) return;

    unsigned first = static_cast<unsigned>(c.y0 * nx + c.x0);
    float rep_ave = La[first];
    float rep_sig = Ls[first];
    unsigned entry = 0;
    for (int y = c.y0; y < c.y1; ++y) {
        for (int x = c.x0; x < c.x1; ++x) {
            unsigned i = static_cast<unsigned>(y * nx + x);
            float s = Ls[i];
            float a = La[i];
            bool qualifies = (rep_sig < s && s > lsigma_cutoff) ||
                             (rep_ave > a && a < lave_min) || (rep_ave < a && a > lave_max);
            if (qualifies) {
                rep_sig = s;
                rep_ave = a;
                entry = i;
            }
        }
    }
    int k = c.cy * gnx + c.cx;
    cell_ave[k] = rep_ave;
    cell_sigma[k] = rep_sig;
    outlier[k] = entry;
}

void hcuda_find_sigma_grids(const float* La, const float* Ls, unsigned* outlier, float* cell_ave,
                            float* cell_sigma, int nx, int ny, int g, float lave_min,
                            float lave_max, float lsigma_cutoff)
{
    Pick_Grid grid = make_pick_grid(nx, ny, g);
    CV_LAUNCH(cuda_find_sigma_grids, cell_grid(grid), cvgpu::tile_block(), 0, La, Ls, outlier,
              cell_ave, cell_sigma, nx, ny, g, lave_min, lave_max, lsigma_cutoff);
    CV_CHECK(cudaDeviceSynchronize());
}

int output_ice_coord(const char* filename, const unsigned* outlier, const float* cell_ave,
                     const float* cell_sigma, int nx, int ny, int g, int shrink)
{
    Pick_Grid grid = make_pick_grid(nx, ny, g);
    FILE* fp = open_output_file(filename, "w");
    if (fp == nullptr) {
        print_cannot_write(filename);
        CV_FATAL("output_ice_coord", "open file failed.");
    }
    unsigned h = static_cast<unsigned>(g / 2);
    unsigned unx = static_cast<unsigned>(nx);
    unsigned uny = static_cast<unsigned>(ny);
    size_t cells = pick_grid_cells(grid);
    for (size_t k = 0; k < cells; ++k) {
        unsigned e = outlier[k];
        if (e == 0) continue;
        unsigned x = e % unx;
        unsigned y = e / unx;
        // Outlier pixels within h of an edge stay flagged but get no line.
        if (!(x < unx - h && y < uny - h && x > h && y > h)) continue;
        int bx = (static_cast<int>(x) - static_cast<int>(h)) * shrink;
        int by = (static_cast<int>(y) - static_cast<int>(h)) * shrink;
        int side = g * shrink;
        fprintf(fp, "%-8d%-8d%-8d%-8d\t%-8.6f\t%-8.6f\n", bx, by, side, side,
                static_cast<double>(cell_ave[k]), static_cast<double>(cell_sigma[k]));
    }
    // A failed write (a full disk) shows in the error flag, the flush or the close.
    CV_CLOSE_TEXT_OUTPUT(fp, filename, "output_ice_coord");
    return 0;
}

__global__ void cuda_2d_generate_mask_by_coords(float* mask, const float* image, int nx, int ny,
                                                int g, const unsigned* outlier, int val)
{
    (void)image;
    int gnx = (nx + g - 1) / g;
    int gny = (ny + g - 1) / g;
    Pick_Cell c;
    if (!pick_grid_thread_cell(nx, ny, gnx, gny, g, c)) return;
    float v = outlier[c.cy * gnx + c.cx] != 0 ? static_cast<float>(val)
                                              : 1.0f - static_cast<float>(val);
    for (int y = c.y0; y < c.y1; ++y)
        for (int x = c.x0; x < c.x1; ++x) mask[y * nx + x] = v;
}

int hcuda_2d_generate_mask_by_coords(float* mask, const float* image, int nx, int ny, int g,
                                     const unsigned* outlier, int val)
{
    Pick_Grid grid = make_pick_grid(nx, ny, g);
    CV_LAUNCH(cuda_2d_generate_mask_by_coords, cell_grid(grid), cvgpu::tile_block(), 0, mask, image,
              nx, ny, g, outlier, val);
    CV_CHECK(cudaDeviceSynchronize());
    return 0;
}

int hcuda_2d_ice_detect(const float* m, int nx, int ny, unsigned* outlier, const char* name,
                        const Corvane_Para* para)
{
    char rejected[CV_TEXT_BUFFER_SIZE], lave[CV_TEXT_BUFFER_SIZE], lsigma[CV_TEXT_BUFFER_SIZE];
    set_outname_by_suffix(rejected, name, "_rejected.box");
    set_outname_by_suffix(lave, name, "_lave.mrc");
    set_outname_by_suffix(lsigma, name, "_lsigma.mrc");
    Ice_Output_Names names;
    if (para->write_rejected_box) names.rejected = rejected;
    if (para->write_lave_mic) names.lave = lave;
    if (para->write_lsigma_mic) names.lsigma = lsigma;
    return hcuda_2d_ice_detect_to(m, nx, ny, outlier, names, para);
}

// Both maps and both cell grids, beside the local sigma's frame (the local
// average's is smaller).
size_t hcuda_2d_ice_detect_device_bytes(int nx, int ny, int g)
{
    const size_t cells = pick_grid_cells(make_pick_grid(nx, ny, g));
    const size_t pixels = static_cast<size_t>(nx) * static_cast<size_t>(ny);
    return 2 * cvgpu::device_buffer_bytes<float>(pixels) +
           2 * cvgpu::device_buffer_bytes<float>(cells) +
           hcuda_local_sigma_mpad_device_bytes(nx, ny);
}

int hcuda_2d_ice_detect_to(const float* m, int nx, int ny, unsigned* outlier,
                           const Ice_Output_Names& names, const Corvane_Para* para)
{
    int g = corvane_pick_grid_step(para);
    Pick_Grid grid = make_pick_grid(nx, ny, g);
    size_t cells = pick_grid_cells(grid);
    size_t pixels = static_cast<size_t>(nx) * static_cast<size_t>(ny);

    cvgpu::DeviceBuffer<float> Ls(pixels);
    cvgpu::DeviceBuffer<float> La(pixels);
    cvgpu::DeviceBuffer<float> d_ave(cells);
    cvgpu::DeviceBuffer<float> d_sigma(cells);
    const char* func = "hcuda_2d_ice_detect";
    unsigned* h_outlier = CV_HOST_ARRAY(unsigned, cells, "the outlier grid", func);
    float* h_ave = CV_HOST_ARRAY(float, cells, "the cell averages", func);
    float* h_sigma = CV_HOST_ARRAY(float, cells, "the cell sigmas", func);

    hcuda_2d_local_sigma_softR_mpad(Ls.get(), m, nx, ny, para->lsigma_radius_px,
                                    para->local_soft_width);
    hcuda_2d_local_ave_softR_mpad(La.get(), m, nx, ny, para->lave_radius_px,
                                  para->local_soft_width);
    hcuda_find_sigma_grids(La.get(), Ls.get(), outlier, d_ave.get(), d_sigma.get(), nx, ny, g,
                           para->lave_min, para->lave_max, para->lsigma_cutoff);

    memcpy_D2H(h_outlier, outlier, sizeof(unsigned) * cells);
    memcpy_D2H(h_ave, d_ave.get(), sizeof(float) * cells);
    memcpy_D2H(h_sigma, d_sigma.get(), sizeof(float) * cells);

    if (names.rejected != nullptr)
        output_ice_coord(names.rejected, h_outlier, h_ave, h_sigma, nx, ny, g, para->shrink);
    const float apix = shrunk_pixel_size(*para);
    if (names.lave != nullptr) mrcf_write_xyz_ddata(names.lave, La.get(), nx, ny, 1, apix);
    if (names.lsigma != nullptr) mrcf_write_xyz_ddata(names.lsigma, Ls.get(), nx, ny, 1, apix);

    free(h_outlier);
    free(h_ave);
    free(h_sigma);
    return 0;
}
