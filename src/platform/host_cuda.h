// Host layer, the CUDA subset the program's sources see: qualifiers, vector
// types, kernel built-ins, the runtime calls and cuFFT's 2D real transforms,
// executed on the CPU. Included through platform/gpu.h in the host build.
#pragma once

// The single-precision mathematics functions that CUDA's headers declare.
#include <cmath>
#include <cstddef>

// ---------------------------------------------------------------------------
// Qualifiers and built-in vector types.
#define __global__
#define __device__
#define __host__
#define __forceinline__ inline
// Register limits of the GPU compiler; nothing to do on the host.
#define __launch_bounds__(...)

struct alignas(8) float2 {
    float x, y;
};
struct int2 {
    int x, y;
};
struct uint3 {
    unsigned int x, y, z;
};
struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1)
        : x(vx), y(vy), z(vz) {}
};

inline float2 make_float2(float x, float y) { return float2{x, y}; }
inline int2 make_int2(int x, int y) { return int2{x, y}; }

// Kernel built-ins: set by the worker that runs a block, per thread. GNU
// __thread (static initialisation only) keeps every access a plain
// thread-pointer load, with no per-access initialisation call.
extern __thread uint3 threadIdx;
extern __thread uint3 blockIdx;
extern __thread dim3 blockDim;
extern __thread dim3 gridDim;

// ---------------------------------------------------------------------------
// Runtime subset. Codes and texts are the CUDA runtime's. A failing call
// also becomes the calling thread's last error, as in the runtime.
enum cudaError_t {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInsufficientDriver = 35,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorIllegalAddress = 700,
    cudaErrorLaunchOutOfResources = 701,
};
typedef cudaError_t cudaError;

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
};

struct cudaDeviceProp {
    char name[256];
    size_t totalGlobalMem;
    int major;
    int minor;
    int multiProcessorCount;
    int maxThreadsPerBlock;
    size_t sharedMemPerBlock;
};

cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
// The current device is kept per host thread; a new thread starts on device 0.
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaMalloc(void** ptr, size_t bytes);
template <class T>
inline cudaError_t cudaMalloc(T** ptr, size_t bytes)
{
    return cudaMalloc(reinterpret_cast<void**>(ptr), bytes);
}
cudaError_t cudaFree(void* ptr);
// Device memory is the machine's memory: total is its physical memory, free
// what the system reports available. With CORVANE_HOST_DEVICE_MB=<m> the
// pretend device holds m MB: total is m MB, free is m MB less what its
// allocations and cuFFT plans' work areas hold, and cudaMalloc fails past it.
cudaError_t cudaMemGetInfo(size_t* free, size_t* total);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind);
cudaError_t cudaDeviceSynchronize();
// The calling thread's last error, which is then reset to cudaSuccess.
cudaError_t cudaGetLastError();
const char* cudaGetErrorString(cudaError_t err);

// ---------------------------------------------------------------------------
// cuFFT subset on FFTW single precision.
typedef int cufftHandle;
typedef float cufftReal;
typedef float2 cufftComplex;
enum cufftResult {
    CUFFT_SUCCESS = 0,
    CUFFT_INVALID_PLAN = 1,
    CUFFT_ALLOC_FAILED = 2,
    CUFFT_INVALID_TYPE = 3,
    CUFFT_INVALID_VALUE = 4,
    CUFFT_INTERNAL_ERROR = 5,
    CUFFT_EXEC_FAILED = 6,
    CUFFT_SETUP_FAILED = 7,
    CUFFT_INVALID_SIZE = 8,
    CUFFT_INVALID_DEVICE = 11,
    CUFFT_NO_WORKSPACE = 13,
};
enum cufftType {
    CUFFT_R2C = 0x2a,
    CUFFT_C2R = 0x2c,
};

// A plan of `rows` by `cols` (cuFFT names them nx, ny: the first is the
// slowest dimension). Unnormalised in both directions.
// The plan belongs to the device current when it is made.
// A plan holds a work area in device memory for its life, of the size
// cufftEstimate2d gives (here one half spectrum of the shape, as cuFFT needs
// for its intermediate pass); CUFFT_ALLOC_FAILED when the device lacks it.
cufftResult cufftPlan2d(cufftHandle* plan, int rows, int cols, cufftType type);
// The same in steps: a handle, whether the plan allocates its own work area
// (on at first), the plan with the size of its work area (cuFFT's estimate
// and whatever more the pretend device charges), and, without its own, the
// caller's device memory of that size as its work area, which must be set
// before the plan runs and stay allocated while it does.
cufftResult cufftCreate(cufftHandle* plan);
cufftResult cufftSetAutoAllocation(cufftHandle plan, int auto_allocate);
cufftResult cufftMakePlan2d(cufftHandle plan, int rows, int cols, cufftType type,
                            size_t* work_bytes);
cufftResult cufftSetWorkArea(cufftHandle plan, void* work_area);
cufftResult cufftEstimate2d(int rows, int cols, cufftType type, size_t* work_bytes);
cufftResult cufftExecR2C(cufftHandle plan, cufftReal* in, cufftComplex* out);
// Destroys its input, as cuFFT's complex-to-real transform may.
cufftResult cufftExecC2R(cufftHandle plan, cufftComplex* in, cufftReal* out);
cufftResult cufftDestroy(cufftHandle plan);
