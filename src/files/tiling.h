// Regular tilings of an image side: tiles of `size` pixels whose corners lie
// `step` pixels apart, as cut by the tiling readers and the tile spectra.
#pragma once

#include "platform/report.h"

// Ends the program with func's fatal line unless step is at least 1: the
// tile counts divide by it, and a negative step would tile nothing.
inline void require_tile_step(const char* func, int step)
{
    if (step < 1) CV_FATAL(func, "tile step must be at least 1");
}

// Tiles along a side of n pixels, step >= 1; none when the side is shorter
// than one tile, so no tile reaches past the image's last row or column.
inline int tiles_along(int n, int size, int step)
{
    return n < size ? 0 : (n - size) / step + 1;
}
