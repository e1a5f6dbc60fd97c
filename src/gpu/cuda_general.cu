// Device utilities: GPU selection, copies, fills, boolean options, file access.
#include "gpu/cuda_general.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/gpu_code.h"
#include "platform/launch_shapes.h"
#include "platform/report.h"

namespace {

// The compute capability of device gid as major * 10 + minor, or -1 when its
// properties cannot be read (the runtime's status then in *why).
int device_capability(int gid, cudaError_t* why = nullptr)
{
    cudaDeviceProp prop;
    const cudaError_t status = cudaGetDeviceProperties(&prop, gid);
    if (why != nullptr) *why = status;
    if (status != cudaSuccess) return -1;
    return prop.major * 10 + prop.minor;
}

// The number of devices; a failed count is taken as none.
int device_count()
{
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess) count = 0;
    return count;
}

// The most capable readable device (among those the program's device code
// `code` runs on, unless null), or -1 when none is above 0.0: only a strictly
// greater capability replaces, so among equal devices the lowest id wins.
int most_capable_device(int count, const char* code = nullptr)
{
    int best = -1, best_major = 0, best_minor = 0;
    for (int d = 0; d < count; ++d) {
        cudaDeviceProp prop;
        if (cudaGetDeviceProperties(&prop, d) != cudaSuccess) continue;
        if (code != nullptr &&
            !cvgpu::gpu_code_list_runs_on(code, prop.major * 10 + prop.minor))
            continue;
        if (prop.major > best_major || (prop.major == best_major && prop.minor > best_minor)) {
            best_major = prop.major;
            best_minor = prop.minor;
            best = d;
        }
    }
    return best;
}

// The line that refuses device gid of capability `has`, which none of the
// program's device code `code` runs on; names the device that fits instead,
// if any.
void refuse_device(int gid, int has, const char* code, int other)
{
    printf("Warning: GPU %d has compute capability %d.%d, which this program has no GPU code "
           "for (it carries %s)",
           gid, has / 10, has % 10, cvgpu::gpu_code_list_text(code).c_str());
    if (other >= 0) {
        int cc = device_capability(other);
        printf("; --gid %d (compute capability %d.%d) would fit", other, cc / 10, cc % 10);
    }
    printf("!\n");
}

// The line that finds no device, with the runtime's reason: no device, no
// driver, or a driver older than the runtime.
void report_no_device(cudaError_t status)
{
    if (status != cudaSuccess)
        printf("Warning: no GPU device found! (cudaGetDeviceCount: %s)\n",
               cudaGetErrorString(status));
    else
        printf("Warning: no GPU device found! (cudaGetDeviceCount counts 0 devices)\n");
}

// GPU selection as check_and_set_gid describes it, refusing a device that
// none of the program's device code `code` runs on. An unreadable gid is
// replaced by the most capable device the code runs on, else by the most
// capable device. Every refusal prints its reason, the runtime's where it has
// one.
int select_device(int& gid, const char* code)
{
    int has = device_capability(gid);
    if (has < 0) {
        int count = 0;
        const cudaError_t count_status = cudaGetDeviceCount(&count);
        if (count_status != cudaSuccess || count <= 0) {
            report_no_device(count_status);
            return -1;
        }
        int best = most_capable_device(count, code);
        if (best < 0) best = most_capable_device(count);
        if (best >= 0) gid = best;
        cudaError_t why = cudaSuccess;
        has = device_capability(gid, &why);
        if (has < 0) {
            printf("Warning: no usable GPU device found! (cudaGetDeviceProperties of GPU %d: %s)\n",
                   gid, cudaGetErrorString(why));
            return -1;
        }
    }
    if (cvgpu::gpu_code_list_runs_on(code, has)) return 0;
    refuse_device(gid, has, code, most_capable_device(device_count(), code));
    return -1;
}

// A word that the standard floating conversion reads to its end ("0", "+1",
// "0.5", "2e3") or an empty word: such a word is a flag's value.
bool is_number_word(const char* w)
{
    if (w[0] == '\0') return true;
    char* end = nullptr;
    errno = 0;
    strtod(w, &end);
    return end != w && *end == '\0';
}

}  // namespace

int check_and_set_gid(int& gid)
{
    return check_and_set_gid_for(gid, cvgpu::program_gpu_code());
}

int check_and_set_gid_for(int& gid, const char* gpu_code)
{
    int result = select_device(gid, gpu_code);
    // Probing unreadable ids leaves their error as the last error; the first
    // launch of the run must not take it for its own.
    (void)cudaGetLastError();
    return result;
}

void memcpy_H2D(void* dst_device, const void* src_host, size_t bytes)
{
    CV_CHECK(cudaMemcpy(dst_device, src_host, bytes, cudaMemcpyHostToDevice));
}

void memcpy_D2H(void* dst_host, const void* src_device, size_t bytes)
{
    CV_CHECK(cudaMemcpy(dst_host, src_device, bytes, cudaMemcpyDeviceToHost));
}

void memcpy_D2D(void* dst_device, const void* src_device, size_t bytes)
{
    CV_CHECK(cudaMemcpy(dst_device, src_device, bytes, cudaMemcpyDeviceToDevice));
}

void host_memset_float(float* p, float v, size_t n)
{
    for (size_t i = 0; i < n; ++i) p[i] = v;
}

void host_memset_int(int* p, int v, size_t n)
{
    for (size_t i = 0; i < n; ++i) p[i] = v;
}

void host_memset_uint(unsigned* p, unsigned v, size_t n)
{
    for (size_t i = 0; i < n; ++i) p[i] = v;
}

__global__ void __launch_bounds__(1024) cuda_memset_float(float* p, float v, size_t n)
{
    int i = blockIdx.x * 1024 + threadIdx.x;
    if (i < (int)n) p[i] = v;
}

__global__ void __launch_bounds__(1024) cuda_memset_int(int* p, int v, size_t n)
{
    int i = blockIdx.x * 1024 + threadIdx.x;
    if (i < (int)n) p[i] = v;
}

__global__ void __launch_bounds__(1024) cuda_memset_uint(unsigned* p, unsigned v, size_t n)
{
    int i = blockIdx.x * 1024 + threadIdx.x;
    if (i < (int)n) p[i] = v;
}

__global__ void __launch_bounds__(1024) cuda_empty_float(float* p, size_t n)
{
    int i = blockIdx.x * 1024 + threadIdx.x;
    if (i < (int)n) p[i] = 0.0f;
}

__global__ void __launch_bounds__(1024) cuda_empty(void* p, size_t n)
{
    int i = blockIdx.x * 1024 + threadIdx.x;
    if (i < (int)n) static_cast<unsigned char*>(p)[i] = 0;
}

int hcuda_memset_float(float* p, float v, size_t n)
{
    CV_LAUNCH(cuda_memset_float, cvgpu::line_grid(n), cvgpu::kLineThreads, 0, p, v, n);
    CV_CHECK(cudaDeviceSynchronize());
    return 0;
}

int hcuda_memset_int(int* p, int v, size_t n)
{
    CV_LAUNCH(cuda_memset_int, cvgpu::line_grid(n), cvgpu::kLineThreads, 0, p, v, n);
    CV_CHECK(cudaDeviceSynchronize());
    return 0;
}

int hcuda_memset_uint(unsigned* p, unsigned v, size_t n)
{
    CV_LAUNCH(cuda_memset_uint, cvgpu::line_grid(n), cvgpu::kLineThreads, 0, p, v, n);
    CV_CHECK(cudaDeviceSynchronize());
    return 0;
}

int hcuda_empty_float(float* p, size_t n)
{
    CV_LAUNCH(cuda_empty_float, cvgpu::line_grid(n), cvgpu::kLineThreads, 0, p, n);
    CV_CHECK(cudaDeviceSynchronize());
    return 0;
}

int hcuda_empty(void* p, size_t n)
{
    CV_LAUNCH(cuda_empty, cvgpu::line_grid(n), cvgpu::kLineThreads, 0, p, n);
    CV_CHECK(cudaDeviceSynchronize());
    return 0;
}

int get_bool_keyword(int argc, char** argv, int& value, int& i)
{
    if (i >= argc - 1) {
        value = 1;
        return 0;
    }
    const char* next = argv[i + 1];
    // Only a numeric (or empty) word is a value; any other word, such as
    // the next option or a micrograph name like "./a.mrc", is left for the caller.
    if (next[0] == '-' || isalpha(static_cast<unsigned char>(next[0])) || !is_number_word(next)) {
        value = 1;
        return 0;
    }
    i += 1;
    value = atoi(next) != 0 ? 1 : 0;
    return 0;
}

int check_file_access(char* path, char* modes)
{
    static const char* const kHighlight = "\033[41m\033[1m\033[5m";
    for (const char* m = modes; *m; ++m) {
        int mode;
        const char* what;
        switch (*m) {
        case 'f': case 'F': mode = F_OK; what = "does NOT exist"; break;
        case 'r': case 'R': mode = R_OK; what = "are NOT readable"; break;
        case 'w': case 'W': mode = W_OK; what = "are NOT writable"; break;
        case 'x': case 'X': mode = X_OK; what = "are NOT executable"; break;
        default:
            printf("%sError in function %s(), file %s on line %d:  the mode '%c' for checking access "
                   "of file %s are NOT recoganized!\033[m\n\n",
                   kHighlight, "check_file_access", cvreport::base_name(__FILE__), __LINE__, *m,
                   path);
            return -1;
        }
        if (access(path, mode) != 0) {
            printf("%sWarning in function %s(), file %s on line %d: the file %s %s! Automatically "
                   "ignored!\033[m\n\n",
                   kHighlight, "check_file_access", cvreport::base_name(__FILE__), __LINE__, path,
                   what);
            return -1;
        }
    }
    return 0;
}
