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

// Aborts with a message naming the kernel and the argument when p is not in
// device memory; false when it is another device's than the thread's current one.
bool check_kernel_pointer(const char* kernel, int arg_index, const void* p);

// The calling thread's current device, and setting it without a check (the
// pool's workers take the device of the thread whose work they run).
int thread_device();
void set_thread_device(int device);

// The calling thread's last error, as cudaGetLastError returns it.
void set_last_error(cudaError_t err);
// A failing runtime call's status, made the thread's last error too.
inline cudaError_t failed_call(cudaError_t err)
{
    set_last_error(err);
    return err;
}

// Whether the device code of the source file `file` is loaded: with the
// pretend lazy loading of CORVANE_HOST_MODULE_MB its first launch loads it
// and takes its memory; false where the device lacks that memory.
bool module_loaded(const char* file);

// Kinds of call that CORVANE_HOST_FAIL can make fail (host_faults.cpp).
enum class CallKind { malloc, launch, plan, exec };
// True when this call of the kind is the one the setting names.
bool injected_failure(CallKind kind);

// Device memory an allocation of `bytes` holds: on a pretend device of fixed
// memory what a GPU holds (its pages), else the host layer's own block
// (rounding and alignment slack included). The pretend device's memory
// counts this for it.
size_t device_block_bytes(size_t bytes);

// The least device memory the program leaves free for what it cannot
// foresee (CORVANE_HOST_HEADROOM_MB, else 256 MB, as on a GPU).
size_t least_headroom_bytes();

// Pieces of one device allocation handed out on their own (a run's
// workspace, platform/device_workspace.h). Once an allocation is carved, an
// address in it is valid only inside a live piece, so copies, launches and
// transforms are checked against the piece as against an allocation of its
// own; a piece is filled with 0xFF bytes when it is taken, as a fresh block
// is, and under AddressSanitizer the bytes outside live pieces are poisoned.
// An allocation with live pieces cannot be freed.
void carve_device_block(void* block, size_t bytes);
void take_device_piece(void* piece, size_t bytes);
void give_device_piece(void* piece);

// The device code list (platform/gpu_code.h) the host build pretends to
// carry (host_devices.cpp): CORVANE_HOST_GPU_CODE, else the build's own.
const char* pretend_gpu_code();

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

// False for a pointer into another device's memory than the current one.
template <class T>
inline bool check_arg(const char* kernel, int index, const T& value)
{
    if constexpr (std::is_pointer_v<T>) {
        if (value != nullptr)
            return check_kernel_pointer(kernel, index, static_cast<const void*>(value));
    }
    (void)kernel;
    (void)index;
    (void)value;
    return true;
}

// Checks every pointer argument; a kernel that would read or write another
// device's memory is not run, and the launch fails as the access would on
// a GPU (seen by cudaGetLastError).
template <class Tuple, size_t... I>
inline bool check_args(const char* kernel, const Tuple& t, std::index_sequence<I...>)
{
    const bool on_current_device = (true & ... & check_arg(kernel, static_cast<int>(I), std::get<I>(t)));
    if (!on_current_device) set_last_error(cudaErrorIllegalAddress);
    return on_current_device;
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

// Whether a launch runs at all: false for a grid with a zero dimension; false
// with the error left for cudaGetLastError for a configuration a GPU would
// refuse (or an injected failure), as a GPU launch does.
inline bool launch_accepted(const char* file, dim3 grid, dim3 block, size_t shared_bytes)
{
    if (grid.x == 0 || grid.y == 0 || grid.z == 0) return false;
    if (!module_loaded(file)) {
        set_last_error(cudaErrorMemoryAllocation);  // its device code found no memory
        return false;
    }
    if (injected_failure(CallKind::launch)) {
        set_last_error(cudaErrorLaunchOutOfResources);
        return false;
    }
    if (block.x == 0 || block.y == 0 || block.z == 0 ||
        static_cast<size_t>(block.x) * block.y * block.z > 1024 || shared_bytes > 48 * 1024 ||
        grid.y > 65535 || grid.z > 65535) {
        set_last_error(cudaErrorInvalidConfiguration);
        return false;
    }
    return true;
}

// Runs `blocks` work items on the pool, or on the calling thread when the
// launch has too few threads to be worth handing out.
inline void run_launch_work(size_t blocks, size_t threads, IndexTask task)
{
    if (threads < kSerialLaunchThreads) {
        for (size_t b = 0; b < blocks; ++b) task.call(task.context, b);
        return;
    }
    parallel_for(blocks, task);
}

// The host form of a kernel launch from source file `file`: checks the
// configuration and pointer arguments, then runs every block; returns when
// all blocks have finished.
template <class F, class... A>
void launch(const char* file, const char* kernel, dim3 grid, dim3 block, size_t shared_bytes,
            F body, A&&... a)
{
    if (!launch_accepted(file, grid, block, shared_bytes)) return;
    auto args = std::make_tuple(static_cast<std::decay_t<A>>(a)...);
    if (!check_args(kernel, args, std::index_sequence_for<A...>{})) return;
    using Runner = BlockRunner<F, decltype(args)>;
    Runner runner{&body, &args, grid, block, shared_bytes};
    size_t blocks = static_cast<size_t>(grid.x) * grid.y * grid.z;
    run_launch_work(blocks, blocks * block.x * block.y * block.z, IndexTask{&Runner::run, &runner});
}

// Element-wise kernels. A kernel whose body is made of element statements
// (CV_FOR_ELEMENTS_2D and its column-range form) computes each element of
// its launch's extent on its own; the element launch (CV_LAUNCH_ELEMENTS)
// then calls it once per band of whole rows of the extent instead of once
// per thread, and each statement loops over the band's elements: a plain
// loop the compiler vectorises, with the same operations per element in the
// same order as one thread's. Launched like any kernel (CV_LAUNCH), each
// statement covers the calling thread's element.
struct ElementBand {
    bool active;      // set while an element launch runs the kernel
    bool visited;     // set by the kernel's CV_FOR_ELEMENTS_2D
    unsigned y_begin;
    unsigned y_end;   // rows of the launch extent, end excluded
};
extern __thread ElementBand element_band;

// The elements (x, y) with x_begin <= x < x_end and y < h that one call of
// an element kernel covers: the band's rows within the grid's extent, or the
// calling thread's own element.
struct ElementSpan {
    int y, y_end, x_begin, x_end;

    ElementSpan(int x_from, int x_to, int h)
    {
        if (element_band.active) {
            element_band.visited = true;
            const long long width = static_cast<long long>(gridDim.x) * blockDim.x;
            x_begin = x_from > 0 ? x_from : 0;
            x_end = x_to < width ? x_to : static_cast<int>(width);
            y = static_cast<int>(element_band.y_begin);
            y_end = h < 0 ? 0 : (static_cast<unsigned>(h) < element_band.y_end ? h : static_cast<int>(element_band.y_end));
        } else {
            const int tx = blockIdx.x * blockDim.x + threadIdx.x;
            const int ty = blockIdx.y * blockDim.y + threadIdx.y;
            const bool inside = tx >= x_from && tx < x_to && ty < h;
            x_begin = tx;
            x_end = inside ? tx + 1 : tx;
            y = ty;
            y_end = inside ? ty + 1 : ty;
        }
    }
};

[[noreturn]] void element_kernel_misused(const char* kernel);

template <class F, class Tuple>
struct BandRunner {
    const char* kernel;
    F* body;
    Tuple* args;
    dim3 grid;
    dim3 block;
    unsigned rows_per_band;
    unsigned rows;

    __attribute__((flatten)) static void run(void* self, size_t index)
    {
        auto* r = static_cast<BandRunner*>(self);
        gridDim = r->grid;
        blockDim = r->block;
        blockIdx = uint3{0, 0, 0};
        threadIdx = uint3{0, 0, 0};
        const unsigned long long begin = static_cast<unsigned long long>(index) * r->rows_per_band;
        const unsigned long long end = begin + r->rows_per_band;
        element_band = ElementBand{true, false, static_cast<unsigned>(begin),
                                   static_cast<unsigned>(end < r->rows ? end : r->rows)};
        std::apply(*r->body, *r->args);
        const bool visited = element_band.visited;
        element_band = ElementBand{false, false, 0, 0};
        if (!visited) element_kernel_misused(r->kernel);
    }
};

// Elements per band: enough to amortise the call, few enough that a
// launch's bands spread over the workers.
constexpr unsigned long long kElementsPerBand = 8192;

// The host form of an element launch: the same checks as any launch, then
// the kernel once per band of rows of the grid's extent. Grids with a z
// extent run as plain launches.
template <class F, class... A>
void launch_elements(const char* file, const char* kernel, dim3 grid, dim3 block,
                     size_t shared_bytes, F body, A&&... a)
{
    if (grid.z != 1 || block.z != 1) {
        launch(file, kernel, grid, block, shared_bytes, body, std::forward<A>(a)...);
        return;
    }
    if (!launch_accepted(file, grid, block, shared_bytes)) return;
    auto args = std::make_tuple(static_cast<std::decay_t<A>>(a)...);
    if (!check_args(kernel, args, std::index_sequence_for<A...>{})) return;
    const unsigned long long width = static_cast<unsigned long long>(grid.x) * block.x;
    const unsigned rows = grid.y * block.y;  // at most 65535 * 1024
    const unsigned long long per_band = (kElementsPerBand + width - 1) / width;
    using Runner = BandRunner<F, decltype(args)>;
    Runner runner{kernel, &body, &args, grid, block,
                  static_cast<unsigned>(per_band < rows ? per_band : rows), rows};
    size_t bands = (rows + runner.rows_per_band - 1) / runner.rows_per_band;
    run_launch_work(bands, width * rows, IndexTask{&Runner::run, &runner});
}

}  // namespace hostlayer

// The launch itself; platform/gpu.h wraps it with the status check.
#define CV_LAUNCH_KERNEL(kernel, grid, block, shared_bytes, ...)                              \
    ::hostlayer::launch(__FILE__, #kernel, (grid), dim3(block), (shared_bytes),                \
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
// The element launch and the element statement of element-wise kernels.
#define CV_LAUNCH_ELEMENT_KERNEL(kernel, grid, block, shared_bytes, ...)                      \
    ::hostlayer::launch_elements(__FILE__, #kernel, (grid), dim3(block), (shared_bytes),       \
                                 [](auto&&... cv_args_) { kernel(cv_args_...); }, ##__VA_ARGS__)
#define CV_FOR_ELEMENTS_2D_COLUMNS(x, y, x_from, x_to, h)                                    \
    for (::hostlayer::ElementSpan cv_span_((x_from), (x_to), (h)); cv_span_.y < cv_span_.y_end; \
         ++cv_span_.y)                                                                         \
        for (int y = cv_span_.y, x = cv_span_.x_begin; x < cv_span_.x_end; ++x)
#define CV_FOR_ELEMENTS_2D(x, y, w, h) CV_FOR_ELEMENTS_2D_COLUMNS(x, y, 0, w, h)
#define CV_SHARED_FLOAT(name) float* name = static_cast<float*>(::hostlayer::dynamic_shared_memory())
