// Host layer pretend devices: the device table, the device queries and the
// current device, kept per host thread as the CUDA runtime keeps it (a new
// thread starts on device 0). CORVANE_HOST_DEVICES=<n> presents n devices of
// the host build's compute capability (0: none, as on a machine without a
// GPU); CORVANE_HOST_DEVICES=<M.N>,<M.N>,... one device per compute
// capability listed; CORVANE_HOST_DEVICES=no-driver makes every device query
// fail as the runtime does where no driver (or one too old for it) is
// installed. Tests of GPU selection present other tables through
// set_device_table. CORVANE_HOST_GPU_CODE=<list> makes the program pretend
// to carry that device code (platform/gpu_code.h) in place of the build's.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/gpu_code.h"
#include "platform/host_layer.h"

namespace hostlayer {
namespace {

const char* const kVariable = "CORVANE_HOST_DEVICES";
// More pretend devices than any node holds is a mistyped setting.
constexpr long kMostDevices = 64;

[[noreturn]] void bad_setting(const char* value)
{
    fprintf(stderr,
            "host layer: %s=%s: expected a number of devices from 0 to %ld, compute "
            "capabilities such as 8.6,9.0, or no-driver\n",
            kVariable, value, kMostDevices);
    fflush(stderr);
    abort();
}

// The devices of a list of compute capabilities "M.N,M.N,..." (M from 1 to
// 99, N one digit); false when `value` is not such a list.
bool devices_of_capabilities(const char* value, std::vector<FakeDevice>& devices)
{
    for (const char* p = value;; ++p) {
        char* end = nullptr;
        if (*p < '1' || *p > '9') return false;
        long major = strtol(p, &end, 10);
        if (major > 99 || end[0] != '.' || end[1] < '0' || end[1] > '9') return false;
        devices.push_back({static_cast<int>(major), end[1] - '0'});
        p = end + 2;
        if (*p == '\0') return static_cast<long>(devices.size()) <= kMostDevices;
        if (*p != ',') return false;
    }
}

struct DeviceTable {
    std::vector<FakeDevice> devices;
    cudaError_t failure = cudaSuccess;  // what every device query returns, if not success
};

// The table the setting describes: one device of the build's lowest compute
// capability by default.
DeviceTable table_of_setting()
{
    const FakeDevice host_device{CORVANE_LOWEST_COMPUTE_CAPABILITY / 10,
                                 CORVANE_LOWEST_COMPUTE_CAPABILITY % 10};
    DeviceTable table;
    const char* value = getenv(kVariable);
    if (value == nullptr || value[0] == '\0') {
        table.devices = {host_device};
        return table;
    }
    if (strcmp(value, "no-driver") == 0) {
        table.failure = cudaErrorInsufficientDriver;
        return table;
    }
    if (strchr(value, '.') != nullptr) {
        if (!devices_of_capabilities(value, table.devices)) bad_setting(value);
        return table;
    }
    char* end = nullptr;
    errno = 0;
    long n = strtol(value, &end, 10);
    if (value[0] < '0' || value[0] > '9' || *end != '\0' || errno != 0 || n > kMostDevices)
        bad_setting(value);
    table.devices.assign(static_cast<size_t>(n), host_device);
    return table;
}

std::mutex table_mutex;
DeviceTable& table()
{
    static DeviceTable* t = new DeviceTable(table_of_setting());  // never destroyed
    return *t;
}

thread_local int current_device = 0;

// The status of any query: the runtime's failure, or none without devices;
// the table's lock held.
cudaError_t runtime_status(const DeviceTable& t)
{
    if (t.failure != cudaSuccess) return t.failure;
    if (t.devices.empty()) return cudaErrorNoDevice;
    return cudaSuccess;
}

// The status of a query of one device; the table's lock held.
cudaError_t device_status(const DeviceTable& t, int device)
{
    if (cudaError_t status = runtime_status(t); status != cudaSuccess) return status;
    if (device < 0 || device >= static_cast<int>(t.devices.size()) ||
        t.devices[static_cast<size_t>(device)].major < 0)
        return cudaErrorInvalidDevice;
    return cudaSuccess;
}

}  // namespace

const char* pretend_gpu_code()
{
    static const char* const code = [] {
        const char* value = getenv("CORVANE_HOST_GPU_CODE");
        if (value == nullptr || value[0] == '\0') return CORVANE_GPU_CODE;
        cvgpu::GpuCode codes[cvgpu::kMostGpuCodes];
        if (cvgpu::parse_gpu_code_list(value, codes) <= 0) {
            fprintf(stderr,
                    "host layer: CORVANE_HOST_GPU_CODE=%s: expected words sm_XY or compute_XY "
                    "(compute capability X.Y), each optionally ending in a or f\n",
                    value);
            fflush(stderr);
            abort();
        }
        return value;
    }();
    return code;
}

int thread_device() { return current_device; }
void set_thread_device(int device) { current_device = device; }

void set_device_table(const std::vector<FakeDevice>& devices, cudaError_t failure)
{
    std::lock_guard<std::mutex> lock(table_mutex);
    table().devices = devices;
    table().failure = failure;
}

void reset_device_table()
{
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        table() = table_of_setting();
    }
    current_device = 0;
}

}  // namespace hostlayer

using namespace hostlayer;

cudaError_t cudaGetDeviceCount(int* count)
{
    std::lock_guard<std::mutex> lock(table_mutex);
    const DeviceTable& t = table();
    if (t.failure == cudaSuccess) *count = static_cast<int>(t.devices.size());
    cudaError_t status = runtime_status(t);
    return status == cudaSuccess ? status : failed_call(status);
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device)
{
    std::lock_guard<std::mutex> lock(table_mutex);
    const DeviceTable& t = table();
    cudaError_t status = device_status(t, device);
    if (status != cudaSuccess) return failed_call(status);
    memset(prop, 0, sizeof(*prop));
    snprintf(prop->name, sizeof(prop->name), "Host layer device %d", device);
    prop->major = t.devices[static_cast<size_t>(device)].major;
    prop->minor = t.devices[static_cast<size_t>(device)].minor;
    prop->totalGlobalMem = device_memory_limit() != 0 ? device_memory_limit() : size_t(16) << 30;
    prop->multiProcessorCount = worker_count();
    prop->maxThreadsPerBlock = 1024;
    prop->sharedMemPerBlock = 48 * 1024;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device)
{
    std::lock_guard<std::mutex> lock(table_mutex);
    cudaError_t status = device_status(table(), device);
    if (status != cudaSuccess) return failed_call(status);
    current_device = device;
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device)
{
    std::lock_guard<std::mutex> lock(table_mutex);
    cudaError_t status = runtime_status(table());
    if (status != cudaSuccess) return failed_call(status);
    *device = current_device;
    return cudaSuccess;
}
