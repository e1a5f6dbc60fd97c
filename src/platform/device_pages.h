// How a GPU rounds device allocations: the CUDA runtime maps large blocks in
// whole 2 MB pages and places small ones at 512-byte steps inside shared
// pages. The GPU build's allocations hold this much; the host layer's pretend
// device of fixed memory charges it; and the template spectra cache counts
// its blocks this way in both builds, so that its budget means the same.
#pragma once

#include <cstddef>

namespace cvgpu {

constexpr size_t kGpuPageBytes = size_t(2) << 20;

// Device memory that cudaMalloc of `bytes` holds on a GPU.
inline size_t gpu_allocation_bytes(size_t bytes)
{
    const size_t step = 512;
    const size_t unit = bytes >= kGpuPageBytes / 2 ? kGpuPageBytes : step;
    return (bytes + unit - 1) / unit * unit;
}

}  // namespace cvgpu
