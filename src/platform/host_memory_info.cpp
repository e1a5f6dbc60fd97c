// Host layer: how much device memory there is. The host build's device
// memory is the machine's memory, unless CORVANE_HOST_DEVICE_MB=<m> makes
// the pretend device hold m MB, as a GPU's memory is fixed: allocations and
// plan work areas then fail past it, as they would on such a GPU.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/host_layer.h"

namespace {

const char* const kLimitVariable = "CORVANE_HOST_DEVICE_MB";

// The kernel's estimate of memory available without swapping (MemAvailable,
// which counts reclaimable caches), in bytes; 0 when it cannot be read.
size_t available_bytes()
{
    FILE* f = fopen("/proc/meminfo", "r");
    if (f == nullptr) return 0;
    char line[256];
    unsigned long long kb = 0;
    bool found = false;
    while (!found && fgets(line, sizeof line, f) != nullptr)
        found = sscanf(line, "MemAvailable: %llu kB", &kb) == 1;
    fclose(f);
    return found ? static_cast<size_t>(kb) * 1024 : 0;
}

std::mutex held_mutex;
size_t held = 0;
size_t peak = 0;

void report_peak()
{
    fprintf(stderr, "host layer: device memory peak %zu bytes\n", hostlayer::device_bytes_peak());
}

// The limit in bytes, read once: digits only, at least 1 MB.
size_t read_limit()
{
    const char* value = getenv(kLimitVariable);
    if (value == nullptr) return 0;
    unsigned long long mb = 0;
    bool ok = value[0] != '\0' && strlen(value) <= 9;
    for (const char* p = value; ok && *p; ++p) {
        ok = *p >= '0' && *p <= '9';
        mb = mb * 10 + static_cast<unsigned long long>(*p - '0');
    }
    if (!ok || mb == 0) {
        fprintf(stderr, "host layer: %s=%s: expected a whole number of megabytes above 0\n",
                kLimitVariable, value);
        fflush(stderr);
        abort();
    }
    atexit(report_peak);
    return static_cast<size_t>(mb) << 20;
}

}  // namespace

namespace hostlayer {

size_t device_memory_limit()
{
    static const size_t limit = read_limit();
    return limit;
}

bool reserve_device_bytes(size_t bytes)
{
    const size_t limit = device_memory_limit();
    std::lock_guard<std::mutex> lock(held_mutex);
    if (limit != 0 && (held > limit || bytes > limit - held)) return false;
    held += bytes;
    if (held > peak) peak = held;
    return true;
}

void release_device_bytes(size_t bytes)
{
    std::lock_guard<std::mutex> lock(held_mutex);
    held -= bytes;
}

size_t device_bytes_held()
{
    std::lock_guard<std::mutex> lock(held_mutex);
    return held;
}

size_t device_bytes_peak()
{
    std::lock_guard<std::mutex> lock(held_mutex);
    return peak;
}

}  // namespace hostlayer

cudaError_t cudaMemGetInfo(size_t* free, size_t* total)
{
    const size_t limit = hostlayer::device_memory_limit();
    if (limit != 0) {
        const size_t in_use = hostlayer::device_bytes_held();
        *total = limit;
        *free = in_use < limit ? limit - in_use : 0;
        return cudaSuccess;
    }
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    const size_t physical =
        pages > 0 && page_size > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page_size) : 0;
    size_t available = available_bytes();
    if (available == 0) {
        const long free_pages = sysconf(_SC_AVPHYS_PAGES);
        if (free_pages > 0 && page_size > 0)
            available = static_cast<size_t>(free_pages) * static_cast<size_t>(page_size);
    }
    *total = physical;
    *free = available < physical ? available : physical;
    return cudaSuccess;
}
