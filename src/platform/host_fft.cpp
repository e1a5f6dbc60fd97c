// Host layer cuFFT: 2D single-precision real-to-complex and complex-to-real
// transforms on FFTW with cuFFT's plan shape, half-spectrum layout and
// unnormalised scaling. Callers create and destroy a plan in every call, so
// FFTW plans are cached per shape, direction, alignment and thread count and
// live for the whole process; a handle only names a cached shape.
#include "platform/host_layer.h"

#include <fftw3.h>

#include <cstdio>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>

namespace {

struct Shape {
    int rows;
    int cols;
    cufftType type;
};

struct PlanKey {
    int rows, cols, type;
    bool in_aligned, out_aligned, in_place;
    int threads;
    bool operator<(const PlanKey& o) const
    {
        return std::tie(rows, cols, type, in_aligned, out_aligned, in_place, threads) <
               std::tie(o.rows, o.cols, o.type, o.in_aligned, o.out_aligned, o.in_place,
                        o.threads);
    }
};

std::mutex fft_mutex;  // FFTW's planner is not thread-safe
std::map<int, Shape> handles;
std::map<PlanKey, fftwf_plan> plans;
int next_handle = 1;
bool threads_ready = false;

// The cached plans live until the process ends; releasing them at exit keeps
// leak checkers quiet about FFTW's planner memory.
void release_plans()
{
    std::lock_guard<std::mutex> lock(fft_mutex);
    for (auto& entry : plans) fftwf_destroy_plan(entry.second);
    plans.clear();
    fftwf_cleanup_threads();
}

// FFTW's parallel loops run on the host layer's worker pool, so transforms
// and kernels share one set of threads instead of oversubscribing the CPUs.
void fftw_parallel_loop(void* (*work)(char*), char* jobdata, size_t elsize, int njobs, void*)
{
    hostlayer::parallel_for(static_cast<size_t>(njobs),
                            [&](size_t i) { work(jobdata + elsize * i); });
}

double now_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

fftwf_plan make_plan(const PlanKey& key, float* real, fftwf_complex* complex, unsigned flags)
{
    fftwf_plan_with_nthreads(key.threads);
    if (key.type == CUFFT_R2C)
        return fftwf_plan_dft_r2c_2d(key.rows, key.cols, real, complex, flags);
    return fftwf_plan_dft_c2r_2d(key.rows, key.cols, complex, real, flags);
}

// Times one execution of a one-thread and an all-worker plan of the shape on
// scratch arrays; called with the FFT lock held.
bool measure_threaded_is_faster(const Shape& s, int workers)
{
    size_t half = static_cast<size_t>(s.cols / 2 + 1) * s.rows;
    size_t floats = static_cast<size_t>(s.cols) * s.rows;
    float* real = fftwf_alloc_real(floats);
    fftwf_complex* complex = fftwf_alloc_complex(half);
    double best[2] = {1e30, 1e30};
    for (int threaded = 0; threaded < 2; ++threaded) {
        PlanKey key{s.rows, s.cols, s.type, true, true, false, threaded ? workers : 1};
        fftwf_plan p = make_plan(key, real, complex, FFTW_ESTIMATE);
        for (int rep = 0; rep < 2; ++rep) {
            for (size_t i = 0; i < floats; ++i) real[i] = static_cast<float>(i % 17);
            for (size_t i = 0; i < half; ++i) complex[i][0] = complex[i][1] = 0.5f;
            double t0 = now_seconds();
            if (s.type == CUFFT_R2C)
                fftwf_execute_dft_r2c(p, real, complex);
            else
                fftwf_execute_dft_c2r(p, complex, real);
            best[threaded] = std::min(best[threaded], now_seconds() - t0);
        }
        fftwf_destroy_plan(p);
    }
    fftwf_free(real);
    fftwf_free(complex);
    return best[1] < best[0];
}

// Threads used for a transform: one inside parallel work (several angles at
// once), else the faster of one thread and all workers, measured once per
// shape and direction. Multi-threaded transforms of sizes with large prime
// factors can be far slower than single-threaded ones.
std::map<std::tuple<int, int, int>, bool> threaded_is_faster;

fftwf_plan get_plan(const Shape& s, void* in, void* out)
{
    const bool inner = hostlayer::in_worker();
    const int workers = hostlayer::worker_count();
    const long long pixels = static_cast<long long>(s.rows) * s.cols;
    PlanKey key{s.rows,
                s.cols,
                s.type,
                fftwf_alignment_of(static_cast<float*>(in)) == 0,
                fftwf_alignment_of(static_cast<float*>(out)) == 0,
                in == out,
                1};
    std::lock_guard<std::mutex> lock(fft_mutex);
    if (!threads_ready) {
        fftwf_init_threads();
        fftwf_threads_set_callback(fftw_parallel_loop, nullptr);
        threads_ready = true;
        atexit(release_plans);
    }
    if (!inner && workers > 1 && pixels >= 128 * 128) {
        auto choice = std::make_tuple(s.rows, s.cols, static_cast<int>(s.type));
        auto known = threaded_is_faster.find(choice);
        if (known == threaded_is_faster.end()) {
            known = threaded_is_faster.emplace(choice, measure_threaded_is_faster(s, workers)).first;
        }
        if (known->second) key.threads = workers;
    }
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

bool find_shape(cufftHandle plan, Shape* s)
{
    std::lock_guard<std::mutex> lock(fft_mutex);
    auto it = handles.find(plan);
    if (it == handles.end()) return false;
    *s = it->second;
    return true;
}

}  // namespace

cufftResult cufftPlan2d(cufftHandle* plan, int rows, int cols, cufftType type)
{
    if (rows < 2 || cols < 2) return CUFFT_INVALID_SIZE;
    if (type != CUFFT_R2C && type != CUFFT_C2R) return CUFFT_INVALID_TYPE;
    std::lock_guard<std::mutex> lock(fft_mutex);
    int h = next_handle++;
    handles[h] = Shape{rows, cols, type};
    *plan = h;
    return CUFFT_SUCCESS;
}

cufftResult cufftExecR2C(cufftHandle plan, cufftReal* in, cufftComplex* out)
{
    Shape s;
    if (!find_shape(plan, &s)) return CUFFT_INVALID_PLAN;
    if (s.type != CUFFT_R2C) return CUFFT_INVALID_TYPE;
    size_t real_bytes = sizeof(float) * static_cast<size_t>(s.rows) * s.cols;
    size_t half_bytes = sizeof(float2) * static_cast<size_t>(s.rows) * (s.cols / 2 + 1);
    hostlayer::check_device_range("cufftExecR2C input", in, in == reinterpret_cast<float*>(out) ? half_bytes : real_bytes);
    hostlayer::check_device_range("cufftExecR2C output", out, half_bytes);
    fftwf_plan p = get_plan(s, in, out);
    fftwf_execute_dft_r2c(p, in, reinterpret_cast<fftwf_complex*>(out));
    return CUFFT_SUCCESS;
}

cufftResult cufftExecC2R(cufftHandle plan, cufftComplex* in, cufftReal* out)
{
    Shape s;
    if (!find_shape(plan, &s)) return CUFFT_INVALID_PLAN;
    if (s.type != CUFFT_C2R) return CUFFT_INVALID_TYPE;
    size_t real_bytes = sizeof(float) * static_cast<size_t>(s.rows) * s.cols;
    size_t half_bytes = sizeof(float2) * static_cast<size_t>(s.rows) * (s.cols / 2 + 1);
    hostlayer::check_device_range("cufftExecC2R input", in, half_bytes);
    hostlayer::check_device_range("cufftExecC2R output", out, reinterpret_cast<float*>(in) == out ? half_bytes : real_bytes);
    fftwf_plan p = get_plan(s, in, out);
    fftwf_execute_dft_c2r(p, reinterpret_cast<fftwf_complex*>(in), out);
    return CUFFT_SUCCESS;
}

cufftResult cufftDestroy(cufftHandle plan)
{
    std::lock_guard<std::mutex> lock(fft_mutex);
    if (handles.erase(plan) == 0) return CUFFT_INVALID_PLAN;
    return CUFFT_SUCCESS;
}
