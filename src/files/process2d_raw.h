// Host copy of particle windows from a micrograph section into a stack.
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/boxfile.h"

// Window size: the first box's w x h. Box k is copied into section k of the
// stack when x >= 0, y >= 0, x + w < nx and y + h < ny; otherwise a warning
// names it and section k is left as it was. Returns the number copied.
int host_2d_read_ptcls_to_2ds_from_boxes(float* stack, const PTCL_BOX* boxes, int n,
                                         const float* section, int nx, int ny);

// The box walk of the stack readers. The window is the first box's w x h;
// nothing is copied when n <= 0 or a side is not positive. A box whose window
// lies inside the nx x ny section (x >= 0, y >= 0, x + w < nx, y + h < ny,
// tested in 64 bits: corners come from coordinate files) is copied row by row
// with copy_row(stack_offset, section_offset, w) into stack section k, or with
// `packed` into the next free section; any other box is passed to
// on_outside(box). Returns the number of boxes copied.
template <class CopyRow, class OnOutside>
int copy_box_windows(const PTCL_BOX* boxes, int n, int nx, int ny, bool packed,
                     CopyRow copy_row, OnOutside on_outside)
{
    if (n <= 0) return 0;
    const int w = boxes[0].w, h = boxes[0].h;
    if (w <= 0 || h <= 0) return 0;
    const size_t size = static_cast<size_t>(w) * h;
    int count = 0;
    for (int k = 0; k < n; ++k) {
        const int64_t x = boxes[k].x, y = boxes[k].y;
        if (x < 0 || y < 0 || x + w >= nx || y + h >= ny) {
            on_outside(boxes[k]);
            continue;
        }
        const size_t section = static_cast<size_t>(packed ? count : k) * size;
        for (int r = 0; r < h; ++r)
            copy_row(section + static_cast<size_t>(r) * w, static_cast<size_t>(y + r) * nx + x, w);
        count++;
    }
    return count;
}
