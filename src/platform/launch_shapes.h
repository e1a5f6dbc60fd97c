// Launch shapes of the library's kernels: 2D operations run blocks of
// 16 x 16 threads over a grid rounded up to cover the image; 1D operations
// run blocks of 1024 threads, one thread per element.
#pragma once

#include <cstddef>

#include "platform/gpu.h"

namespace cvgpu {

constexpr unsigned kTileSide = 16;
constexpr unsigned kLineThreads = 1024;

// The 16 x 16 block of a 2D operation.
inline dim3 tile_block() { return dim3(kTileSide, kTileSide); }

// The grid of 16 x 16 tiles covering w x h elements; no blocks when either
// side is not positive.
inline dim3 tiles_covering(int w, int h)
{
    if (w <= 0 || h <= 0) return dim3(0, 0);
    return dim3((static_cast<unsigned>(w) + kTileSide - 1) / kTileSide,
                (static_cast<unsigned>(h) + kTileSide - 1) / kTileSide);
}

// Blocks of `threads` threads covering n elements: n / threads rounded up.
constexpr size_t blocks_covering(size_t n, size_t threads = kLineThreads)
{
    return (n + threads - 1) / threads;
}

// The grid of 1024-thread blocks covering n elements.
inline dim3 line_grid(size_t n) { return dim3(static_cast<unsigned>(blocks_covering(n))); }

// n / 1024 + 1 blocks of 1024 threads: the older rounding, one block more
// than covering needs when n is a multiple of 1024 (the kernels guard the
// extra threads).
inline dim3 line_grid_plus_one(size_t n)
{
    return dim3(static_cast<unsigned>(n / kLineThreads + 1));
}

}  // namespace cvgpu
