// The one include for CUDA facilities. Under nvcc it is the CUDA runtime and
// cuFFT; in the host build it is our own host layer, which runs kernels on
// the CPU and checks device/host pointer use.
#pragma once

#if defined(__CUDACC__)

#include <cuda_runtime.h>
#include <cufft.h>

// Launch a kernel; a grid with a zero dimension launches nothing (the
// runtime would reject it).
#define CV_LAUNCH(kernel, grid, block, shared_bytes, ...)                       \
    do {                                                                        \
        dim3 cv_grid_(grid);                                                    \
        if (cv_grid_.x != 0 && cv_grid_.y != 0 && cv_grid_.z != 0)              \
            kernel<<<cv_grid_, (block), (shared_bytes)>>>(__VA_ARGS__);         \
    } while (0)

// Phased kernels (see docs/DEVELOPING.md): on the GPU every thread runs every
// phase itself and the barrier is __syncthreads().
#define CV_BLOCK_KERNEL() ((void)0)
#define CV_FOR_EACH_THREAD if (true)
#define CV_FOR_THREADS_X_BELOW(limit) if (threadIdx.x < (limit))
#define CV_BARRIER() __syncthreads()
#define CV_SHARED_FLOAT(name) extern __shared__ float name[]

#else

#include "platform/host_layer.h"

#endif
