// Host layer runtime: device memory registry (each allocation tagged with
// the device current when it was made), copies, the last error.
#include "platform/host_layer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

__thread uint3 threadIdx;
__thread uint3 blockIdx;
__thread dim3 blockDim;
__thread dim3 gridDim;

namespace hostlayer {
__thread bool block_complete;
__thread ElementBand element_band;

void element_kernel_misused(const char* kernel)
{
    fprintf(stderr,
            "host layer: element launch of %s: the kernel has no element statement\n",
            kernel);
    fflush(stderr);
    abort();
}
}

namespace hostlayer {
namespace {

// A live device allocation: its size and the device it was made on.
struct Allocation {
    size_t bytes;
    int device;
};

// Live device allocations by start address.
std::shared_mutex registry_mutex;
std::map<uintptr_t, Allocation>& registry()
{
    static std::map<uintptr_t, Allocation> live;
    return live;
}
size_t bytes_in_use = 0;

[[noreturn]] void pointer_violation(const char* call, const char* what, const void* p, size_t bytes)
{
    fprintf(stderr, "host layer: %s: %s (pointer %p, %zu bytes)\n", call, what, p, bytes);
    fflush(stderr);
    abort();
}

// The allocation containing address a, or registry().end().
std::map<uintptr_t, Allocation>::const_iterator find_allocation(uintptr_t a)
{
    auto& live = registry();
    auto it = live.upper_bound(a);
    if (it == live.begin()) return live.end();
    --it;
    if (a >= it->first && a < it->first + it->second.bytes) return it;
    return live.end();
}

}  // namespace

void check_device_range(const char* call, const void* p, size_t bytes)
{
    if (bytes == 0) return;
    std::shared_lock<std::shared_mutex> lock(registry_mutex);
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    auto it = find_allocation(a);
    if (it == registry().end())
        pointer_violation(call, "device pointer expected, got a host or freed pointer", p, bytes);
    if (bytes > it->first + it->second.bytes - a)
        pointer_violation(call, "range runs past the end of its device allocation", p, bytes);
}

void check_host_range(const char* call, const void* p, size_t bytes)
{
    if (bytes == 0) return;
    std::shared_lock<std::shared_mutex> lock(registry_mutex);
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    auto& live = registry();
    auto it = live.lower_bound(a);
    if (it != live.end() && it->first < a + bytes)
        pointer_violation(call, "host pointer expected, range overlaps device memory", p, bytes);
    if (find_allocation(a) != live.end())
        pointer_violation(call, "host pointer expected, got a device pointer", p, bytes);
}

bool check_kernel_pointer(const char* kernel, int arg_index, const void* p)
{
    std::shared_lock<std::shared_mutex> lock(registry_mutex);
    auto it = find_allocation(reinterpret_cast<uintptr_t>(p));
    if (it == registry().end()) {
        fprintf(stderr,
                "host layer: kernel launch %s: argument %d is not a device pointer (%p)\n",
                kernel, arg_index, p);
        fflush(stderr);
        abort();
    }
    return it->second.device == thread_device();
}

int device_of(const void* p)
{
    std::shared_lock<std::shared_mutex> lock(registry_mutex);
    auto it = find_allocation(reinterpret_cast<uintptr_t>(p));
    return it == registry().end() ? -1 : it->second.device;
}

bool is_device_pointer(const void* p)
{
    std::shared_lock<std::shared_mutex> lock(registry_mutex);
    return find_allocation(reinterpret_cast<uintptr_t>(p)) != registry().end();
}

size_t device_bytes_in_use()
{
    std::shared_lock<std::shared_mutex> lock(registry_mutex);
    return bytes_in_use;
}

namespace {
thread_local cudaError_t last_error = cudaSuccess;
}

void set_last_error(cudaError_t err) { last_error = err; }

}  // namespace hostlayer

using namespace hostlayer;

// Device blocks. Every block handed out, fresh or reused, is filled with
// 0xFF bytes (NaN as floats): device memory is not zeroed on a GPU and holds
// whatever was there before, so code that relies on zeroed memory, or on a
// buffer keeping a previous owner's values, fails here as it may there.
//
// Normal builds keep freed blocks for reuse by later allocations of the same
// rounded size, as a GPU's caching allocator would: a micrograph's road
// allocates and frees the same large buffers for every micrograph, and fresh
// pages from the system cost a page fault each. Large blocks are mapped on
// huge pages where the system grants them (below).
//
// Under AddressSanitizer every block is allocated at its exact size and
// released on free, so the sanitizer's poisoned bytes follow each buffer's
// last byte and its quarantine catches use after free: a kernel or a copy
// that touches one element past a buffer fails as it would corrupt a GPU run.
namespace {

constexpr size_t kDeviceAlignment = 256;  // what cudaMalloc guarantees
constexpr unsigned char kFreshByte = 0xFF;

#if defined(__SANITIZE_ADDRESS__)

void* new_device_block(size_t bytes)
{
    void* p = nullptr;
    if (posix_memalign(&p, kDeviceAlignment, bytes) != 0) return nullptr;
    return p;
}

void release_device_block(void* p, size_t) { free(p); }

// posix_memalign's block: the bytes and up to one alignment of slack.
size_t block_bytes_held(size_t bytes)
{
    return (bytes + kDeviceAlignment - 1) / kDeviceAlignment * kDeviceAlignment + kDeviceAlignment;
}

#else

constexpr size_t kBlockGranule = 4096;
constexpr size_t kCachedBytesLimit = size_t(1) << 30;
// Blocks of at least this size are mapped on their own, starting on a huge
// page, and marked for huge pages: first touches of a large buffer (a
// micrograph's frames, the kept template spectra) then fault in 2 MB at a
// time instead of 4 KB, which costs several times less on virtual machines
// where every page fault is expensive. The tail beyond the last whole huge
// page stays in small pages, so a block occupies no more memory than before.
constexpr size_t kHugePage = size_t(2) << 20;

void* map_large_block(size_t rounded)
{
    void* p = mmap(nullptr, rounded + kHugePage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    char* start = static_cast<char*>(p);
    char* block = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(start) + kHugePage - 1) &
                                          ~static_cast<uintptr_t>(kHugePage - 1));
    if (block > start) munmap(start, static_cast<size_t>(block - start));
    char* end = start + rounded + kHugePage;
    if (end > block + rounded) munmap(block + rounded, static_cast<size_t>(end - (block + rounded)));
    madvise(block, rounded, MADV_HUGEPAGE);  // advice only: a refusal changes nothing else
    return block;
}

std::mutex block_cache_mutex;
// Never destroyed, so blocks cached at exit stay reachable and late frees
// during static destruction still find it.
std::map<size_t, std::vector<void*>>& block_cache = *new std::map<size_t, std::vector<void*>>();
size_t cached_bytes = 0;

size_t rounded_block_size(size_t bytes) { return (bytes + kBlockGranule - 1) / kBlockGranule * kBlockGranule; }

// A large block is mapped at its rounded size exactly; a small one comes from
// aligned_alloc, which may leave up to one granule unused in front of it.
size_t block_bytes_held(size_t bytes)
{
    const size_t rounded = rounded_block_size(bytes);
    return rounded >= kHugePage ? rounded : rounded + kBlockGranule;
}

void* new_device_block(size_t bytes)
{
    size_t rounded = rounded_block_size(bytes);
    {
        std::lock_guard<std::mutex> lock(block_cache_mutex);
        auto it = block_cache.find(rounded);
        if (it != block_cache.end() && !it->second.empty()) {
            void* p = it->second.back();
            it->second.pop_back();
            cached_bytes -= rounded;
            return p;
        }
    }
    if (rounded >= kHugePage) return map_large_block(rounded);
    return aligned_alloc(kBlockGranule, rounded);
}

// Keeps a freed block for reuse, or releases it when the cache is full.
void release_device_block(void* p, size_t bytes)
{
    size_t rounded = rounded_block_size(bytes);
    {
        std::lock_guard<std::mutex> lock(block_cache_mutex);
        if (cached_bytes + rounded <= kCachedBytesLimit) {
            block_cache[rounded].push_back(p);
            cached_bytes += rounded;
            return;
        }
    }
    if (rounded >= kHugePage)
        munmap(p, rounded);
    else
        free(p);
}

#endif

}  // namespace

size_t hostlayer::device_block_bytes(size_t bytes)
{
    if (bytes == 0) return 0;
    if (device_memory_limit() != 0) return cvgpu::gpu_allocation_bytes(bytes);
    return block_bytes_held(bytes);
}

cudaError_t cudaMalloc(void** ptr, size_t bytes)
{
    if (injected_failure(CallKind::malloc)) {
        *ptr = nullptr;
        return failed_call(cudaErrorMemoryAllocation);
    }
    if (bytes == 0) {
        *ptr = nullptr;
        return cudaSuccess;
    }
    // The pretend device's memory holds the block before it is made.
    const size_t held = device_block_bytes(bytes);
    void* p = nullptr;
    if (reserve_device_bytes(held)) {
        p = new_device_block(bytes);
        if (p == nullptr) release_device_bytes(held);
    }
    if (p == nullptr) {
        *ptr = nullptr;
        return failed_call(cudaErrorMemoryAllocation);
    }
    memset(p, kFreshByte, bytes);
    {
        std::unique_lock<std::shared_mutex> lock(registry_mutex);
        registry()[reinterpret_cast<uintptr_t>(p)] = Allocation{bytes, thread_device()};
        bytes_in_use += bytes;
    }
    *ptr = p;
    return cudaSuccess;
}

cudaError_t cudaFree(void* ptr)
{
    if (ptr == nullptr) return cudaSuccess;
    size_t bytes = 0;
    {
        std::unique_lock<std::shared_mutex> lock(registry_mutex);
        auto it = registry().find(reinterpret_cast<uintptr_t>(ptr));
        if (it == registry().end()) {
            lock.unlock();
            pointer_violation("cudaFree", "not the start of a live device allocation", ptr, 0);
        }
        bytes = it->second.bytes;
        bytes_in_use -= it->second.bytes;
        registry().erase(it);
    }
    release_device_block(ptr, bytes);
    release_device_bytes(device_block_bytes(bytes));
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind)
{
    switch (kind) {
    case cudaMemcpyHostToDevice:
        check_device_range("cudaMemcpy(HostToDevice) destination", dst, bytes);
        check_host_range("cudaMemcpy(HostToDevice) source", src, bytes);
        break;
    case cudaMemcpyDeviceToHost:
        check_host_range("cudaMemcpy(DeviceToHost) destination", dst, bytes);
        check_device_range("cudaMemcpy(DeviceToHost) source", src, bytes);
        break;
    case cudaMemcpyDeviceToDevice:
        check_device_range("cudaMemcpy(DeviceToDevice) destination", dst, bytes);
        check_device_range("cudaMemcpy(DeviceToDevice) source", src, bytes);
        break;
    case cudaMemcpyHostToHost:
        check_host_range("cudaMemcpy(HostToHost) destination", dst, bytes);
        check_host_range("cudaMemcpy(HostToHost) source", src, bytes);
        break;
    default:
        fprintf(stderr, "host layer: cudaMemcpy: unknown copy kind %d\n", static_cast<int>(kind));
        abort();
    }
    if (bytes == 0) return cudaSuccess;
    // Device memory of another device than the thread's current one: the
    // thread would drive the wrong GPU (a context there, on a GPU that may be
    // another user's), so the copy fails as an access outside the current
    // device's memory.
    const bool dst_on_device = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
    const bool src_on_device = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    if ((dst_on_device && device_of(dst) != thread_device()) ||
        (src_on_device && device_of(src) != thread_device()))
        return failed_call(cudaErrorIllegalAddress);
    memmove(dst, src, bytes);
    return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() { return cudaSuccess; }
cudaError_t cudaGetLastError()
{
    cudaError_t err = last_error;
    last_error = cudaSuccess;
    return err;
}

const char* cudaGetErrorString(cudaError_t err)
{
    switch (err) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInsufficientDriver:
        return "CUDA driver version is insufficient for CUDA runtime version";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
    }
    return "unknown error";
}
