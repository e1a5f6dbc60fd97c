// Host layer, launch internals: how a kernel launch, a phased kernel and a
// parallel loop run on the worker pool. Only platform/gpu.h (and the host
// layer's own sources) include this; the program's sources see the launch
// through gpu.h's macros.
#pragma once

#if !defined(CORVANE_GPU_SEAM)
#error "include platform/gpu.h, not platform/host_launch.h"
#endif

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/host_cuda.h"

namespace hostlayer {

// Set by a phased kernel's first thread once it has run the whole block, so
// the block's other threads need not be called.
extern __thread bool block_complete;

// Worker pool.
int worker_count();
bool in_worker();  // true on a worker running parallel work (launches there run serially)

// Run body(i) for i in [0, n) on the worker pool; returns when all are done.
// Called from inside parallel work it runs serially on the calling thread.
struct IndexTask {
    void (*call)(void* context, size_t index);
    void* context;
};
void parallel_for(size_t n, IndexTask task);

template <class F>
void parallel_for(size_t n, F&& body)
{
    using Fn = std::remove_reference_t<F>;
    IndexTask task{[](void* c, size_t i) { (*static_cast<Fn*>(c))(i); },
                   const_cast<void*>(static_cast<const void*>(&body))};
    parallel_for(n, task);
}

// Aborts with a message naming the kernel and the argument.
void check_kernel_pointer(const char* kernel, int arg_index, const void* p);

// The calling thread's last error, as cudaGetLastError returns it.
void set_last_error(cudaError_t err);

// Kinds of call that CORVANE_HOST_FAIL can make fail (host_faults.cpp).
enum class CallKind { malloc, launch, plan, exec };
// True when this call of the kind is the one the setting names.
bool injected_failure(CallKind kind);

// Dynamic shared memory of the block the calling worker runs.
void* dynamic_shared_memory();
void prepare_block_shared(size_t bytes);

// Launches with fewer threads than this run on the calling thread.
constexpr size_t kSerialLaunchThreads = 8192;

inline bool block_leader()
{
    return threadIdx.x == 0 && threadIdx.y == 0 && threadIdx.z == 0;
}

// Iterates threadIdx over the block, x fastest; with an x limit only over
// the threads whose x index is below it.
struct ThreadLoop {
    bool active = true;
    unsigned x_end;
    explicit ThreadLoop(unsigned x_limit = ~0u)
        : x_end(x_limit < blockDim.x ? x_limit : blockDim.x)
    {
        threadIdx = uint3{0, 0, 0};
        if (x_end == 0) active = false;
    }
    bool valid() const { return active; }
    void next()
    {
        if (++threadIdx.x < x_end) return;
        threadIdx.x = 0;
        if (++threadIdx.y < blockDim.y) return;
        threadIdx.y = 0;
        if (++threadIdx.z < blockDim.z) return;
        active = false;
    }
};

template <class T>
inline void check_arg(const char* kernel, int index, const T& value)
{
    if constexpr (std::is_pointer_v<T>) {
        if (value != nullptr)
            check_kernel_pointer(kernel, index, static_cast<const void*>(value));
    }
    (void)kernel;
    (void)index;
    (void)value;
}

template <class Tuple, size_t... I>
inline void check_args(const char* kernel, const Tuple& t, std::index_sequence<I...>)
{
    (check_arg(kernel, static_cast<int>(I), std::get<I>(t)), ...);
}

template <class F, class Tuple>
struct BlockRunner {
    F* body;
    Tuple* args;
    dim3 grid;
    dim3 block;
    size_t shared_bytes;

    __attribute__((flatten)) static void run(void* self, size_t index)
    {
        auto* r = static_cast<BlockRunner*>(self);
        gridDim = r->grid;
        blockDim = r->block;
        blockIdx.x = static_cast<unsigned>(index % r->grid.x);
        size_t rest = index / r->grid.x;
        blockIdx.y = static_cast<unsigned>(rest % r->grid.y);
        blockIdx.z = static_cast<unsigned>(rest / r->grid.y);
        prepare_block_shared(r->shared_bytes);
        const unsigned bx = r->block.x, by = r->block.y, bz = r->block.z;
        block_complete = false;
        for (unsigned z = 0; z < bz; ++z) {
            threadIdx.z = z;
            for (unsigned y = 0; y < by; ++y) {
                threadIdx.y = y;
                for (unsigned x = 0; x < bx; ++x) {
                    threadIdx.x = x;
                    std::apply(*r->body, *r->args);
                    if (block_complete) return;
                }
            }
        }
    }
};

// The host form of a kernel launch: checks the configuration and pointer
// arguments, then runs every block; returns when all blocks have finished.
// A configuration a GPU would refuse (or an injected failure) runs nothing
// and leaves the error for cudaGetLastError, as a GPU launch does.
template <class F, class... A>
void launch(const char* kernel, dim3 grid, dim3 block, size_t shared_bytes, F body, A&&... a)
{
    if (grid.x == 0 || grid.y == 0 || grid.z == 0) return;
    if (injected_failure(CallKind::launch)) {
        set_last_error(cudaErrorLaunchOutOfResources);
        return;
    }
    if (block.x == 0 || block.y == 0 || block.z == 0 ||
        static_cast<size_t>(block.x) * block.y * block.z > 1024 || shared_bytes > 48 * 1024 ||
        grid.y > 65535 || grid.z > 65535) {
        set_last_error(cudaErrorInvalidConfiguration);
        return;
    }
    auto args = std::make_tuple(static_cast<std::decay_t<A>>(a)...);
    check_args(kernel, args, std::index_sequence_for<A...>{});
    using Runner = BlockRunner<F, decltype(args)>;
    Runner runner{&body, &args, grid, block, shared_bytes};
    size_t blocks = static_cast<size_t>(grid.x) * grid.y * grid.z;
    size_t threads = blocks * block.x * block.y * block.z;
    if (threads < kSerialLaunchThreads) {
        // Too little work to be worth handing to the pool.
        for (size_t b = 0; b < blocks; ++b) Runner::run(&runner, b);
        return;
    }
    parallel_for(blocks, IndexTask{&Runner::run, &runner});
}

}  // namespace hostlayer

// The launch itself; platform/gpu.h wraps it with the status check.
#define CV_LAUNCH_KERNEL(kernel, grid, block, shared_bytes, ...)                              \
    ::hostlayer::launch(#kernel, (grid), dim3(block), (shared_bytes),                          \
                        [](auto&&... cv_args_) { kernel(cv_args_...); }, ##__VA_ARGS__)

// Phased kernels: the block's first thread runs every phase for all threads.
#define CV_BLOCK_KERNEL()                                   \
    do {                                                    \
        if (!::hostlayer::block_leader()) return;           \
        ::hostlayer::block_complete = true;                 \
    } while (0)
#define CV_FOR_EACH_THREAD for (::hostlayer::ThreadLoop cv_loop_; cv_loop_.valid(); cv_loop_.next())
// A phase of only the threads with threadIdx.x below the limit.
#define CV_FOR_THREADS_X_BELOW(limit) \
    for (::hostlayer::ThreadLoop cv_loop_(limit); cv_loop_.valid(); cv_loop_.next())
#define CV_BARRIER() ((void)0)
#define CV_SHARED_FLOAT(name) float* name = static_cast<float*>(::hostlayer::dynamic_shared_memory())
