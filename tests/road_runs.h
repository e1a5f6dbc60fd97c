// The program on small synthetic micrographs, for the tests of the run's
// road: a run with environment settings, and micrographs of noise with
// dark discs.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "files/mrcfile.h"
#include "run_process.h"

namespace road_runs {

namespace fs = std::filesystem;

// Runs the host program in dir with args (separated by blanks) and the
// environment settings env ("NAME=value" each); stdout and stderr together.
inline RunResult run_program(const fs::path& dir, const std::string& args,
                             const std::vector<std::string>& env)
{
    std::vector<std::string> argv = {CORVANE_CPU};
    std::istringstream words(args);
    for (std::string w; words >> w;) argv.push_back(w);
    return run_process(argv, dir.string(), true, [&] {
        for (const std::string& setting : env) putenv(const_cast<char*>(setting.c_str()));
    });
}

// The same with the settings of env separated by blanks (none when empty).
inline RunResult run_program(const fs::path& dir, const std::string& args,
                             const std::string& env = "")
{
    std::vector<std::string> settings;
    std::istringstream env_words(env);
    for (std::string w; env_words >> w;) settings.push_back(w);
    return run_program(dir, args, settings);
}

// Noise with dark discs of radius 36 pixels at the given centres.
inline void write_micrograph(const fs::path& path, int nx, int ny,
                             const std::vector<std::pair<int, int>>& centres)
{
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> img(size_t(nx) * ny);
    for (float& v : img) v = noise(rng);
    for (auto [cx, cy] : centres)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < 36 * 36)
                    img[size_t(y) * nx + x] -= 0.4f;
    mrcf_write_xyz_data(path.c_str(), img.data(), nx, ny, 1, 1.0f);
}

// --diameter 100 with the default pixel size and speed: shrink 4, template
// 48 x 48 shrunk pixels, box 98 (24 shrunk), pick-grid cells of 10.
inline const char* const kOptions = "--diameter 100 ";

}  // namespace road_runs
