// Host layer: how much device memory there is. The host build's device
// memory is the machine's memory, unless CORVANE_HOST_DEVICE_MB=<m> makes
// the pretend device hold m MB, as a GPU's memory is fixed: allocations and
// plan work areas then fail past it, as they would on such a GPU. Such a
// device also charges what a GPU charges beyond the bytes asked for: whole
// pages per allocation, a work area per cuFFT plan beyond cuFFT's estimate
// (CORVANE_HOST_PLAN_EXTRA_MB) and a one-time charge at the first plan, for
// the code cuFFT loads (CORVANE_HOST_FIRST_PLAN_MB). With
// CORVANE_HOST_DEVICE_SHARED=<file> every process that names the same file
// shares one device: the file holds what each live process holds, and is
// locked while it changes, so runs started together share it as they would
// share a GPU. CORVANE_HOST_HEADROOM_MB=<h> makes the least headroom that
// the program leaves free on the device h MB instead of 256 MB, so that
// tests can show on small micrographs what shows on a GPU with large ones;
// CORVANE_HOST_MALLOC_DELAY_MS=<d> makes every cudaMalloc, and the making of
// every cuFFT plan, take d ms before its memory counts as taken, as a GPU's
// allocation takes time.
// CORVANE_HOST_PLAN_OWN_MB=<p> makes every cuFFT plan hold p MB of its own
// beside its work area (on a GPU its plan data, whether or not it allocates
// its work area), and CORVANE_HOST_MODULE_MB=<l> makes device code take
// memory as a GPU's runtime loads it lazily: the first launch of the kernels
// of each source file (a module) takes l MB, held to the end, and fails
// where the device lacks it; with CUDA_MODULE_LOADING=EAGER set before the
// first launch every module is loaded when the runtime starts, before the
// program can read its free memory, which the pretend device leaves out.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "platform/host_layer.h"

namespace {

const char* const kLimitVariable = "CORVANE_HOST_DEVICE_MB";
const char* const kPlanExtraVariable = "CORVANE_HOST_PLAN_EXTRA_MB";
const char* const kFirstPlanVariable = "CORVANE_HOST_FIRST_PLAN_MB";
const char* const kSharedVariable = "CORVANE_HOST_DEVICE_SHARED";
const char* const kHeadroomVariable = "CORVANE_HOST_HEADROOM_MB";
const char* const kMallocDelayVariable = "CORVANE_HOST_MALLOC_DELAY_MS";
const char* const kPlanOwnVariable = "CORVANE_HOST_PLAN_OWN_MB";
const char* const kModuleVariable = "CORVANE_HOST_MODULE_MB";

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

[[noreturn]] void bad_setting(const char* variable, const char* value, const char* expected)
{
    fprintf(stderr, "host layer: %s=%s: expected %s\n", variable, value, expected);
    fflush(stderr);
    abort();
}

// A setting in whole units (`unit` names them): digits only; 0 when unset.
size_t read_whole(const char* variable, bool zero_allowed, const char* unit)
{
    const char* value = getenv(variable);
    if (value == nullptr) return 0;
    unsigned long long n = 0;
    bool ok = value[0] != '\0' && strlen(value) <= 9;
    for (const char* p = value; ok && *p; ++p) {
        ok = *p >= '0' && *p <= '9';
        n = n * 10 + static_cast<unsigned long long>(*p - '0');
    }
    if (!ok || (n == 0 && !zero_allowed)) {
        char expected[96];
        snprintf(expected, sizeof expected, "a whole number of %s%s", unit,
                 zero_allowed ? "" : " above 0");
        bad_setting(variable, value, expected);
    }
    return static_cast<size_t>(n);
}

// A setting in whole megabytes, in bytes: digits only; 0 when unset.
size_t read_megabytes(const char* variable, bool zero_allowed)
{
    return read_whole(variable, zero_allowed, "megabytes") << 20;
}

// One pretend device shared by the processes that name the same file: per
// live process its pid and the bytes it holds. A process that ended, however
// it ended, holds nothing, as a GPU frees the memory of a process that ends.
struct Holder {
    int64_t pid;
    uint64_t bytes;
};
constexpr int kHolders = 256;

class Shared_Device {
public:
    explicit Shared_Device(const char* path)
    {
        fd_ = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0)
            bad_setting(kSharedVariable, path, "a file that can be opened to read and write");
    }

    // Under the file's lock: the bytes the other live processes hold, and
    // this process's holding set to `mine` when `admit(others)` allows it.
    // Returns what the others hold.
    template <class Admit>
    uint64_t update(Admit admit)
    {
        lock(LOCK_EX);
        Holder table[kHolders] = {};
        const ssize_t got = pread(fd_, table, sizeof table, 0);
        if (got < 0) failed("read");
        const int64_t self = getpid();
        uint64_t others = 0;
        int own = -1, spare = -1;
        for (int i = 0; i < kHolders; ++i) {
            Holder& h = table[i];
            if (h.pid == self) {
                own = i;
            } else if (h.pid != 0 && kill(static_cast<pid_t>(h.pid), 0) != 0 && errno == ESRCH) {
                h = Holder{0, 0};
            } else if (h.pid != 0) {
                others += h.bytes;
            }
            if (h.pid == 0 && spare < 0) spare = i;
        }
        uint64_t mine = 0;
        if (admit(others, &mine)) {
            if (own < 0) own = spare;
            if (own < 0) {
                fprintf(stderr, "host layer: %s: more than %d processes share the device\n",
                        kSharedVariable, kHolders);
                abort();
            }
            table[own] = Holder{mine != 0 ? self : 0, mine};
            if (pwrite(fd_, table, sizeof table, 0) != static_cast<ssize_t>(sizeof table))
                failed("write");
        }
        lock(LOCK_UN);
        return others;
    }

private:
    int fd_;

    void lock(int how)
    {
        while (flock(fd_, how) != 0)
            if (errno != EINTR) failed("lock");
    }
    [[noreturn]] void failed(const char* what)
    {
        fprintf(stderr, "host layer: %s: cannot %s the shared device's file: %s\n",
                kSharedVariable, what, strerror(errno));
        abort();
    }
};

std::mutex held_mutex;
size_t held = 0;
size_t peak = 0;

void report_peak()
{
    fprintf(stderr, "host layer: device memory peak %zu bytes\n", hostlayer::device_bytes_peak());
}

struct Device_Settings {
    size_t limit = 0;
    size_t plan_extra = 0;
    size_t first_plan = 0;
    size_t least_headroom = size_t(256) << 20;
    size_t malloc_delay_ms = 0;
    size_t plan_own = 0;
    size_t module = 0;
    Shared_Device* shared = nullptr;  // never destroyed: frees may come during exit
};

const Device_Settings& settings()
{
    static const Device_Settings s = [] {
        Device_Settings d;
        d.limit = read_megabytes(kLimitVariable, false);
        d.plan_extra = read_megabytes(kPlanExtraVariable, true);
        d.first_plan = read_megabytes(kFirstPlanVariable, true);
        if (getenv(kHeadroomVariable) != nullptr)
            d.least_headroom = read_megabytes(kHeadroomVariable, false);
        d.malloc_delay_ms = read_whole(kMallocDelayVariable, true, "milliseconds");
        d.plan_own = read_megabytes(kPlanOwnVariable, true);
        d.module = read_megabytes(kModuleVariable, true);
        const char* shared = getenv(kSharedVariable);
        if (shared != nullptr) {
            if (d.limit == 0)
                bad_setting(kSharedVariable, shared, "CORVANE_HOST_DEVICE_MB to be set as well");
            d.shared = new Shared_Device(shared);
        }
        if (d.limit != 0) atexit(report_peak);
        return d;
    }();
    return s;
}

// Bytes the other processes of a shared device hold (0 without one).
size_t held_elsewhere()
{
    const Device_Settings& s = settings();
    if (s.shared == nullptr) return 0;
    return s.shared->update([](uint64_t, uint64_t*) { return false; });
}

}  // namespace

namespace hostlayer {

size_t device_memory_limit() { return settings().limit; }
size_t plan_extra_bytes() { return settings().plan_extra; }
size_t first_plan_bytes() { return settings().first_plan; }
size_t least_headroom_bytes() { return settings().least_headroom; }
size_t plan_own_bytes() { return settings().plan_own; }

bool module_loaded(const char* file)
{
    static const bool lazy = [] {
        const char* loading = getenv("CUDA_MODULE_LOADING");
        return settings().module != 0 && (loading == nullptr || strcmp(loading, "EAGER") != 0);
    }();
    if (!lazy) return true;
    static std::mutex modules_mutex;
    static std::set<std::string>* loaded = new std::set<std::string>();  // never destroyed
    std::lock_guard<std::mutex> lock(modules_mutex);
    if (loaded->count(file) != 0) return true;
    if (!reserve_device_bytes(settings().module)) return false;
    loaded->insert(file);
    return true;
}
namespace {
std::atomic<long long> malloc_delay_set{-1};  // -1: the setting's
}
size_t malloc_delay_ms()
{
    const long long set = malloc_delay_set.load();
    return set >= 0 ? static_cast<size_t>(set) : settings().malloc_delay_ms;
}
void set_malloc_delay_ms(size_t ms) { malloc_delay_set.store(static_cast<long long>(ms)); }

bool reserve_device_bytes(size_t bytes)
{
    const Device_Settings& s = settings();
    std::lock_guard<std::mutex> lock(held_mutex);
    bool taken = false;
    auto admit = [&](uint64_t others, uint64_t* mine) {
        const size_t in_use = held + static_cast<size_t>(others);
        taken = s.limit == 0 || (in_use <= s.limit && bytes <= s.limit - in_use);
        *mine = held + bytes;
        return taken;
    };
    if (s.shared != nullptr) {
        s.shared->update(admit);
    } else {
        uint64_t unused = 0;
        admit(0, &unused);
    }
    if (!taken) return false;
    held += bytes;
    if (held > peak) peak = held;
    return true;
}

void release_device_bytes(size_t bytes)
{
    const Device_Settings& s = settings();
    std::lock_guard<std::mutex> lock(held_mutex);
    held -= bytes;
    if (s.shared != nullptr)
        s.shared->update([&](uint64_t, uint64_t* mine) {
            *mine = held;
            return true;
        });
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
        const size_t in_use = hostlayer::device_bytes_held() + held_elsewhere();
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
