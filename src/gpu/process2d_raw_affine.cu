// Affine transforms, rotations about any centre, arc averages and shifts of
// 2D float images, each output pixel pulled through the bilinear sample.
#include "gpu/process2d_raw_affine.h"

#include "gpu/process2d_raw_bilinear.h"
#include "platform/launch_shapes.h"

namespace {

using cvgpu::tile_block;
using cvgpu::tiles_covering;

const float kDegToRad = 0.017453292f;

// Linear sample along one axis: n values stride apart starting at line; 0
// outside [0, n-1]; a zero fraction is the value at the position itself.
__host__ __device__ inline float linear_sample_1d(const float* line, int n, int stride, float s)
{
    if (!(s >= 0.0f && s <= static_cast<float>(n - 1))) return 0.0f;
    int i = static_cast<int>(s);
    float f = s - i;
    float p0 = line[i * stride];
    if (f == 0.0f) return p0;
    float p1 = line[(i + 1) * stride];
    return fmaf(f, p1 - p0, p0);
}

}  // namespace

__global__ void cuda_2d_transform(const float* in, float* out, int nx, int ny, float cx, float cy,
                                  TransMat2D m, int flag)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= nx || y >= ny) return;
    if (flag == 0) m = get_reverse_tansmat2d(m);
    float dx = x - cx;
    float dy = y - cy;
    float sx = ((dx * m.R11 + dy * m.R12) + m.Tx) + cx;
    float sy = ((dx * m.R21 + dy * m.R22) + m.Ty) + cy;
    out[y * nx + x] = bilinear_sample_2d(in, nx, ny, sx, sy);
}

void hcuda_2d_transform(const float* in, float* out, int nx, int ny, float cx, float cy,
                        TransMat2D m, int flag)
{
    CV_LAUNCH(cuda_2d_transform, tiles_covering(nx, ny), tile_block(), 0, in, out, nx, ny, cx, cy,
              m, flag);
    CV_CHECK(cudaDeviceSynchronize());
}

__global__ void cuda_2d_rotate_anycenter(const float* in, float* out, int nx, int ny, float cx,
                                         float cy, float angle)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= nx || y >= ny) return;
    float a = angle * kDegToRad;
    float C = cosf(a), S = sinf(a);
    float dx = x - cx;
    float dy = y - cy;
    float sx = (dx * C + dy * S) + cx;
    float sy = (dy * C - dx * S) + cy;
    out[y * nx + x] = bilinear_sample_2d(in, nx, ny, sx, sy);
}

__global__ void cuda_2d_rotate_translate(const float* in, float* out, int nx, int ny, float angle,
                                         float tx, float ty)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= nx || y >= ny) return;
    float a = angle * kDegToRad;
    float C = cosf(a), S = sinf(a);
    float cx = (nx - 1) * 0.5f;
    float cy = (ny - 1) * 0.5f;
    // Undo the shift first, then the rotation: content turns, then moves.
    float dx = (x - cx) - tx;
    float dy = (y - cy) - ty;
    float sx = cx + (dx * C + dy * S);
    float sy = cy + (dy * C - dx * S);
    out[y * nx + x] = bilinear_sample_2d(in, nx, ny, sx, sy);
}

__global__ void cuda_2d_translate_rotate(const float* in, float* out, int nx, int ny, float tx,
                                         float ty, float angle)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= nx || y >= ny) return;
    float a = angle * kDegToRad;
    float C = cosf(a), S = sinf(a);
    float cx = (nx - 1) * 0.5f;
    float cy = (ny - 1) * 0.5f;
    // Undo the rotation first, then the shift: content moves, then turns.
    float dx = x - cx;
    float dy = y - cy;
    float sx = (cx + (dx * C + dy * S)) - tx;
    float sy = (cy + (dy * C - dx * S)) - ty;
    out[y * nx + x] = bilinear_sample_2d(in, nx, ny, sx, sy);
}

__global__ void cuda_2d_translate(const float* in, float* out, int nx, int ny, float tx, float ty)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= nx || y >= ny) return;
    out[y * nx + x] = bilinear_sample_2d(in, nx, ny, x - tx, y - ty);
}

__global__ void cuda_2d_translate_x(const float* in, float* out, int nx, int ny, float tx)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= nx || y >= ny) return;
    out[y * nx + x] = linear_sample_1d(in + y * nx, nx, 1, x - tx);
}

__global__ void cuda_2d_translate_y(const float* in, float* out, int nx, int ny, float ty)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= nx || y >= ny) return;
    out[y * nx + x] = linear_sample_1d(in + x, ny, nx, y - ty);
}

__global__ void cuda_2d_rotate_ave_anycenter(const float* in, float* out, int nx, int ny,
                                             float cx, float cy, float angle)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= nx || y >= ny) return;
    float A = fabsf(angle) * kDegToRad;
    float dx = x - cx;
    float dy = y - cy;
    float r = sqrtf(dx * dx + dy * dy);
    float sum = 0.0f;
    float count = 0.00001f;
    if (r > 1.0f && A > 0.0f) {
        float step = 1.0f / r;
        float t = -A;
        bool more = true;
        while (more) {
            float C = cosf(t), S = sinf(t);
            float sx = (dx * C + dy * S) + cx;
            float sy = (dy * C - dx * S) + cy;
            if (sx >= 0.0f && sx <= static_cast<float>(nx - 1) && sy >= 0.0f &&
                sy <= static_cast<float>(ny - 1)) {
                sum += bilinear_sample_2d(in, nx, ny, sx, sy);
                count += 1.0f;
            }
            float next = t + step;
            // An angle so large that one pixel of arc no longer moves t
            // (infinite, or beyond float resolution) would never end the arc.
            more = next > t && next < A;
            t = next;
        }
    }
    out[y * nx + x] = sum / count;
}
