// Deterministic synthetic micrographs with known particles.
//
// A micrograph is white Gaussian noise with particles pasted dark at known
// centres and in-plane angles, optionally a dense dark contamination disc and
// a bright carbon-like strip. The particle shapes are either the radially
// symmetric spot that the picker generates when it is given no templates, or
// a set of asymmetric blob shapes (so the in-plane angle matters) that can be
// written as a white-on-black template stack. Sizes follow the picker's
// defaults (1.34 Å per pixel, 400 Å particles), so a default run picks them.
//
// Everything is decided by the seed through a small PRNG of our own, so the
// same configuration gives the same pixels wherever it runs.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace synth {

// xorshift64* seeded through splitmix64; Gaussian values by Box-Muller.
class Rng {
public:
    explicit Rng(uint64_t seed)
    {
        uint64_t z = seed + 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        state_ = (z ^ (z >> 31)) | 1ull;
    }
    uint64_t next()
    {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 0x2545F4914F6CDD1Dull;
    }
    // Uniform in [0, 1).
    double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    double gaussian()
    {
        if (has_spare_) {
            has_spare_ = false;
            return spare_;
        }
        double u1 = 0.0;
        while (u1 <= 0.0) u1 = uniform();
        double u2 = uniform();
        double r = std::sqrt(-2.0 * std::log(u1));
        double a = 6.283185307179586 * u2;
        spare_ = r * std::sin(a);
        has_spare_ = true;
        return r * std::cos(a);
    }

private:
    uint64_t state_;
    double spare_ = 0.0;
    bool has_spare_ = false;
};

struct Particle {
    float x, y;    // centre, full-size pixels
    float angle;   // in-plane angle in degrees, [0, 360)
    int shape;     // template number counted from 0; 0 for the generated spot
};

struct Disc {
    float cx, cy, r;
};

struct Rect {
    int x0, y0, x1, y1;  // pixels x0 <= x < x1, y0 <= y < y1
};

struct Config {
    int nx = 1024, ny = 1024;
    float apix = 1.34f;            // Å per pixel, as the picker assumes by default
    float diameter = 400.0f;       // Å, the picker's default particle diameter
    int n_shapes = 0;              // 0: the generated spot; k: k asymmetric shapes
    int max_particles = 100000;    // upper bound on the number placed
    float min_separation = 0.0f;   // between centres, pixels; 0 = 1.15 diameters
    float edge_margin = 0.0f;      // centre to edge, pixels; 0 = half the default box plus 0.25 diameter
    float angle_step = 0.0f;       // particle angles are multiples of it; 0 = any angle
    float contrast = 0.6f;         // darkness of a particle's strongest point
    float noise_sigma = 1.0f;
    // Area levels are in units of noise_sigma. After the picker's default
    // 4-fold shrinking the noise is a quarter of that, and the background
    // with particles has about 0.3 noise_sigma: the disc is then some 5 and
    // the strip some 3 of the background's sigma away from it, and in units
    // of the whole shrunk micrograph's sigma (which ice detection uses) about
    // -3 and +1.5, beyond the default local-average bounds of -1 and +1.
    bool contamination = false;    // a dense dark disc
    float contamination_darkness = 1.5f;
    bool carbon = false;           // a bright strip along the left edge, noisier than the rest
    float carbon_brightness = 0.9f;
    float carbon_noise_scale = 1.3f;
    uint64_t seed = 1;
};

struct Micrograph {
    int nx = 0, ny = 0;
    std::vector<float> pixels;       // nx * ny, row-major
    std::vector<Particle> particles;
    std::vector<Disc> contamination;
    std::vector<Rect> carbon;
};

// Derived sizes in full-size pixels.
inline float diameter_px(const Config& c) { return c.diameter / c.apix; }
// Radius of the spot template the picker generates (1.3 particle radii).
inline float spot_radius_px(const Config& c) { return 1.3f * diameter_px(c) * 0.5f; }
// The picker's default box: the largest even number not above 1.33 diameters.
inline int default_boxsize(const Config& c)
{
    int t = static_cast<int>((static_cast<double>(c.diameter) * 1.33) / c.apix);
    return 2 * (t / 2);
}

// Profile of the generated spot: 1 out to 5 % of the radius r, then a
// Gaussian edge of width 0.95 r (standard deviation a third of it), 0 beyond r.
inline float spot_profile(float d, float r)
{
    float inner = 0.05f * r, width = 0.95f * r;
    if (d > inner + width) return 0.0f;
    if (d <= inner) return 1.0f;
    float t = d - inner;
    return std::exp(-4.5f * t * t / (width * width));
}

inline float gauss2(float u, float v, float cu, float cv, float su, float sv)
{
    float a = (u - cu) / su, b = (v - cv) / sv;
    return std::exp(-0.5f * (a * a + b * b));
}

// Asymmetric shape k at offset (u, v) from its centre, in pixels, for a
// particle of radius rp: an elongated body along +u, a satellite on the +u
// side (so no half-turn maps the shape onto itself) and a second satellite
// whose direction depends on k (so no two shapes are rotations of each other;
// the directions repeat after ten shapes).
inline float shape_value(int k, float u, float v, float rp)
{
    float body = gauss2(u, v, 0.0f, 0.0f, 0.30f * rp, 0.16f * rp);
    float sat_a = 0.8f * gauss2(u, v, 0.55f * rp, 0.0f, 0.13f * rp, 0.13f * rp);
    float theta = (60.0f + 30.0f * static_cast<float>(k % 10)) * 0.017453292f;
    float bu = 0.5f * rp * std::cos(theta), bv = 0.5f * rp * std::sin(theta);
    float sat_b = 0.7f * gauss2(u, v, bu, bv, 0.10f * rp, 0.10f * rp);
    return body + sat_a + sat_b;
}

// Value of particle shape k (or the spot when the configuration has no
// shapes) at offset (u, v) from its centre, unrotated.
inline float particle_value(const Config& c, int k, float u, float v)
{
    if (c.n_shapes <= 0) return spot_profile(std::sqrt(u * u + v * v), spot_radius_px(c));
    return shape_value(k, u, v, 0.5f * diameter_px(c));
}

// Reach of a particle's non-zero pixels from its centre.
inline float particle_reach(const Config& c)
{
    return c.n_shapes <= 0 ? spot_radius_px(c) : 0.75f * diameter_px(c);
}

// Template side in pixels: covers the picker's template disc (1.3 particle
// radii) and is a multiple of 8, so every shrink factor up to 8 divides it.
inline int template_side(const Config& c)
{
    int side = static_cast<int>(std::ceil(2.0f * spot_radius_px(c)));
    return (side + 7) / 8 * 8;
}

// White-on-black template stack of the configuration's shapes (or the one
// spot), each centred at ((side - 1) / 2, (side - 1) / 2).
inline std::vector<float> make_templates(const Config& c, int& side, int& count)
{
    side = template_side(c);
    count = c.n_shapes <= 0 ? 1 : c.n_shapes;
    std::vector<float> stack(static_cast<size_t>(count) * side * side);
    float centre = (side - 1) * 0.5f;
    for (int k = 0; k < count; ++k)
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                stack[(static_cast<size_t>(k) * side + y) * side + x] =
                    particle_value(c, k, x - centre, y - centre);
    return stack;
}

// Pastes one particle dark into the image. Its rotation follows the picker's
// convention: content at offset q from the centre moves to R(angle) q, so the
// value at offset d is the shape's at (d.x cos a + d.y sin a, d.y cos a - d.x sin a).
inline void paste_particle(const Config& c, const Particle& p, float* img, int nx, int ny)
{
    float reach = particle_reach(c);
    float a = p.angle * 0.017453292f;
    float ca = std::cos(a), sa = std::sin(a);
    int x0 = std::max(0, static_cast<int>(std::floor(p.x - reach)));
    int x1 = std::min(nx - 1, static_cast<int>(std::ceil(p.x + reach)));
    int y0 = std::max(0, static_cast<int>(std::floor(p.y - reach)));
    int y1 = std::min(ny - 1, static_cast<int>(std::ceil(p.y + reach)));
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            float dx = x - p.x, dy = y - p.y;
            if (dx * dx + dy * dy > reach * reach) continue;
            float u = dx * ca + dy * sa, v = dy * ca - dx * sa;
            img[static_cast<size_t>(y) * nx + x] -= c.contrast * particle_value(c, p.shape, u, v);
        }
}

// Fixed places of the optional areas: the carbon strip covers the left fifth
// of the image, the contamination disc (radius 0.8 particle diameters) sits in
// the upper right part.
inline void place_areas(const Config& c, Micrograph& m)
{
    if (c.carbon) m.carbon.push_back(Rect{0, 0, static_cast<int>(0.2f * c.nx), c.ny});
    if (c.contamination)
        m.contamination.push_back(Disc{0.7f * c.nx, 0.3f * c.ny, 0.8f * diameter_px(c)});
}

// True when a particle centred at (x, y) keeps clear of every area by one and
// a half particle diameters, so that neither it nor the areas disturb one
// another (band-pass filtering spreads a large dark or bright area).
inline bool clear_of_areas(const Config& c, const Micrograph& m, float x, float y)
{
    float clearance = 1.5f * diameter_px(c);
    for (const Disc& d : m.contamination) {
        float dx = x - d.cx, dy = y - d.cy, lim = d.r + clearance;
        if (dx * dx + dy * dy < lim * lim) return false;
    }
    for (const Rect& r : m.carbon)
        if (x > r.x0 - clearance && x < r.x1 + clearance && y > r.y0 - clearance &&
            y < r.y1 + clearance)
            return false;
    return true;
}

// Dart throwing: random centres inside the margins, kept when far enough from
// every particle placed before and clear of the areas.
inline void place_particles(const Config& c, Rng& rng, Micrograph& m)
{
    float sep = c.min_separation > 0.0f ? c.min_separation : 1.15f * diameter_px(c);
    float margin = c.edge_margin > 0.0f ? c.edge_margin
                                        : default_boxsize(c) / 2 + 0.25f * diameter_px(c);
    if (c.nx <= 2 * margin || c.ny <= 2 * margin) return;
    const int attempts = 200 * std::max(1, std::min(c.max_particles, 1000));
    for (int i = 0; i < attempts && static_cast<int>(m.particles.size()) < c.max_particles; ++i) {
        float x = static_cast<float>(rng.uniform(margin, c.nx - margin));
        float y = static_cast<float>(rng.uniform(margin, c.ny - margin));
        float angle = static_cast<float>(rng.uniform(0.0, 360.0));
        int shape = c.n_shapes > 0 ? static_cast<int>(rng.next() % static_cast<uint64_t>(c.n_shapes)) : 0;
        if (c.angle_step > 0.0f)
            angle = std::fmod(std::round(angle / c.angle_step) * c.angle_step, 360.0f);
        if (!clear_of_areas(c, m, x, y)) continue;
        bool crowded = false;
        for (const Particle& p : m.particles) {
            float dx = x - p.x, dy = y - p.y;
            if (dx * dx + dy * dy < sep * sep) {
                crowded = true;
                break;
            }
        }
        if (!crowded) m.particles.push_back(Particle{x, y, angle, shape});
    }
}

inline float smooth_step_inside(float signed_dist, float edge)
{
    // 1 well inside (negative distance), 0 well outside, linear over the edge.
    float t = 0.5f - signed_dist / edge;
    return t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
}

// The whole micrograph: noise (stronger on carbon), the areas, the particles.
inline Micrograph make_micrograph(const Config& c)
{
    Micrograph m;
    m.nx = c.nx;
    m.ny = c.ny;
    m.pixels.assign(static_cast<size_t>(c.nx) * c.ny, 0.0f);
    Rng rng(c.seed);
    place_areas(c, m);
    place_particles(c, rng, m);

    Rng noise(c.seed ^ 0xA5A5A5A55A5A5A5Aull);
    const float edge = 20.0f;
    for (int y = 0; y < c.ny; ++y)
        for (int x = 0; x < c.nx; ++x) {
            float v = static_cast<float>(noise.gaussian()) * c.noise_sigma;
            for (const Rect& r : m.carbon) {
                float dx = std::max(static_cast<float>(r.x0) - x, x - static_cast<float>(r.x1 - 1));
                float dy = std::max(static_cast<float>(r.y0) - y, y - static_cast<float>(r.y1 - 1));
                float w = smooth_step_inside(std::max(dx, dy), edge);
                v = v * (1.0f + (c.carbon_noise_scale - 1.0f) * w) + c.carbon_brightness * w;
            }
            for (const Disc& d : m.contamination) {
                float dist = std::sqrt((x - d.cx) * (x - d.cx) + (y - d.cy) * (y - d.cy));
                v -= c.contamination_darkness * smooth_step_inside(dist - d.r, edge);
            }
            m.pixels[static_cast<size_t>(y) * c.nx + x] = v;
        }
    for (const Particle& p : m.particles) paste_particle(c, p, m.pixels.data(), c.nx, c.ny);
    return m;
}

}  // namespace synth
