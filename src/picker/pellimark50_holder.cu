// Device micrograph holder and the host circle mask of the engine unit.
#include "picker/pellimark50_holder.h"

#include <cstdint>
#include <cstdlib>

#include "files/mrcfile.h"
#include "gpu/cuda_general.h"

namespace {

size_t pixel_count(int nx, int ny) { return (size_t)nx * (size_t)ny; }

float* device_floats(size_t n)
{
    float* p = nullptr;
    CV_CHECK(cudaMalloc(&p, n * sizeof(float)));
    return p;
}

}  // namespace

// The pointer and size start cleared so that free_mic on a fresh object
// releases nothing.
Pellimark::Pellimark() : has_mic(false), spare_flag(false), mic(nullptr), nx(0), ny(0) {}

Pellimark::Pellimark(float* d, int nx_, int ny_)
    : has_mic(true), spare_flag(false), mic(d), nx(nx_), ny(ny_)
{
}

int Pellimark::set_mic_d(float* d, int nx_, int ny_)
{
    // Adopting the buffer already held (to change the recorded size) must
    // not release it.
    if (has_mic && mic != d) CV_CHECK(cudaFree(mic));
    mic = d;
    nx = nx_;
    ny = ny_;
    has_mic = true;
    return 0;
}

int Pellimark::set_mic(const float* host, int nx_, int ny_)
{
    size_t n = pixel_count(nx_, ny_);
    mic = device_floats(n);
    memcpy_H2D(mic, host, n * sizeof(float));
    nx = nx_;
    ny = ny_;
    has_mic = true;
    return 0;
}

int Pellimark::set_mic(const char* path)
{
    float* data = get_mrcf_data_sliceN(path, 0);
    MRC_HEAD* head = get_mrcf_head(path);
    set_mic(data, head->nx, head->ny);
    free(data);
    mrc_delete_head(head);
    return 0;
}

int Pellimark::malloc_mic()
{
    mic = device_floats(pixel_count(nx, ny));
    has_mic = true;
    return 0;
}

int Pellimark::malloc_mic(int nx_, int ny_)
{
    // The size is recorded with the buffer so that write_mic and malloc_mic()
    // never use a size the buffer does not have.
    nx = nx_;
    ny = ny_;
    return malloc_mic();
}

int Pellimark::free_mic()
{
    CV_CHECK(cudaFree(mic));
    mic = nullptr;
    has_mic = false;
    return 0;
}

int Pellimark::write_mic(const char* path)
{
    mrcf_write_xyz_ddata(path, mic, nx, ny, 1, 1.0f);
    return 0;
}

void mask_2d_inplace(float* image, int nx, int ny, int cx, int cy, float r)
{
    float r2 = r * r;
    for (int y = 0; y < ny; y++) {
        for (int x = 0; x < nx; x++) {
            // 64-bit so that a centre far outside the image cannot overflow.
            int64_t dx = (int64_t)x - cx;
            int64_t dy = (int64_t)y - cy;
            float d2 = (float)(dx * dx + dy * dy);
            if (d2 > r2) image[(size_t)y * nx + x] = 0.0f;
        }
    }
}
