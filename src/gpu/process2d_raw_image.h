// A 2D float image held in device memory with its size, and the radial
// profile of a centred half-plane array.
#pragma once

#include "platform/gpu.h"

// Device image: nx * ny floats, row-major. The object never releases its
// buffer by itself; the owner calls free_data. Members that install a new
// buffer (set_data_d, malloc_data) do not release one held before: free it
// first. Objects are not copyable, so one buffer never has two owners.
// Every member except the constructors returns 0.
class D_Image2D {
public:
    bool has_data;  // data holds a device buffer allocated or adopted here
    float* data;    // device memory, nx * ny floats
    int nx;
    int ny;

    D_Image2D();
    // Adopts the device buffer d of nx * ny floats.
    D_Image2D(float* d, int nx, int ny);
    D_Image2D(const D_Image2D&) = delete;
    D_Image2D& operator=(const D_Image2D&) = delete;

    int set_data_d(float* d, int nx, int ny);
    // Uploads nx * ny host floats; allocates a device buffer first when none
    // is held, otherwise reuses the held one, which the caller guarantees to
    // hold nx * ny floats.
    int set_data(const float* host, int nx, int ny);
    int malloc_data();                // nx * ny floats of the stored size
    int malloc_data(int nx, int ny);  // and records the size
    // Releases the buffer (if any) and clears has_data; safe to call twice.
    int free_data();
    // One-section float MRC file of the image.
    int write_image(const char* path);
    // Rotation by angle degrees about the image centre: in place, into a
    // device buffer of nx * ny floats, or into another object's buffer
    // (whose size and has_data are left as they are).
    int rotate(float angle);
    int rotate(float* d_out, float angle);
    int rotate(D_Image2D& out, float angle);
};

// Radial profile of an nx x ny host array whose origin is column 0, row ny/2:
// profile[i] is the weighted mean of the pixels at radii in [i, i + 1), each
// pixel split linearly between its two neighbouring bins. The share of a
// pixel that falls on bin nx (beyond the profile) is dropped. Returns 0.
int rotational_average_2d_half(const float* in, float* profile, int nx, int ny);
