// Files of the synthetic data: float MRC images and stacks, and the truth
// file that lists the particles and areas of a synthetic micrograph.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "synthetic.h"

namespace synth {

// Writes nz sections of nx x ny floats as an MRC file of mode 2: the
// 1024-byte little-endian header (sizes, mode, grid and cell of the given
// pixel size, axis order, minimum/maximum/mean, map word and machine stamp),
// then the data. Returns false when the file cannot be written.
inline bool write_mrc(const std::string& path, const float* data, int nx, int ny, int nz,
                      float apix = 1.0f)
{
    unsigned char head[1024];
    std::memset(head, 0, sizeof head);
    auto put_i32 = [&](int off, int32_t v) { std::memcpy(head + off, &v, 4); };
    auto put_f32 = [&](int off, float v) { std::memcpy(head + off, &v, 4); };
    auto put_i16 = [&](int off, int16_t v) { std::memcpy(head + off, &v, 2); };

    size_t n = static_cast<size_t>(nx) * ny * nz;
    float lo = n ? data[0] : 0.0f, hi = lo;
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        if (data[i] < lo) lo = data[i];
        if (data[i] > hi) hi = data[i];
        sum += data[i];
    }
    put_i32(0, nx);
    put_i32(4, ny);
    put_i32(8, nz);
    put_i32(12, 2);
    put_i32(28, nx);
    put_i32(32, ny);
    put_i32(36, nz);
    put_f32(40, nx * apix);
    put_f32(44, ny * apix);
    put_f32(48, nz * apix);
    put_f32(52, 90.0f);
    put_f32(56, 90.0f);
    put_f32(60, 90.0f);
    put_i32(64, 1);
    put_i32(68, 2);
    put_i32(72, 3);
    put_f32(76, lo);
    put_f32(80, hi);
    put_f32(84, n ? static_cast<float>(sum / static_cast<double>(n)) : 0.0f);
    put_i16(88, 1);
    put_i16(96, 1000);
    std::memcpy(head + 208, "MAP ", 4);
    head[212] = 0x44;
    head[213] = 0x41;

    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(head, 1, sizeof head, f) == sizeof head &&
              std::fwrite(data, sizeof(float), n, f) == n;
    return std::fclose(f) == 0 && ok;
}

// Truth file: comment lines (starting with '#') describe the areas, then one
// line per particle: centre x, centre y (full-size pixels), angle in degrees
// and the template number of its shape.
inline bool write_truth(const std::string& path, const Micrograph& m)
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, "# synthetic micrograph %d x %d, %zu particles\n", m.nx, m.ny,
                 m.particles.size());
    for (const Disc& d : m.contamination)
        std::fprintf(f, "# contamination disc centre %.1f %.1f radius %.1f\n", d.cx, d.cy, d.r);
    for (const Rect& r : m.carbon)
        std::fprintf(f, "# carbon rectangle x %d..%d y %d..%d\n", r.x0, r.x1 - 1, r.y0, r.y1 - 1);
    std::fprintf(f, "# x y angle template\n");
    for (const Particle& p : m.particles)
        std::fprintf(f, "%.2f %.2f %.3f %d\n", p.x, p.y, p.angle, p.shape);
    return std::fclose(f) == 0;
}

}  // namespace synth
