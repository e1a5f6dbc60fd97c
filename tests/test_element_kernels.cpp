// Element-wise kernels: their launchers (vector loops over bands of rows on
// the host) give bit for bit what the kernel gives run one thread per
// element, on values that expose any change of operation or order: signed
// zeros, subnormals, infinities, NaN, overflowing products and widths that
// are no multiple of a vector. A NaN result compares equal to any NaN: the
// arithmetic leaves its sign and payload open (a GPU returns one canonical
// NaN, and a compiler may swap the operands of a commutative operation),
// while every other value is compared bit for bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gpu/cuda_fft.h"
#include "gpu/img_filter_disc.h"
#include "gpu/process2d_raw_resample.h"
#include "gpu/process2d_raw_windows.h"
#include "picker/pellimark50_search.h"
#include "platform/launch_shapes.h"
#include "test_support.h"

namespace {

using cvgpu::tile_block;
using cvgpu::tiles_covering;

// Deterministic floats over the whole range, with special values mixed in.
std::vector<float> hostile_floats(size_t n, uint32_t seed)
{
    const float special[] = {0.0f, -0.0f, kInf, -kInf, kNaN, 1e-40f, -3e-39f, 3e38f, -2.5e38f,
                             1.0f + 1.0f / 4096.0f};
    std::vector<float> v(n);
    uint32_t state = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        if (state % 7 == 0) {
            v[i] = special[(state >> 8) % (sizeof special / sizeof special[0])];
        } else {
            // Sign, an exponent within +-2^40 and a mantissa from the state.
            int exponent = static_cast<int>((state >> 4) % 81) - 40;
            float mantissa = 1.0f + static_cast<float>(state >> 9) / 8388608.0f;
            v[i] = std::ldexp((state & 1) ? -mantissa : mantissa, exponent);
        }
    }
    return v;
}

std::vector<float2> hostile_complex(size_t n, uint32_t seed)
{
    std::vector<float> f = hostile_floats(2 * n, seed);
    std::vector<float2> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = make_float2(f[2 * i], f[2 * i + 1]);
    return v;
}

// Device arrays of one case: the same inputs for the two forms, and the
// outputs as each form leaves them.
struct Arrays {
    std::vector<float2*> complex;
    std::vector<float*> real;
};

struct Kernel_Case {
    const char* kernel;
    int complex_arrays;  // float2 arrays of w x h (times `scale`), inputs then outputs
    int real_arrays;     // float arrays of w x h (times `scale`)
    // Runs the kernel one thread per element (CV_LAUNCH) or through its
    // launcher (element launch); every array may be written.
    std::function<void(const Arrays&, int w, int h)> per_thread;
    std::function<void(const Arrays&, int w, int h)> launcher;
    int scale = 1;  // 4 for arrays of 2w x 2h
};

Arrays fresh_arrays(const Kernel_Case& c, int w, int h, uint32_t seed)
{
    size_t n = static_cast<size_t>(w) * h * c.scale;
    Arrays a;
    for (int k = 0; k < c.complex_arrays; ++k) a.complex.push_back(device_copy(hostile_complex(n, seed + k)));
    for (int k = 0; k < c.real_arrays; ++k) a.real.push_back(device_copy(hostile_floats(n, seed + 100 + k)));
    return a;
}

void free_arrays(const Arrays& a)
{
    for (float2* p : a.complex) EXPECT_GPU_OK(cudaFree(p));
    for (float* p : a.real) EXPECT_GPU_OK(cudaFree(p));
}

// The merge's device lists: maps 2, 3 and 4 of the case, three angles.
struct Batch {
    const float** maps;
    float* angles;
    explicit Batch(const Arrays& a)
    {
        maps = device_copy(std::vector<const float*>{a.real[2], a.real[3], a.real[4]});
        angles = device_copy(std::vector<float>{5.0f, 10.0f, 15.0f});
    }
    ~Batch()
    {
        EXPECT_GPU_OK(cudaFree(maps));
        EXPECT_GPU_OK(cudaFree(angles));
    }
};

// v with every NaN replaced by the one quiet NaN.
std::vector<float> any_nan_alike(std::vector<float> v)
{
    for (float& x : v)
        if (x != x) x = kNaN;
    return v;
}

std::vector<float2> any_nan_alike(std::vector<float2> v)
{
    for (float2& z : v) {
        if (z.x != z.x) z.x = kNaN;
        if (z.y != z.y) z.y = kNaN;
    }
    return v;
}

const float kDivisor = 1048576.0f * 3.0f;

std::vector<Kernel_Case> kernel_cases()
{
    return {
        {"cuda_cx2d_multconj_norm", 3, 0,
         [](const Arrays& a, int w, int h) {
             CV_LAUNCH(cuda_cx2d_multconj_norm, tiles_covering(w, h), tile_block(), 0,
                       a.complex[0], a.complex[1], a.complex[2], w, h, kDivisor);
         },
         [](const Arrays& a, int w, int h) {
             hcuda_cx2d_multconj_norm(a.complex[0], a.complex[1], a.complex[2], w, h, kDivisor);
         }},
        {"cuda_cx2d_multconj_norm_inplace", 2, 0,
         [](const Arrays& a, int w, int h) {
             CV_LAUNCH(cuda_cx2d_multconj_norm_inplace, tiles_covering(w, h), tile_block(), 0,
                       a.complex[0], a.complex[1], w, h, kDivisor);
         },
         [](const Arrays& a, int w, int h) {
             hcuda_cx2d_multconj_norm_inplace(a.complex[0], a.complex[1], w, h, kDivisor);
         }},
        {"cuda_complex2d_norm_inplace", 1, 0,
         [](const Arrays& a, int w, int h) {
             CV_LAUNCH(cuda_complex2d_norm_inplace, tiles_covering(w, h), tile_block(), 0,
                       a.complex[0], w, h, 7.0f);
         },
         [](const Arrays& a, int w, int h) { hcuda_complex2d_norm_inplace(a.complex[0], w, h, 7.0f); }},
        {"cuda_float2d_norm_inplace", 0, 1,
         [](const Arrays& a, int w, int h) {
             CV_LAUNCH(cuda_float2d_norm_inplace, tiles_covering(w, h), tile_block(), 0, a.real[0],
                       w, h, 7.0f);
         },
         [](const Arrays& a, int w, int h) { hcuda_float2d_norm_inplace(a.real[0], w, h, 7.0f); }},
        // Running maxima: NaN and ties in either map, and the same
        // comparisons in the same order over the maps of a batch.
        {"cuda_update_ccmax_psi_2d", 0, 3,
         [](const Arrays& a, int w, int h) {
             CV_LAUNCH(cuda_update_ccmax_psi_2d, tiles_covering(w, h), tile_block(), 0, a.real[0],
                       a.real[1], a.real[2], 35.0f, w, h);
         },
         [](const Arrays& a, int w, int h) {
             hcuda_update_ccmax_psi_2d(a.real[0], a.real[1], a.real[2], 35.0f, w, h);
         }},
        {"cuda_update_ccmax_2d", 0, 2,
         [](const Arrays& a, int w, int h) {
             CV_LAUNCH(cuda_update_ccmax_2d, tiles_covering(w, h), tile_block(), 0, a.real[0],
                       a.real[1], w, h);
         },
         [](const Arrays& a, int w, int h) { hcuda_update_ccmax_2d(a.real[0], a.real[1], w, h); }},
        // Maps of rows of w values read as a (w - 5) x h micrograph at an
        // offset that wraps in both directions (an extended layout), and as
        // they are; with and without the angle map.
        {"cuda_update_ccmax_batch_2d (extended layout)", 0, 5,
         [](const Arrays& a, int w, int h) {
             Batch batch(a);
             CV_LAUNCH(cuda_update_ccmax_batch_2d, tiles_covering(w - 5, h), tile_block(), 0,
                       a.real[0], a.real[1], 1, batch.maps, batch.angles, 3, w - 5, h, w, w / 3,
                       h / 2);
         },
         [](const Arrays& a, int w, int h) {
             Batch batch(a);
             hcuda_update_ccmax_batch_2d(a.real[0], a.real[1], 1, batch.maps, batch.angles, 3,
                                         w - 5, h, w, w / 3, h / 2);
         }},
        {"cuda_update_ccmax_batch_2d (maps as they are, no angle map)", 0, 5,
         [](const Arrays& a, int w, int h) {
             Batch batch(a);
             CV_LAUNCH(cuda_update_ccmax_batch_2d, tiles_covering(w, h), tile_block(), 0,
                       a.real[0], a.real[1], 0, batch.maps, batch.angles, 3, w, h, w, 0, 0);
         },
         [](const Arrays& a, int w, int h) {
             Batch batch(a);
             hcuda_update_ccmax_batch_2d(a.real[0], a.real[1], 0, batch.maps, batch.angles, 3, w,
                                         h, w, 0, 0);
         }},
        // Partial maxima of angles side by side: the reset, and one map of
        // rows of w values into a partial read at a wrapping offset. The
        // angle-index map is an int array (here the bits of array 1).
        {"cuda_ccmax_partial_reset_2d", 0, 2,
         [](const Arrays& a, int w, int h) {
             CV_LAUNCH(cuda_ccmax_partial_reset_2d, tiles_covering(w, h), tile_block(), 0,
                       a.real[0], reinterpret_cast<int*>(a.real[1]), w, h);
         },
         [](const Arrays& a, int w, int h) {
             hcuda_ccmax_partial_reset_2d(a.real[0], reinterpret_cast<int*>(a.real[1]), w, h);
         }},
        {"cuda_ccmax_partial_update_2d (extended layout)", 0, 3,
         [](const Arrays& a, int w, int h) {
             CV_LAUNCH(cuda_ccmax_partial_update_2d, tiles_covering(w - 5, h), tile_block(), 0,
                       a.real[0], reinterpret_cast<int*>(a.real[1]), a.real[2], 7, w - 5, h, w,
                       w / 3, h / 2);
         },
         [](const Arrays& a, int w, int h) {
             hcuda_ccmax_partial_update_2d(a.real[0], reinterpret_cast<int*>(a.real[1]),
                                           a.real[2], 7, w - 5, h, w, w / 3, h / 2);
         }},
        // The periodic extension of a smaller micrograph.
        {"cuda_2d_periodic_extend", 0, 2,
         [](const Arrays& a, int w, int h) {
             CV_LAUNCH(cuda_2d_periodic_extend, tiles_covering(w, h), tile_block(), 0, a.real[0],
                       a.real[1], w / 2 + 1, h / 3 + 1, w, h);
         },
         [](const Arrays& a, int w, int h) {
             hcuda_2d_periodic_extend(a.real[0], a.real[1], w / 2 + 1, h / 3 + 1, w, h);
         }},
        // Windows, fills and copies of the micrograph's road.
        {"cuda_2d_mirror_pad", 0, 2,
         [](const Arrays& a, int w, int h) {
             CV_LAUNCH(cuda_2d_mirror_pad, tiles_covering(w, h), tile_block(), 0, a.real[1],
                       a.real[0], w, h);
         },
         [](const Arrays& a, int w, int h) { hcuda_2d_mirror_pad(a.real[1], a.real[0], w, h); }, 4},
        {"cuda_2d_mirror_pad_inv", 0, 2,
         [](const Arrays& a, int w, int h) {
             CV_LAUNCH(cuda_2d_mirror_pad_inv, tiles_covering(w, h), tile_block(), 0, a.real[1],
                       a.real[0], w, h);
         },
         [](const Arrays& a, int w, int h) { hcuda_2d_mirror_pad_inv(a.real[1], a.real[0], w, h); },
         4},
        {"cuda_2d_empty, cuda_2d_cx_empty, cuda_2d_memset, cuda_2d_memcpy", 1, 3,
         [](const Arrays& a, int w, int h) {
             CV_LAUNCH(cuda_2d_empty, tiles_covering(w, h), tile_block(), 0, a.real[0], w, h);
             CV_LAUNCH(cuda_2d_cx_empty, tiles_covering(w, h), tile_block(), 0, a.complex[0], w, h);
             CV_LAUNCH(cuda_2d_memset, tiles_covering(w, h), tile_block(), 0, a.real[1], -kInf, w, h);
             CV_LAUNCH(cuda_2d_memcpy, tiles_covering(w, h), tile_block(), 0, a.real[2], a.real[1],
                       w, h);
         },
         [](const Arrays& a, int w, int h) {
             hcuda_2d_empty(a.real[0], w, h);
             hcuda_2d_cx_empty(a.complex[0], w, h);
             hcuda_2d_memset(a.real[1], -kInf, w, h);
             hcuda_2d_memcpy(a.real[2], a.real[1], w, h);
         }},
        {"cuda_2d_generate_rmask_soft", 0, 1,
         [](const Arrays& a, int w, int h) {
             CV_LAUNCH(cuda_2d_generate_rmask_soft, tiles_covering(w, h), tile_block(), 0,
                       a.real[0], w, h, w / 4.0f, 7.5f);
         },
         [](const Arrays& a, int w, int h) {
             hcuda_2d_generate_rmask_soft(a.real[0], w, h, w / 4.0f, 7.5f);
         }},
        // The in-place quadrant swaps exchange pairs over even sizes.
        {"cuda_2d_swap_ccf_inplace, cuda_2d_swap_norm_ccf_inplace", 0, 2,
         [](const Arrays& a, int w, int h) {
             int ew = w & ~1, eh = h & ~1;
             CV_LAUNCH(cuda_2d_swap_ccf_inplace, tiles_covering(ew, eh / 2), tile_block(), 0,
                       a.real[0], ew, eh);
             CV_LAUNCH(cuda_2d_swap_norm_ccf_inplace, tiles_covering(ew, eh / 2), tile_block(), 0,
                       a.real[1], ew, eh, 3.0f);
         },
         [](const Arrays& a, int w, int h) {
             hcuda_2d_swap_ccf_inplace(a.real[0], w & ~1, h & ~1);
             hcuda_2d_swap_norm_ccf_inplace(a.real[1], w & ~1, h & ~1, 3.0f);
         }},
        // The search's rotation and pastes (a window of half the size,
        // centred and at an offset that runs past the frame's corner).
        {"cuda_2d_rotate", 0, 2,
         [](const Arrays& a, int w, int h) {
             CV_LAUNCH(cuda_2d_rotate, tiles_covering(w, h), tile_block(), 0, a.real[0], a.real[1],
                       w, h, 33.0f);
         },
         [](const Arrays& a, int w, int h) { hcuda_2d_rotate(a.real[0], a.real[1], w, h, 33.0f); }},
        {"cuda_x2d_cp_small_to_large_center, cuda_x2d_cp_small_to_large", 0, 3,
         [](const Arrays& a, int w, int h) {
             CV_LAUNCH(cuda_x2d_cp_small_to_large_center, tiles_covering(w / 2, h / 2),
                       tile_block(), 0, a.real[1], a.real[0], w, h, w / 2, h / 2);
             CV_LAUNCH(cuda_x2d_cp_small_to_large, tiles_covering(w / 2, h / 2), tile_block(), 0,
                       a.real[2], a.real[0], w, h, w / 2, h / 2, w - w / 3, h - h / 3);
         },
         [](const Arrays& a, int w, int h) {
             hcuda_x2d_cp_small_to_large_center(a.real[1], a.real[0], w, h, w / 2, h / 2);
             hcuda_x2d_cp_small_to_large(a.real[2], a.real[0], w, h, w / 2, h / 2, w - w / 3,
                                         h - h / 3);
         }},
    };
}

}  // namespace

TEST(ElementKernels, LaunchersGiveWhatOneThreadPerElementGives)
{
    // 45 x 23 runs inline, 513 x 64 on the workers; neither width is a
    // multiple of a vector.
    const int sizes[][2] = {{45, 23}, {513, 64}};
    for (const Kernel_Case& c : kernel_cases()) {
        for (const auto& size : sizes) {
            const int w = size[0], h = size[1];
            const size_t n = static_cast<size_t>(w) * h * c.scale;
            Arrays scalar = fresh_arrays(c, w, h, 7);
            Arrays vector = fresh_arrays(c, w, h, 7);
            c.per_thread(scalar, w, h);
            c.launcher(vector, w, h);
            std::string what = std::string(c.kernel) + " over " + std::to_string(w) + " x " +
                               std::to_string(h);
            for (size_t k = 0; k < scalar.complex.size(); ++k)
                EXPECT_ALL_SAME_BITS(any_nan_alike(host_copy(vector.complex[k], n)),
                                     any_nan_alike(host_copy(scalar.complex[k], n)))
                    << what << ", complex array " << k;
            for (size_t k = 0; k < scalar.real.size(); ++k)
                EXPECT_ALL_SAME_BITS(any_nan_alike(host_copy(vector.real[k], n)),
                                     any_nan_alike(host_copy(scalar.real[k], n)))
                    << what << ", real array " << k;
            free_arrays(scalar);
            free_arrays(vector);
        }
    }
}
