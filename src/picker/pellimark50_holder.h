// One micrograph held in device memory with its size, and a host circle mask.
#pragma once

#include "platform/gpu.h"

// Device micrograph: nx * ny floats, row-major. The object never releases its
// buffer by itself; the owner calls free_mic before the object goes away.
// Objects are not copyable, so one buffer never has two owners.
// Every member except the constructors returns 0.
class Pellimark {
public:
    bool has_mic;     // mic holds a device buffer allocated or adopted here
    bool spare_flag;  // cleared by the default constructor, otherwise unused
    float* mic;       // device memory, nx * ny floats
    int nx;
    int ny;

    Pellimark();
    // Adopts the device buffer d of nx * ny floats.
    Pellimark(float* d, int nx, int ny);
    Pellimark(const Pellimark&) = delete;
    Pellimark& operator=(const Pellimark&) = delete;

    // Adopts d, releasing a different buffer held before.
    int set_mic_d(float* d, int nx, int ny);
    // Uploads nx * ny host floats into a new device buffer; a buffer held
    // before is not released.
    int set_mic(const float* host, int nx, int ny);
    // Section 0 of an MRC file, as floats, with the file's width and height.
    int set_mic(const char* path);
    int malloc_mic();                // nx * ny floats of the recorded size
    int malloc_mic(int nx, int ny);  // and records the size
    // Releases the buffer whatever has_mic says; safe to call twice.
    int free_mic();
    // One-section float MRC file of the micrograph.
    int write_mic(const char* path);
};

// Sets to 0 every pixel of the nx x ny host image farther than r from
// (cx, cy); a pixel at exactly distance r stays.
void mask_2d_inplace(float* image, int nx, int ny, int cx, int cy, float r);
