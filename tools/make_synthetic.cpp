// make_synthetic: writes a deterministic synthetic micrograph (float MRC),
// its truth file and optionally the template stack its particles come from.
//
//   make_synthetic --out mic.mrc [--nx 4096] [--ny 4096] [--templates K]
//                  [--template_out templates.mrcs] [--truth mic_truth.txt]
//                  [--contamination] [--carbon] [--seed N] [--noise S]
//                  [--contrast C] [--apix A] [--diameter D]
//                  [--max_particles N] [--angle_step S]
//
// Without --templates the particles are the spot the picker generates when it
// is given no templates; with --templates K they are K asymmetric shapes.
// The images are written by the program's own float MRC writer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "files/mrcfile.h"
#include "synthetic.h"
#include "synthetic_io.h"

namespace {

void usage(const char* prog)
{
    std::printf(
        "Usage: %s --out mic.mrc [--nx N] [--ny N] [--templates K] [--template_out FILE]\n"
        "       [--truth FILE] [--contamination] [--carbon] [--seed N] [--noise S]\n"
        "       [--contrast C] [--apix A] [--diameter D] [--max_particles N] [--angle_step S]\n",
        prog);
}

std::string default_truth_name(const std::string& out)
{
    std::string base = out;
    for (const char* ext : {".mrcs", ".mrc"}) {
        size_t n = std::strlen(ext);
        if (base.size() > n && base.compare(base.size() - n, n, ext) == 0) {
            base.resize(base.size() - n);
            break;
        }
    }
    return base + "_truth.txt";
}

}  // namespace

int main(int argc, char** argv)
{
    synth::Config cfg;
    std::string out, template_out, truth;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::printf("Option %s needs a value.\n", a.c_str());
                std::exit(1);
            }
            return argv[++i];
        };
        if (a == "--out") out = value();
        else if (a == "--nx") cfg.nx = std::atoi(value());
        else if (a == "--ny") cfg.ny = std::atoi(value());
        else if (a == "--templates") cfg.n_shapes = std::atoi(value());
        else if (a == "--template_out") template_out = value();
        else if (a == "--truth") truth = value();
        else if (a == "--contamination") cfg.contamination = true;
        else if (a == "--carbon") cfg.carbon = true;
        else if (a == "--seed") cfg.seed = std::strtoull(value(), nullptr, 10);
        else if (a == "--noise") cfg.noise_sigma = static_cast<float>(std::atof(value()));
        else if (a == "--contrast") cfg.contrast = static_cast<float>(std::atof(value()));
        else if (a == "--apix") cfg.apix = static_cast<float>(std::atof(value()));
        else if (a == "--diameter") cfg.diameter = static_cast<float>(std::atof(value()));
        else if (a == "--max_particles") cfg.max_particles = std::atoi(value());
        else if (a == "--angle_step") cfg.angle_step = static_cast<float>(std::atof(value()));
        else if (a == "-h" || a == "--help") {
            usage(argv[0]);
            return 0;
        } else {
            std::printf("Unknown option %s.\n", a.c_str());
            usage(argv[0]);
            return 1;
        }
    }
    if (out.empty() || cfg.nx < 2 || cfg.ny < 2 || cfg.nx % 2 || cfg.ny % 2 || cfg.apix <= 0.0f ||
        cfg.diameter <= 0.0f || cfg.n_shapes < 0) {
        std::printf("Need --out and even sizes of at least 2, a positive pixel size and diameter.\n");
        usage(argv[0]);
        return 1;
    }
    if (truth.empty()) truth = default_truth_name(out);

    synth::Micrograph m = synth::make_micrograph(cfg);
    // The writer ends the process with its own message when it cannot write.
    mrcf_write_xyz_data(out.c_str(), m.pixels.data(), m.nx, m.ny, 1, cfg.apix);
    if (!synth::write_truth(truth, m)) {
        std::printf("Cannot write %s.\n", truth.c_str());
        return 1;
    }
    std::printf("Micrograph %s: %d x %d pixels, %zu particles, truth in %s\n", out.c_str(), m.nx,
                m.ny, m.particles.size(), truth.c_str());
    if (!template_out.empty()) {
        int side = 0, count = 0;
        std::vector<float> stack = synth::make_templates(cfg, side, count);
        mrcf_write_xyz_data(template_out.c_str(), stack.data(), side, side, count, cfg.apix);
        std::printf("Templates %s: %d of %d x %d pixels\n", template_out.c_str(), count, side, side);
    }
    return 0;
}
