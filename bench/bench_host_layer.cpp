// Host layer overheads: an element-wise kernel launch against a plain loop,
// and the cost of creating, running and destroying a cuFFT plan per call.
#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/gpu.h"
#include "platform/host_layer.h"

namespace {

__global__ void scale_add(float* out, const float* in, int n, float a, float b)
{
    int i = blockIdx.x * 1024 + threadIdx.x;
    if (i < n) out[i] = in[i] * a + b;
}

double now_ms()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

template <class F>
double best_of(int reps, F&& f)
{
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        double t0 = now_ms();
        f();
        double t = now_ms() - t0;
        if (t < best) best = t;
    }
    return best;
}

}  // namespace

int main()
{
    const int n = 1024 * 1024;
    std::vector<float> h_in(n, 1.5f), h_out(n);
    float *d_in, *d_out;
    cudaMalloc(&d_in, n * sizeof(float));
    cudaMalloc(&d_out, n * sizeof(float));
    cudaMemcpy(d_in, h_in.data(), n * sizeof(float), cudaMemcpyHostToDevice);

    int workers = hostlayer::worker_count();
    for (int w : {1, workers}) {
        hostlayer::set_worker_count(w);
        double t_kernel = best_of(20, [&] {
            CV_LAUNCH(scale_add, (n + 1023) / 1024, 1024, 0, d_out, d_in, n, 2.0f, 1.0f);
            cudaDeviceSynchronize();
        });
        double t_loop = best_of(20, [&] {
            for (int i = 0; i < n; ++i) h_out[i] = h_in[i] * 2.0f + 1.0f;
        });
        printf("element-wise 1024x1024, %d worker(s): launch %.3f ms (%.2f ns/element), plain "
               "one-thread loop %.3f ms, ratio %.2f\n",
               w, t_kernel, t_kernel * 1e6 / n, t_loop, t_kernel / t_loop);
    }
    hostlayer::set_worker_count(workers);

    // Per-launch cost of small launches, as in the many short kernels of a
    // micrograph's road (served inline or by the pool).
    for (int m : {4096, 65536}) {
        const int reps = 2000;
        double t0 = now_ms();
        for (int r = 0; r < reps; ++r)
            CV_LAUNCH(scale_add, (m + 1023) / 1024, 1024, 0, d_out, d_in, m, 2.0f, 1.0f);
        double t = (now_ms() - t0) / reps;
        printf("launch of %d elements, %d workers: %.1f us each\n", m, workers, t * 1000.0);
    }

    const int nx = 1024, ny = 1024;
    float2* d_spec;
    cudaMalloc(&d_spec, sizeof(float2) * (nx / 2 + 1) * ny);
    for (int rep = 0; rep < 3; ++rep) {
        double t0 = now_ms();
        cufftHandle p;
        cufftPlan2d(&p, ny, nx, CUFFT_R2C);
        cufftExecR2C(p, d_in, d_spec);
        cufftDestroy(p);
        double t1 = now_ms();
        cufftPlan2d(&p, ny, nx, CUFFT_R2C);
        cufftDestroy(p);
        double t2 = now_ms();
        printf("1024x1024 R2C: plan+exec+destroy %.3f ms, plan+destroy %.4f ms\n", t1 - t0, t2 - t1);
    }
    cudaFree(d_in);
    cudaFree(d_out);
    cudaFree(d_spec);
    return 0;
}
