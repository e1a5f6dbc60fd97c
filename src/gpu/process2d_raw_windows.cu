// Window pastes and cut-outs, tiling into a stack.
#include "gpu/process2d_raw_windows.h"

#include <cstddef>

#include "files/tiling.h"
#include "gpu/cuda_general.h"
#include "platform/launch_shapes.h"
#include "platform/report.h"

namespace {

using cvgpu::tile_block;
using cvgpu::tiles_covering;

}  // namespace

// ---------------------------------------------------------------------------
// Pasting

__global__ void cuda_x2d_cp_small_to_large_center(float* large, const float* small, int NX,
                                                  int NY, int w, int h)
{
    int ox = (NX - w) / 2;
    int oy = (NY - h) / 2;
    CV_FOR_ELEMENTS_2D(x, y, w, h) { large[(oy + y) * NX + ox + x] = small[y * w + x]; }
}

int hcuda_x2d_cp_small_to_large_center(float* large, const float* small, int NX, int NY, int w,
                                       int h)
{
    // A window larger than the frame would get a negative offset and be
    // written outside the large image.
    if (w > NX || h > NY) {
        CV_WARN("hcuda_x2d_cp_small_to_large_center",
                "small image larger than the large image, nothing pasted");
        return -1;
    }
    CV_LAUNCH_ELEMENTS(cuda_x2d_cp_small_to_large_center, tiles_covering(w, h), tile_block(), large,
                       small, NX, NY, w, h);
    CV_CHECK(cudaDeviceSynchronize());
    return 0;
}

__global__ void cuda_x2d_cp_small_to_large(float* large, const float* small, int NX, int NY, int w,
                                           int h, int ox, int oy)
{
    CV_FOR_ELEMENTS_2D(x, y, w, h)
    {
        int X = ox + x;
        int Y = oy + y;
        if (X >= 0 && X < NX && Y >= 0 && Y < NY) large[Y * NX + X] = small[y * w + x];
    }
}

void hcuda_x2d_cp_small_to_large(float* large, const float* small, int NX, int NY, int w, int h,
                                 int ox, int oy)
{
    CV_LAUNCH_ELEMENTS(cuda_x2d_cp_small_to_large, tiles_covering(w, h), tile_block(), large, small,
                       NX, NY, w, h, ox, oy);
    CV_CHECK(cudaDeviceSynchronize());
}

void cpu_x2d_cp_small_to_large(float* large, const float* small, int NX, int NY, int w, int h,
                               int ox, int oy)
{
    for (int y = 0; y < h; ++y) {
        int Y = oy + y;
        if (Y < 0 || Y >= NY) continue;
        for (int x = 0; x < w; ++x) {
            int X = ox + x;
            if (X >= 0 && X < NX)
                large[static_cast<size_t>(Y) * NX + X] = small[static_cast<size_t>(y) * w + x];
        }
    }
}

void cpu_x2d_cp_smalls_to_large(float* large, const float* smalls, int NX, int NY, int w, int h,
                                int n, const hint2* offsets)
{
    size_t size = static_cast<size_t>(w) * h;
    for (int k = 0; k < n; ++k)
        cpu_x2d_cp_small_to_large(large, smalls + k * size, NX, NY, w, h, offsets[k].x,
                                  offsets[k].y);
}

// ---------------------------------------------------------------------------
// Cutting out

void cpu_x2d_extract_small_from_large(float* small, int w, int h, const float* large, int NX,
                                      int NY, int ox, int oy)
{
    for (int y = 0; y < h; ++y) {
        int Y = oy + y;
        for (int x = 0; x < w; ++x) {
            int X = ox + x;
            bool inside = X >= 0 && X < NX && Y >= 0 && Y < NY;
            small[static_cast<size_t>(y) * w + x] =
                inside ? large[static_cast<size_t>(Y) * NX + X] : 0.0f;
        }
    }
}

void cpu_x2d_extract_smalls_from_large(float* smalls, int w, int h, int n, const float* large,
                                       int NX, int NY, const int2* offsets)
{
    size_t size = static_cast<size_t>(w) * h;
    for (int k = 0; k < n; ++k)
        cpu_x2d_extract_small_from_large(smalls + k * size, w, h, large, NX, NY, offsets[k].x,
                                         offsets[k].y);
}

// ---------------------------------------------------------------------------
// Tiling into a stack

int autogrids_tile_count(int nx, int ny, int& box, int step)
{
    require_tile_step("autogrids_tile_count", step);
    if (nx < box || ny < box) box = nx < ny ? nx : ny;
    return tiles_along(nx, box, step) * tiles_along(ny, box, step);
}

namespace {

// Copies the tiles row by row through copy_row(dst, src, count).
template <class CopyRow>
void read_autogrids(const float* image, int nx, int ny, float* stack, int box, int step,
                    CopyRow copy_row)
{
    int mx = (nx - box) / step;
    int my = (ny - box) / step;
    size_t tile_size = static_cast<size_t>(box) * box;
    for (int gy = 0; gy <= my; ++gy)
        for (int gx = 0; gx <= mx; ++gx) {
            float* tile = stack + (static_cast<size_t>(gy) * (mx + 1) + gx) * tile_size;
            for (int r = 0; r < box; ++r)
                copy_row(tile + static_cast<size_t>(r) * box,
                         image + static_cast<size_t>(gy * step + r) * nx + gx * step, box);
        }
}

}  // namespace

int host_2d_read_ptcls_to_2ds_from_autogrids(const float* image, int nx, int ny, float* stack,
                                             int& box, int step)
{
    require_tile_step("host_2d_read_ptcls_to_2ds_from_autogrids", step);
    if (nx < box || ny < box) {
        CV_WARN("host_2d_read_ptcls_to_2ds_from_autogrids",
                "boxsize larger than Nx or Ny, set as the smaller");
        box = nx < ny ? nx : ny;
    }
    read_autogrids(image, nx, ny, stack, box, step, [](float* dst, const float* src, int count) {
        for (int i = 0; i < count; ++i) dst[i] = src[i];
    });
    return 0;
}

int hcuda_2d_read_ptcls_to_2ds_from_autogrids(const float* image, int nx, int ny, float* stack,
                                              int& box, int step)
{
    require_tile_step("hcuda_2d_read_ptcls_to_2ds_from_autogrids", step);
    if (nx < box || ny < box) {
        CV_WARN("hcuda_2d_read_ptcls_to_2ds_from_autogrids",
                "boxsize larger than Nx or Ny, set as the smaller");
        box = nx < ny ? nx : ny;
    }
    read_autogrids(image, nx, ny, stack, box, step, [](float* dst, const float* src, int count) {
        memcpy_D2D(dst, src, sizeof(float) * count);
    });
    return 0;
}
