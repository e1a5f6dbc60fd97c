// Device utilities: GPU selection, copies, fills, boolean options, file access.
#include "gpu/cuda_general.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/launch_shapes.h"
#include "platform/report.h"

namespace {

bool device_readable(int gid)
{
    cudaDeviceProp prop;
    return cudaGetDeviceProperties(&prop, gid) == cudaSuccess;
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
    if (device_readable(gid)) return 0;
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess) count = 0;
    if (count <= 0) {
        printf("Warning: no GPU device found!\n");
        return -1;
    }
    int best_major = 0, best_minor = 0;
    for (int d = 0; d < count; ++d) {
        cudaDeviceProp prop;
        if (cudaGetDeviceProperties(&prop, d) != cudaSuccess) continue;
        if (prop.major > best_major) {
            best_major = prop.major;
            best_minor = prop.minor;
            gid = d;
        } else if (prop.major == best_major && prop.minor > best_minor) {
            best_minor = prop.minor;
            gid = d;
        }
    }
    return device_readable(gid) ? 0 : -1;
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

__global__ void cuda_memset_float(float* p, float v, size_t n)
{
    int i = blockIdx.x * 1024 + threadIdx.x;
    if (i < (int)n) p[i] = v;
}

__global__ void cuda_memset_int(int* p, int v, size_t n)
{
    int i = blockIdx.x * 1024 + threadIdx.x;
    if (i < (int)n) p[i] = v;
}

__global__ void cuda_memset_uint(unsigned* p, unsigned v, size_t n)
{
    int i = blockIdx.x * 1024 + threadIdx.x;
    if (i < (int)n) p[i] = v;
}

__global__ void cuda_empty_float(float* p, size_t n)
{
    int i = blockIdx.x * 1024 + threadIdx.x;
    if (i < (int)n) p[i] = 0.0f;
}

__global__ void cuda_empty(void* p, size_t n)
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
