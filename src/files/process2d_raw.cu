// Host copy of particle windows from a micrograph section into a stack.
#include "files/process2d_raw.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

int host_2d_read_ptcls_to_2ds_from_boxes(float* stack, const PTCL_BOX* boxes, int n,
                                         const float* section, int nx, int ny)
{
    if (n <= 0) return 0;
    const int w = boxes[0].w, h = boxes[0].h;
    if (w <= 0 || h <= 0) return 0;
    const size_t size = static_cast<size_t>(w) * h;
    int count = 0;
    for (int k = 0; k < n; ++k) {
        // 64-bit range test: corners come from coordinate files.
        const int64_t x = boxes[k].x, y = boxes[k].y;
        if (x < 0 || y < 0 || x + w >= nx || y + h >= ny) {
            printf("Warning: box (%d %d %d %d)out of range, skip extracting this particle!\n",
                   boxes[k].x, boxes[k].y, boxes[k].w, boxes[k].h);
            continue;
        }
        for (int v = 0; v < h; ++v)
            memcpy(stack + k * size + static_cast<size_t>(v) * w,
                   section + static_cast<size_t>(y + v) * nx + x, w * sizeof(float));
        count++;
    }
    return count;
}
