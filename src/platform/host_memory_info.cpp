// Host layer: how much device memory there is. The host build's device
// memory is the machine's memory.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/host_layer.h"

namespace {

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

}  // namespace

cudaError_t cudaMemGetInfo(size_t* free, size_t* total)
{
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
