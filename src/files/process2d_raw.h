// Host copy of particle windows from a micrograph section into a stack.
#pragma once

#include "files/boxfile.h"

// Window size: the first box's w x h. Box k is copied into section k of the
// stack when x >= 0, y >= 0, x + w < nx and y + h < ny; otherwise a warning
// names it and section k is left as it was. Returns the number copied.
int host_2d_read_ptcls_to_2ds_from_boxes(float* stack, const PTCL_BOX* boxes, int n,
                                         const float* section, int nx, int ny);
