// Host copy of particle windows from a micrograph section into a stack.
#include "files/process2d_raw.h"

#include <cstdio>
#include <cstring>

int host_2d_read_ptcls_to_2ds_from_boxes(float* stack, const PTCL_BOX* boxes, int n,
                                         const float* section, int nx, int ny)
{
    return copy_box_windows(
        boxes, n, nx, ny, false,
        [&](size_t to, size_t from, int w) {
            memcpy(stack + to, section + from, w * sizeof(float));
        },
        [](const PTCL_BOX& b) {
            printf("Warning: box (%d %d %d %d)out of range, skip extracting this particle!\n",
                   b.x, b.y, b.w, b.h);
        });
}
