// Host layer facilities beyond the CUDA subset, for the host layer's own
// sources, the tests and the benchmarks of the host build: the pointer
// registry, the worker count and pretend device tables. The program's
// sources never include this; they see the host layer through platform/gpu.h.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/gpu.h"

namespace hostlayer {

// Pointer registry checks; each aborts with a message naming `call`.
void check_device_range(const char* call, const void* p, size_t bytes);
void check_host_range(const char* call, const void* p, size_t bytes);
bool is_device_pointer(const void* p);
// Bytes in live device allocations.
size_t device_bytes_in_use();

// The pretend device's memory (host_memory_info.cpp): the limit that
// CORVANE_HOST_DEVICE_MB sets (0: none, the machine's memory), and what
// allocations (as device_block_bytes counts them) and plan work areas hold;
// with CORVANE_HOST_DEVICE_SHARED=<file>, what every process naming the file
// holds counts against the one limit.
// reserve_device_bytes takes bytes unless they would pass the limit; the
// largest holding of the process is printed on standard error at exit while
// a limit is set ("host layer: device memory peak N bytes").
size_t device_memory_limit();
// What such a device charges a cuFFT plan beyond cuFFT's estimate of its
// work area (CORVANE_HOST_PLAN_EXTRA_MB), and once, at the process's first
// plan, for the code cuFFT loads (CORVANE_HOST_FIRST_PLAN_MB); 0 unless set.
size_t plan_extra_bytes();
size_t first_plan_bytes();
// What such a device charges every cuFFT plan of its own beside its work
// area (CORVANE_HOST_PLAN_OWN_MB); 0 unless set.
size_t plan_own_bytes();
// How long every cudaMalloc and every plan's making take before their
// memory counts as taken (CORVANE_HOST_MALLOC_DELAY_MS; 0 unless set), and
// a test's own setting of it.
size_t malloc_delay_ms();
void set_malloc_delay_ms(size_t ms);
bool reserve_device_bytes(size_t bytes);
void release_device_bytes(size_t bytes);
size_t device_bytes_held();
size_t device_bytes_peak();

// Development: plans the split transforms (real-to-complex and back) of
// every rows x cols shape with FFTW_PATIENT and returns FFTW's wisdom of those
// plans alone, the text of host_fft_wisdom.cpp's built-in wisdom. Planning
// this way measures, so the program itself never does it.
std::string record_split_wisdom(const std::vector<std::pair<int, int>>& shapes);

// Lowers (or restores) the number of workers; the default is the number of
// CPUs the process may run on.
void set_worker_count(int n);

// Device tables for testing GPU selection: each entry is a compute
// capability; a negative major makes that id unreadable. A failure other than
// cudaSuccess is what every device query then returns (a driver too old or
// missing). reset_device_table restores the table of CORVANE_HOST_DEVICES (one
// device without it) and the calling thread's current device 0.
struct FakeDevice {
    int major;
    int minor;
};
void set_device_table(const std::vector<FakeDevice>& devices, cudaError_t failure = cudaSuccess);
void reset_device_table();

// The device the allocation holding p was made on, -1 for none.
int device_of(const void* p);

}  // namespace hostlayer
