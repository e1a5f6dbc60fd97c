// The one seam between the two builds of the program's sources, and the only
// header that knows which build it is. CMake defines CORVANE_HOST_BUILD for
// the host build, whose CUDA runtime, kernel launches and cuFFT are the host
// layer's; without it this is the CUDA runtime and cuFFT themselves (under
// nvcc, or under the C++ compiler for code linked against the nvcc-built
// library, which can use everything here except the kernel launch).
//
// Shared code asks this header for what differs between the builds: the
// kernel launch, phased kernels, a parallel loop over independent work, the
// number of work items worth running side by side, the device memory an
// allocation holds, the checking of pieces of one allocation and the device
// code the program carries; and for a host
// thread that drives the same device as the thread that starts it.
#pragma once

#include <cstddef>
#include <thread>
#include <utility>

#include "platform/device_pages.h"

#if defined(CORVANE_HOST_BUILD)

#define CORVANE_GPU_SEAM 1
#include "platform/host_launch.h"

namespace cvgpu {

// body(i) for every i in [0, n), side by side on the host's workers, each
// with the calling thread's current device.
template <class F>
void parallel_for(size_t n, F&& body)
{
    ::hostlayer::parallel_for(n, body);
}

// How many independent work items run side by side: the host's workers.
inline int concurrent_slots() { return ::hostlayer::worker_count(); }

// Device memory that cudaMalloc of `bytes` holds: the host layer's charge (the
// GPU's pages on a pretend device of fixed memory, else its own block).
inline size_t device_allocation_bytes(size_t bytes) { return ::hostlayer::device_block_bytes(bytes); }

// The least device memory the program leaves free for what it cannot
// foresee: a GPU's 256 MB, or less where the host layer pretends less.
inline size_t least_device_headroom() { return ::hostlayer::least_headroom_bytes(); }

// Pieces of one device allocation handed out on their own (a run's
// workspace, platform/device_workspace.h): the host layer checks each piece
// as an allocation of its own and fills it as a fresh block when taken.
inline void carve_device_block(void* block, size_t bytes) { ::hostlayer::carve_device_block(block, bytes); }
inline void take_device_piece(void* piece, size_t bytes) { ::hostlayer::take_device_piece(piece, bytes); }
inline void give_device_piece(void* piece) { ::hostlayer::give_device_piece(piece); }

// The device code the program carries (see platform/gpu_code.h): what the
// host layer pretends, the build's own list unless a setting names another.
inline const char* program_gpu_code() { return ::hostlayer::pretend_gpu_code(); }

}  // namespace cvgpu

#else

#include <cuda_runtime.h>
#include <cufft.h>

// The launch itself; the status check is added below.
#define CV_LAUNCH_KERNEL(kernel, grid, block, shared_bytes, ...) \
    kernel<<<(grid), (block), (shared_bytes)>>>(__VA_ARGS__)

// Phased kernels (see docs/DEVELOPING.md): on the GPU every thread runs every
// phase itself and the barrier is __syncthreads().
#define CV_BLOCK_KERNEL() ((void)0)
#define CV_FOR_EACH_THREAD if (true)
#define CV_FOR_THREADS_X_BELOW(limit) if (threadIdx.x < (limit))
#define CV_BARRIER() __syncthreads()
#define CV_SHARED_FLOAT(name) extern __shared__ float name[]

// Element-wise kernels (see docs/DEVELOPING.md): on the GPU the element
// launch is the launch, and an element statement acts on the thread's own
// element (x, y) when it lies inside w x h (inside columns [x_from, x_to)
// and rows below h).
#define CV_LAUNCH_ELEMENT_KERNEL CV_LAUNCH_KERNEL
#define CV_FOR_ELEMENTS_2D_COLUMNS(x, y, x_from, x_to, h)                   \
    if (const int x = blockIdx.x * blockDim.x + threadIdx.x,                \
        y = blockIdx.y * blockDim.y + threadIdx.y;                          \
        x >= (x_from) && x < (x_to) && y < (h))
#define CV_FOR_ELEMENTS_2D(x, y, w, h) CV_FOR_ELEMENTS_2D_COLUMNS(x, y, 0, w, h)

namespace cvgpu {

// One host thread drives the GPU: independent work runs one item after
// another, on the calling thread and so on its current device.
template <class F>
void parallel_for(size_t n, F&& body)
{
    for (size_t i = 0; i < n; ++i) body(i);
}

inline int concurrent_slots() { return 1; }

// Device memory that cudaMalloc of `bytes` holds: the runtime's pages.
inline size_t device_allocation_bytes(size_t bytes) { return gpu_allocation_bytes(bytes); }

// The least device memory the program leaves free for what it cannot
// foresee (cuFFT's and the driver's own, other processes' growth).
inline size_t least_device_headroom() { return size_t(256) << 20; }

// Pieces of one device allocation: on a GPU plain addresses inside it.
inline void carve_device_block(void*, size_t) {}
inline void take_device_piece(void*, size_t) {}
inline void give_device_piece(void*) {}

// The device code the program carries (see platform/gpu_code.h), as CMake
// recorded it from the architectures built.
inline const char* program_gpu_code() { return CORVANE_GPU_CODE; }

}  // namespace cvgpu

#endif

#if !defined(CORVANE_LOWEST_COMPUTE_CAPABILITY)
#error "CMake records the build's lowest compute capability in CORVANE_LOWEST_COMPUTE_CAPABILITY"
#endif
#if !defined(CORVANE_GPU_CODE)
#error "CMake records the build's device code list in CORVANE_GPU_CODE"
#endif

namespace cvgpu {

// The lowest compute capability the build carries device code for, as
// major * 10 + minor: the oldest architecture the GPU build was compiled for,
// the pretend device's 3.0 in the host build.
constexpr int kLowestComputeCapability = CORVANE_LOWEST_COMPUTE_CAPABILITY;

// True while compiling device code (nvcc's device pass), false for host code
// of either build: for the few helpers whose device form is written apart.
__host__ __device__ constexpr bool compiling_device_code()
{
#if defined(__CUDA_ARCH__)
    return true;
#else
    return false;
#endif
}

}  // namespace cvgpu

#include "platform/gpu_check.h"

namespace cvgpu {

// Starts work() on a new host thread that first makes the calling thread's
// current device its own. The CUDA runtime keeps the current device per host
// thread and a new thread starts on device 0, so a thread that allocates,
// launches, copies or plans must be started this way to work on the run's
// device. Throws std::system_error when no thread can be started.
template <class F>
std::thread device_thread(F&& work)
{
    int device = 0;
    CV_CHECK(cudaGetDevice(&device));
    return std::thread([device, work = std::forward<F>(work)]() mutable {
        CV_CHECK(cudaSetDevice(device));
        work();
    });
}

}  // namespace cvgpu

// Launches a kernel through `launcher` on grid x block with dynamic shared
// memory, then checks the launch status; a grid with a zero dimension
// launches nothing (the runtime would reject it). Arguments are evaluated once.
#define CV_LAUNCH_CHECKED(launcher, kernel, grid, block, shared_bytes, ...)                   \
    do {                                                                                      \
        const dim3 cv_grid_(grid);                                                            \
        if (cv_grid_.x != 0 && cv_grid_.y != 0 && cv_grid_.z != 0) {                          \
            launcher(kernel, cv_grid_, dim3(block), (shared_bytes), ##__VA_ARGS__);           \
            ::cvgpu::check_status(cudaGetLastError(), "launch of " #kernel, __func__,          \
                                  __FILE__, __LINE__);                                        \
        }                                                                                     \
    } while (0)

// A kernel launch, checked.
#define CV_LAUNCH(kernel, grid, block, shared_bytes, ...) \
    CV_LAUNCH_CHECKED(CV_LAUNCH_KERNEL, kernel, grid, block, shared_bytes, ##__VA_ARGS__)

// The launch of an element-wise kernel (element statements, no shared
// memory), checked: on the GPU a plain launch; on the host the
// kernel runs as vectorisable loops over bands of rows.
#define CV_LAUNCH_ELEMENTS(kernel, grid, block, ...) \
    CV_LAUNCH_CHECKED(CV_LAUNCH_ELEMENT_KERNEL, kernel, grid, block, 0, ##__VA_ARGS__)
