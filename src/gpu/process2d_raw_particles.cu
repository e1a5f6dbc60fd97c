// Particle windows between a micrograph and a stack of particle images.
#include "gpu/process2d_raw_particles.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "files/math_utils.h"
#include "files/process2d_raw.h"
#include "gpu/cuda_general.h"
#include "gpu/process2d_raw_arith.h"
#include "gpu/process2d_raw_windows.h"
#include "platform/report.h"

namespace {

// Whether the w x h window at (ox, oy) shares a pixel with the NX x NY image,
// and whether its far edges stay within int so that per-pixel coordinates
// cannot overflow. Tested in 64 bits: corners come from coordinate files.
bool window_reaches_image(int ox, int oy, int w, int h, int NX, int NY)
{
    const int64_t x1 = static_cast<int64_t>(ox) + w, y1 = static_cast<int64_t>(oy) + h;
    return x1 > 0 && y1 > 0 && ox < NX && oy < NY && x1 <= INT_MAX && y1 <= INT_MAX;
}

void cut_window(float* window, int w, int h, const float* micrograph, int NX, int NY, int ox,
                int oy)
{
    if (window_reaches_image(ox, oy, w, h, NX, NY))
        cpu_x2d_extract_small_from_large(window, w, h, micrograph, NX, NY, ox, oy);
    else
        memset(window, 0, static_cast<size_t>(w) * h * sizeof(float));
}

void paste_window(float* micrograph, const float* window, int NX, int NY, int w, int h, int ox,
                  int oy)
{
    if (window_reaches_image(ox, oy, w, h, NX, NY))
        cpu_x2d_cp_small_to_large(micrograph, window, NX, NY, w, h, ox, oy);
}

}  // namespace

void cpu_x2d_extract_ptcls_from_micrograph(float* particles, int w, int h, int n,
                                           const float* micrograph, int NX, int NY,
                                           const PTCL_BOX* boxes)
{
    const size_t size = static_cast<size_t>(w) * h;
    for (int k = 0; k < n; ++k)
        cut_window(particles + k * size, w, h, micrograph, NX, NY, boxes[k].x, boxes[k].y);
}

void cpu_x2d_cp_ptcls_to_micrograph(float* micrograph, const float* particles, int NX, int NY,
                                    int w, int h, int n, const PTCL_BOX* boxes)
{
    const size_t size = static_cast<size_t>(w) * h;
    for (int k = 0; k < n; ++k)
        paste_window(micrograph, particles + k * size, NX, NY, w, h, boxes[k].x, boxes[k].y);
}

void cpu_x2d_norm_cp_ptcls_to_micrograph(float* micrograph, float* particles,
                                         const float* references, int NX, int NY, int w, int h,
                                         int n, const PTCL_BOX* boxes)
{
    const size_t size = static_cast<size_t>(w) * h;
    float* window = static_cast<float*>(malloc((size > 0 ? size : 1) * sizeof(float)));
    if (window == nullptr) CV_FATAL("cpu_x2d_norm_cp_ptcls_to_micrograph", "Not enough memory");
    for (int i = 0; i < n; ++i) {
        float* particle = particles + i * size;
        cut_window(window, w, h, micrograph, NX, NY, boxes[i].x, boxes[i].y);
        float k = 0.0f, b0 = 0.0f;
        cpu_x2d_get_linear_norm_factors(window, references + i * size, w, h, k, b0);
        hm_linear_norm_kb_inplace(particle, size, k, b0);
        paste_window(micrograph, particle, NX, NY, w, h, boxes[i].x, boxes[i].y);
    }
    free(window);
}

int hcuda_2d_read_ptcls_to_2ds_from_boxes(float* d_stack, const PTCL_BOX* boxes, int n,
                                          const float* d_image, int nx, int ny)
{
    return copy_box_windows(
        boxes, n, nx, ny, true,
        [&](size_t to, size_t from, int w) {
            memcpy_D2D(d_stack + to, d_image + from, w * sizeof(float));
            CV_CHECK(cudaDeviceSynchronize());
        },
        [](const PTCL_BOX&) {});
}
