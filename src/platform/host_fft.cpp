// Host layer cuFFT: 2D single-precision real-to-complex and complex-to-real
// transforms on FFTW with cuFFT's plan shape, half-spectrum layout and
// unnormalised scaling. A plan holds its work area where it allocates it,
// and the memory of its own that the pretend device charges (see
// host_memory_info.cpp). Callers create and destroy a plan in every call, so
// FFTW plans are cached per shape, direction and alignment and live for the
// whole process; a handle only names a shape. Large transforms are split
// into row and column passes over the worker pool (host_fft_split.cpp).
#include "platform/host_fft_split.h"
#include "platform/host_layer.h"

#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

namespace hostlayer {
std::mutex& fft_planner_mutex()
{
    static auto* m = new std::mutex();
    return *m;
}
}  // namespace hostlayer

namespace {

struct Shape {
    int rows = 0;  // 0: a handle without a plan yet
    int cols = 0;
    cufftType type = CUFFT_R2C;
    int device = 0;  // current when the plan was made
    bool auto_allocation = true;
    size_t work_bytes = 0;  // the work area cuFFT reports
    size_t charged = 0;  // held on the pretend device while the plan lives
    void* work_area = nullptr;  // the caller's, without auto allocation
};

// cuFFT's work area of a 2D real transform: one half spectrum of the shape
// for the intermediate pass between the row and the column transforms.
size_t plan_work_bytes(int rows, int cols)
{
    return static_cast<size_t>(rows) * static_cast<size_t>(cols / 2 + 1) * sizeof(cufftComplex);
}

// Whole-transform plans, for transforms too small to split and in-place
// ones: one thread each.
struct PlanKey {
    int rows, cols, type;
    bool in_aligned, out_aligned, in_place;
    bool operator<(const PlanKey& o) const
    {
        return std::tie(rows, cols, type, in_aligned, out_aligned, in_place) <
               std::tie(o.rows, o.cols, o.type, o.in_aligned, o.out_aligned, o.in_place);
    }
};

std::mutex& fft_mutex = hostlayer::fft_planner_mutex();
std::map<int, Shape> handles;
std::map<PlanKey, fftwf_plan> plans;
int next_handle = 1;
bool exit_release_registered = false;

// The cached plans live until the process ends; releasing them at exit keeps
// leak checkers quiet about FFTW's planner memory. A caller that makes a
// plan with a work area of its own destroys it before it returns, so such a
// handle still alive at exit is a leak on a GPU and is reported; plans
// without one are a run's, held to its end, which may be a failure.
void release_plans()
{
    hostlayer::release_split_plans();
    std::lock_guard<std::mutex> lock(fft_mutex);
    for (const auto& h : handles)
        if (h.second.auto_allocation)
            fprintf(stderr, "host layer: cuFFT plan %d (%d x %d, %s) still alive at exit\n",
                    h.first, h.second.rows, h.second.cols,
                    h.second.type == CUFFT_R2C ? "R2C" : "C2R");
    for (auto& entry : plans) fftwf_destroy_plan(entry.second);
    plans.clear();
}

fftwf_plan make_plan(const PlanKey& key, float* real, fftwf_complex* complex, unsigned flags)
{
    if (key.type == CUFFT_R2C)
        return fftwf_plan_dft_r2c_2d(key.rows, key.cols, real, complex, flags);
    return fftwf_plan_dft_c2r_2d(key.rows, key.cols, complex, real, flags);
}

fftwf_plan get_plan(const Shape& s, void* in, void* out)
{
    PlanKey key{s.rows,
                s.cols,
                s.type,
                fftwf_alignment_of(static_cast<float*>(in)) == 0,
                fftwf_alignment_of(static_cast<float*>(out)) == 0,
                in == out};
    std::lock_guard<std::mutex> lock(fft_mutex);
    auto it = plans.find(key);
    if (it != plans.end()) return it->second;
    // Plan on scratch arrays of the same layout: planning may overwrite them.
    size_t half = static_cast<size_t>(s.cols / 2 + 1) * s.rows;
    size_t real_floats = static_cast<size_t>(s.cols) * s.rows;
    size_t floats = key.in_place ? 2 * half : real_floats;
    float* a = fftwf_alloc_real(floats + 2);
    fftwf_complex* b =
        key.in_place ? reinterpret_cast<fftwf_complex*>(a) : fftwf_alloc_complex(half + 1);
    unsigned flags = FFTW_ESTIMATE;
    // Unaligned arrays get a plan that does not assume SIMD alignment; the
    // offset by one float reproduces the misalignment while planning.
    float* pa = key.in_aligned ? a : a + 1;
    if (!key.out_aligned || !key.in_aligned) flags |= FFTW_UNALIGNED;
    fftwf_complex* pb = key.in_place ? reinterpret_cast<fftwf_complex*>(pa) : b;
    fftwf_plan p = make_plan(key, pa, pb, flags);
    if (!key.in_place) fftwf_free(b);
    fftwf_free(a);
    if (p == nullptr) {
        fprintf(stderr, "host layer: cuFFT: FFTW could not plan a %d x %d transform\n", s.rows,
                s.cols);
        abort();
    }
    plans[key] = p;
    return p;
}

// cuFFT requires both data pointers of an execution to be aligned to its
// complex type (8 bytes in single precision); a GPU may fail or misbehave on
// a pointer that is only float-aligned.
void check_alignment(const char* call, const char* which, const void* p)
{
    if (reinterpret_cast<uintptr_t>(p) % sizeof(cufftComplex) == 0) return;
    fprintf(stderr, "host layer: %s %s: pointer %p is not aligned to %zu bytes (cufftComplex)\n",
            call, which, p, sizeof(cufftComplex));
    fflush(stderr);
    abort();
}

// A plan runs on the device it was made on, which must be the thread's
// current one, and its data must lie in that device's memory: otherwise
// its kernels would touch another device's memory.
cufftResult device_status(const Shape& s, const void* in, const void* out)
{
    if (s.device != hostlayer::thread_device()) return CUFFT_INVALID_DEVICE;
    if (hostlayer::device_of(in) != s.device || hostlayer::device_of(out) != s.device)
        return CUFFT_EXEC_FAILED;
    return CUFFT_SUCCESS;
}

bool find_shape(cufftHandle plan, Shape* s)
{
    std::lock_guard<std::mutex> lock(fft_mutex);
    auto it = handles.find(plan);
    if (it == handles.end()) return false;
    *s = it->second;
    return true;
}

// The one-time charge of the process's first plan, held to the end: taken
// once, by the first plan that finds room for it.
bool charge_first_plan()
{
    static std::mutex first_mutex;
    static bool charged = false;
    std::lock_guard<std::mutex> lock(first_mutex);
    if (charged || hostlayer::first_plan_bytes() == 0) return true;
    charged = hostlayer::reserve_device_bytes(hostlayer::first_plan_bytes());
    return charged;
}

// What a plan that finds no device memory returns: CUFFT_ALLOC_FAILED, or
// with CORVANE_HOST_CUFFT_SHORTAGE=internal CUFFT_INTERNAL_ERROR, as cuFFT of
// CUDA 11 reports it.
cufftResult shortage_status()
{
    static const cufftResult status = [] {
        const char* value = getenv("CORVANE_HOST_CUFFT_SHORTAGE");
        if (value == nullptr || strcmp(value, "alloc") == 0) return CUFFT_ALLOC_FAILED;
        if (strcmp(value, "internal") == 0) return CUFFT_INTERNAL_ERROR;
        fprintf(stderr, "host layer: CORVANE_HOST_CUFFT_SHORTAGE=%s: expected alloc or internal\n",
                value);
        fflush(stderr);
        abort();
    }();
    return status;
}

}  // namespace

cufftResult cufftCreate(cufftHandle* plan)
{
    std::lock_guard<std::mutex> lock(fft_mutex);
    if (!exit_release_registered) {
        exit_release_registered = true;
        atexit(release_plans);
    }
    int h = next_handle++;
    handles[h] = Shape{};
    *plan = h;
    return CUFFT_SUCCESS;
}

cufftResult cufftSetAutoAllocation(cufftHandle plan, int auto_allocate)
{
    std::lock_guard<std::mutex> lock(fft_mutex);
    auto it = handles.find(plan);
    if (it == handles.end()) return CUFFT_INVALID_PLAN;
    if (it->second.rows != 0) return CUFFT_INVALID_VALUE;  // only before the plan is made
    it->second.auto_allocation = auto_allocate != 0;
    return CUFFT_SUCCESS;
}

cufftResult cufftMakePlan2d(cufftHandle plan, int rows, int cols, cufftType type,
                            size_t* work_bytes)
{
    bool auto_allocation = true;
    {
        std::lock_guard<std::mutex> lock(fft_mutex);
        auto it = handles.find(plan);
        if (it == handles.end()) return CUFFT_INVALID_PLAN;
        if (it->second.rows != 0) return CUFFT_INVALID_VALUE;
        auto_allocation = it->second.auto_allocation;
    }
    const cufftResult short_of_memory = shortage_status();
    if (hostlayer::injected_failure(hostlayer::CallKind::plan)) return short_of_memory;
    if (rows < 2 || cols < 2) return CUFFT_INVALID_SIZE;
    if (type != CUFFT_R2C && type != CUFFT_C2R) return CUFFT_INVALID_TYPE;
    // The work area as cuFFT estimates it and whatever more the pretend
    // device charges, in one allocation where the plan allocates it, and the
    // plan's own memory beside it.
    const size_t work = plan_work_bytes(rows, cols) + hostlayer::plan_extra_bytes();
    const size_t charged =
        (auto_allocation ? hostlayer::device_block_bytes(work) : 0) + hostlayer::plan_own_bytes();
    // cuFFT allocates what the plan holds as cudaMalloc does, which may take
    // time: it counts as taken only at the end.
    if (const size_t delay = hostlayer::malloc_delay_ms(); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (!hostlayer::reserve_device_bytes(charged)) return short_of_memory;
    if (!charge_first_plan()) {
        hostlayer::release_device_bytes(charged);
        return short_of_memory;
    }
    std::lock_guard<std::mutex> lock(fft_mutex);
    Shape& s = handles[plan];
    s.rows = rows;
    s.cols = cols;
    s.type = type;
    s.device = hostlayer::thread_device();
    s.work_bytes = work;
    s.charged = charged;
    if (work_bytes != nullptr) *work_bytes = work;
    return CUFFT_SUCCESS;
}

cufftResult cufftSetWorkArea(cufftHandle plan, void* work_area)
{
    size_t work = 0;
    {
        std::lock_guard<std::mutex> lock(fft_mutex);
        auto it = handles.find(plan);
        if (it == handles.end()) return CUFFT_INVALID_PLAN;
        if (it->second.rows == 0 || it->second.auto_allocation) return CUFFT_INVALID_VALUE;
        work = it->second.work_bytes;
    }
    hostlayer::check_device_range("cufftSetWorkArea", work_area, work);
    std::lock_guard<std::mutex> lock(fft_mutex);
    handles[plan].work_area = work_area;
    return CUFFT_SUCCESS;
}

cufftResult cufftPlan2d(cufftHandle* plan, int rows, int cols, cufftType type)
{
    cufftHandle h;
    cufftCreate(&h);
    const cufftResult status = cufftMakePlan2d(h, rows, cols, type, nullptr);
    if (status != CUFFT_SUCCESS) {
        std::lock_guard<std::mutex> lock(fft_mutex);
        handles.erase(h);
        return status;
    }
    *plan = h;
    return CUFFT_SUCCESS;
}

// A plan that can run: made, with a work area, which lies in device memory
// still allocated.
static cufftResult plan_status(const Shape& s, const char* call)
{
    if (s.rows == 0) return CUFFT_INVALID_PLAN;
    if (s.auto_allocation) return CUFFT_SUCCESS;
    if (s.work_area == nullptr) return CUFFT_NO_WORKSPACE;
    hostlayer::check_device_range(call, s.work_area, s.work_bytes);
    return CUFFT_SUCCESS;
}

cufftResult cufftExecR2C(cufftHandle plan, cufftReal* in, cufftComplex* out)
{
    if (hostlayer::injected_failure(hostlayer::CallKind::exec)) return CUFFT_EXEC_FAILED;
    Shape s;
    if (!find_shape(plan, &s)) return CUFFT_INVALID_PLAN;
    if (cufftResult status = plan_status(s, "cufftExecR2C work area"); status != CUFFT_SUCCESS)
        return status;
    if (s.type != CUFFT_R2C) return CUFFT_INVALID_TYPE;
    size_t real_bytes = sizeof(float) * static_cast<size_t>(s.rows) * s.cols;
    size_t half_bytes = sizeof(float2) * static_cast<size_t>(s.rows) * (s.cols / 2 + 1);
    hostlayer::check_device_range("cufftExecR2C input", in, in == reinterpret_cast<float*>(out) ? half_bytes : real_bytes);
    hostlayer::check_device_range("cufftExecR2C output", out, half_bytes);
    check_alignment("cufftExecR2C", "input", in);
    check_alignment("cufftExecR2C", "output", out);
    if (cufftResult status = device_status(s, in, out); status != CUFFT_SUCCESS) return status;
    if (hostlayer::split_transform_applies(s.rows, s.cols) && reinterpret_cast<void*>(in) != out) {
        hostlayer::split_r2c(s.rows, s.cols, in, out);
        return CUFFT_SUCCESS;
    }
    fftwf_plan p = get_plan(s, in, out);
    fftwf_execute_dft_r2c(p, in, reinterpret_cast<fftwf_complex*>(out));
    return CUFFT_SUCCESS;
}

cufftResult cufftExecC2R(cufftHandle plan, cufftComplex* in, cufftReal* out)
{
    if (hostlayer::injected_failure(hostlayer::CallKind::exec)) return CUFFT_EXEC_FAILED;
    Shape s;
    if (!find_shape(plan, &s)) return CUFFT_INVALID_PLAN;
    if (cufftResult status = plan_status(s, "cufftExecC2R work area"); status != CUFFT_SUCCESS)
        return status;
    if (s.type != CUFFT_C2R) return CUFFT_INVALID_TYPE;
    size_t real_bytes = sizeof(float) * static_cast<size_t>(s.rows) * s.cols;
    size_t half_bytes = sizeof(float2) * static_cast<size_t>(s.rows) * (s.cols / 2 + 1);
    hostlayer::check_device_range("cufftExecC2R input", in, half_bytes);
    hostlayer::check_device_range("cufftExecC2R output", out, reinterpret_cast<float*>(in) == out ? half_bytes : real_bytes);
    check_alignment("cufftExecC2R", "input", in);
    check_alignment("cufftExecC2R", "output", out);
    if (cufftResult status = device_status(s, in, out); status != CUFFT_SUCCESS) return status;
    if (hostlayer::split_transform_applies(s.rows, s.cols) && reinterpret_cast<void*>(in) != out) {
        // Leaves NaN in its input as it goes (below).
        hostlayer::split_c2r(s.rows, s.cols, in, out);
        return CUFFT_SUCCESS;
    }
    fftwf_plan p = get_plan(s, in, out);
    fftwf_execute_dft_c2r(p, reinterpret_cast<fftwf_complex*>(in), out);
    // cuFFT's complex-to-real transform may overwrite its input: leave NaN
    // there, so a caller that reads it again fails here as it could there.
    if (reinterpret_cast<void*>(in) != out) memset(in, 0xFF, half_bytes);
    return CUFFT_SUCCESS;
}

cufftResult cufftEstimate2d(int rows, int cols, cufftType type, size_t* work_bytes)
{
    if (rows < 2 || cols < 2) return CUFFT_INVALID_SIZE;
    if (type != CUFFT_R2C && type != CUFFT_C2R) return CUFFT_INVALID_TYPE;
    *work_bytes = plan_work_bytes(rows, cols);
    return CUFFT_SUCCESS;
}

cufftResult cufftDestroy(cufftHandle plan)
{
    size_t work = 0;
    {
        std::lock_guard<std::mutex> lock(fft_mutex);
        auto it = handles.find(plan);
        if (it == handles.end()) return CUFFT_INVALID_PLAN;
        work = it->second.charged;
        handles.erase(it);
    }
    hostlayer::release_device_bytes(work);
    return CUFFT_SUCCESS;
}
