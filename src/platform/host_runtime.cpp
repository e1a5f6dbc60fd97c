// Host layer runtime: device memory registry (each allocation tagged with
// the device current when it was made), copies, the last error.
#include "platform/host_layer.h"

#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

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

// A live device allocation: its size, the device it was made on, and
// whether it is carved into pieces (then only its pieces are valid ranges).
struct Allocation {
    size_t bytes;
    int device;
    bool carved = false;
};

// Live device allocations and live pieces of carved ones, by start address.
std::shared_mutex registry_mutex;
std::map<uintptr_t, Allocation>& registry()
{
    static std::map<uintptr_t, Allocation> live;
    return live;
}
std::map<uintptr_t, Allocation>& pieces()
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

using Entry = std::map<uintptr_t, Allocation>::const_iterator;

// The entry of `live` containing address a, or live.end().
Entry find_in(const std::map<uintptr_t, Allocation>& live, uintptr_t a)
{
    auto it = live.upper_bound(a);
    if (it == live.begin()) return live.end();
    --it;
    if (a >= it->first && a < it->first + it->second.bytes) return it;
    return live.end();
}

// The range a valid device address a lies in: a live piece, else an
// allocation that is not carved; null for none.
const std::pair<const uintptr_t, Allocation>* find_allocation(uintptr_t a)
{
    auto piece = find_in(pieces(), a);
    if (piece != pieces().end()) return &*piece;
    auto it = find_in(registry(), a);
    if (it == registry().end() || it->second.carved) return nullptr;
    return &*it;
}

}  // namespace

void check_device_range(const char* call, const void* p, size_t bytes)
{
    if (bytes == 0) return;
    std::shared_lock<std::shared_mutex> lock(registry_mutex);
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    auto it = find_allocation(a);
    if (it == nullptr)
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
    if (find_in(live, a) != live.end())
        pointer_violation(call, "host pointer expected, got a device pointer", p, bytes);
}

bool check_kernel_pointer(const char* kernel, int arg_index, const void* p)
{
    std::shared_lock<std::shared_mutex> lock(registry_mutex);
    auto it = find_allocation(reinterpret_cast<uintptr_t>(p));
    if (it == nullptr) {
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
    return it == nullptr ? -1 : it->second.device;
}

bool is_device_pointer(const void* p)
{
    std::shared_lock<std::shared_mutex> lock(registry_mutex);
    return find_allocation(reinterpret_cast<uintptr_t>(p)) != nullptr;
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

// Bytes of a carved allocation outside its live pieces: poisoned under
// AddressSanitizer, so that an access there is reported as one past a
// buffer's end is; nothing otherwise (the registry still refuses them).
void poison_bytes(void* p, size_t bytes)
{
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(p, bytes);
#else
    (void)p;
    (void)bytes;
#endif
}

void unpoison_bytes(void* p, size_t bytes)
{
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(p, bytes);
#else
    (void)p;
    (void)bytes;
#endif
}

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
    // An allocation that takes time: its memory counts as taken only at
    // its end, as free memory read meanwhile on a GPU may not show it.
    if (const size_t delay = malloc_delay_ms(); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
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
        if (it->second.carved) {
            const uintptr_t start = it->first;
            auto piece = pieces().lower_bound(start);
            if (piece != pieces().end() && piece->first < start + bytes) {
                lock.unlock();
                pointer_violation("cudaFree", "a piece of this allocation is still live", ptr,
                                  bytes);
            }
            unpoison_bytes(ptr, bytes);
        }
        bytes_in_use -= it->second.bytes;
        registry().erase(it);
    }
    release_device_block(ptr, bytes);
    release_device_bytes(device_block_bytes(bytes));
    return cudaSuccess;
}

void hostlayer::carve_device_block(void* block, size_t bytes)
{
    std::unique_lock<std::shared_mutex> lock(registry_mutex);
    auto it = registry().find(reinterpret_cast<uintptr_t>(block));
    if (it == registry().end() || it->second.bytes != bytes) {
        lock.unlock();
        pointer_violation("carve_device_block", "not a live device allocation of that size",
                          block, bytes);
    }
    it->second.carved = true;
    poison_bytes(block, bytes);
}

void hostlayer::take_device_piece(void* piece, size_t bytes)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(piece);
    {
        std::unique_lock<std::shared_mutex> lock(registry_mutex);
        auto parent = find_in(registry(), a);
        const bool inside = parent != registry().end() && parent->second.carved && bytes > 0 &&
                            bytes <= parent->first + parent->second.bytes - a;
        auto next = pieces().lower_bound(a);
        const bool overlaps = (next != pieces().end() && next->first < a + bytes) ||
                              find_in(pieces(), a) != pieces().end();
        if (!inside || overlaps) {
            lock.unlock();
            pointer_violation("take_device_piece",
                              "not a free range of a carved device allocation", piece, bytes);
        }
        pieces()[a] = Allocation{bytes, parent->second.device};
    }
    unpoison_bytes(piece, bytes);
    memset(piece, kFreshByte, bytes);
}

void hostlayer::give_device_piece(void* piece)
{
    size_t bytes = 0;
    {
        std::unique_lock<std::shared_mutex> lock(registry_mutex);
        auto it = pieces().find(reinterpret_cast<uintptr_t>(piece));
        if (it == pieces().end()) {
            lock.unlock();
            pointer_violation("give_device_piece", "not the start of a live piece", piece, 0);
        }
        bytes = it->second.bytes;
        pieces().erase(it);
    }
    poison_bytes(piece, bytes);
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
