// Quadrant swaps: the value at (x, y) moves to ((x + nx/2) mod nx,
// (y + ny/2) mod ny), which moves the zero shift of a circular correlation
// map from (0, 0) to (nx/2, ny/2).
//
// For even nx and ny the shift is its own inverse and the in-place forms
// exchange pairs in one pass. For an odd side it is not, so the in-place
// forms rotate every row by nx/2 and then every column by ny/2, each thread
// following the cycles of its own row or column; every element is moved
// (and divided) exactly once per rotation, and no scratch map is needed.
#include "gpu/cuda_fft.h"

#include "platform/launch_shapes.h"

namespace {

// Threads per block of the row and column rotations.
constexpr unsigned kRotationThreads = 64;

__host__ __device__ inline int gcd_of(int a, int b)
{
    while (b != 0) {
        int t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Rotates the `len` values base[k * stride] so that position p moves to
// (p + shift) mod len, dividing each by s when `divide` is set.
__device__ inline void rotate_line(float* base, size_t stride, int len, int shift, bool divide,
                                   float s)
{
    int cycles = gcd_of(len, shift);
    for (int c = 0; c < cycles; ++c) {
        float carry = base[c * stride];
        int pos = c;
        do {
            int next = pos + shift;
            if (next >= len) next -= len;
            float held = base[next * stride];
            base[next * stride] = divide ? carry / s : carry;
            carry = held;
            pos = next;
        } while (pos != c);
    }
}

// One thread per row: rotate the row by nx/2.
__global__ void cuda_2d_rotate_rows_inplace(float* d, int nx, int ny, int divide, float s)
{
    int y = blockIdx.x * blockDim.x + threadIdx.x;
    if (y < ny) rotate_line(d + static_cast<size_t>(y) * nx, 1, nx, nx / 2, divide != 0, s);
}

// One thread per column: rotate the column by ny/2.
__global__ void cuda_2d_rotate_columns_inplace(float* d, int nx, int ny)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    if (x < nx) rotate_line(d + x, static_cast<size_t>(nx), ny, ny / 2, false, 1.0f);
}

__device__ __forceinline__ size_t swapped_index(int x, int y, int nx, int ny)
{
    int tx = x + nx / 2;
    if (tx >= nx) tx -= nx;
    int ty = y + ny / 2;
    if (ty >= ny) ty -= ny;
    return static_cast<size_t>(ty) * nx + tx;
}

// Elements i and j trade places, both divided by s when `divide` is set.
__host__ __device__ inline void exchange(float* d, size_t i, size_t j, bool divide, float s)
{
    float a = d[i];
    float b = d[j];
    d[i] = divide ? b / s : b;
    d[j] = divide ? a / s : a;
}

// Thread (x, y) of the first ny/2 rows exchanges its element with its
// partner half a map away in both directions (even nx and ny), dividing both
// by s when `divide` is set: the partner's column is x + nx/2 up to column
// nx - nx/2, and x + nx/2 - nx from there (one element statement per run, so
// that each reads its row in order); its row y + ny/2 never wraps.
__device__ inline void exchange_with_partner(float* d, int nx, int ny, bool divide, float s)
{
    const int half_x = nx / 2, half_y = ny / 2;
    CV_FOR_ELEMENTS_2D_COLUMNS(x, y, 0, nx - half_x, half_y)
    {
        exchange(d, static_cast<size_t>(y) * nx + x,
                 static_cast<size_t>(y + half_y) * nx + (x + half_x), divide, s);
    }
    CV_FOR_ELEMENTS_2D_COLUMNS(x, y, nx - half_x, nx, half_y)
    {
        exchange(d, static_cast<size_t>(y) * nx + x,
                 static_cast<size_t>(y + half_y) * nx + (x + half_x - nx), divide, s);
    }
}

// The in-place swap for any size; `divide` selects the norm form.
void swap_inplace(float* d, int nx, int ny, bool divide, float s)
{
    if (nx <= 0 || ny <= 0) return;
    if (nx % 2 == 0 && ny % 2 == 0) {
        dim3 grid = cvgpu::tiles_covering(nx, ny / 2);
        if (divide)
            CV_LAUNCH_ELEMENTS(cuda_2d_swap_norm_ccf_inplace, grid, cvgpu::tile_block(), d, nx, ny,
                               s);
        else
            CV_LAUNCH_ELEMENTS(cuda_2d_swap_ccf_inplace, grid, cvgpu::tile_block(), d, nx, ny);
        CV_CHECK(cudaDeviceSynchronize());
        return;
    }
    unsigned row_blocks = static_cast<unsigned>(cvgpu::blocks_covering(ny, kRotationThreads));
    CV_LAUNCH(cuda_2d_rotate_rows_inplace, row_blocks, kRotationThreads, 0, d, nx, ny,
              divide ? 1 : 0, s);
    CV_CHECK(cudaDeviceSynchronize());
    unsigned column_blocks = static_cast<unsigned>(cvgpu::blocks_covering(nx, kRotationThreads));
    CV_LAUNCH(cuda_2d_rotate_columns_inplace, column_blocks, kRotationThreads, 0, d, nx, ny);
    CV_CHECK(cudaDeviceSynchronize());
}

}  // namespace

__global__ void cuda_2d_swap_ccf(const float* in, float* out, int nx, int ny)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x < nx && y < ny) out[swapped_index(x, y, nx, ny)] = in[static_cast<size_t>(y) * nx + x];
}

__global__ void cuda_2d_swap_ccf_inplace(float* d, int nx, int ny)
{
    exchange_with_partner(d, nx, ny, false, 1.0f);
}

__global__ void cuda_2d_swap_norm_ccf_inplace(float* d, int nx, int ny, float s)
{
    exchange_with_partner(d, nx, ny, true, s);
}

void hcuda_2d_swap_ccf(const float* in, float* out, int nx, int ny)
{
    CV_LAUNCH(cuda_2d_swap_ccf, cvgpu::tiles_covering(nx, ny), cvgpu::tile_block(), 0, in, out, nx,
              ny);
    CV_CHECK(cudaDeviceSynchronize());
}

void hcuda_2d_swap_ccf_inplace(float* d, int nx, int ny) { swap_inplace(d, nx, ny, false, 1.0f); }

void hcuda_2d_swap_norm_ccf_inplace(float* d, int nx, int ny, float s)
{
    swap_inplace(d, nx, ny, true, s);
}
