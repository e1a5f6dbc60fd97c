// The run driver's road of one micrograph: the program on small synthetic
// micrographs, and the run-ending checks of sizes and raw-pick writes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "files/mrcfile.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

struct RunResult {
    int status;
    std::string console;
};

// Runs the host program in dir with args; stdout and stderr together.
RunResult run_program(const fs::path& dir, const std::string& args)
{
    std::string cmd = "cd '" + dir.string() + "' && '" CORVANE_CPU "' " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
    int st = pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

fs::path fresh_dir(const char* leaf)
{
    fs::path dir = fs::path(testing::TempDir()) / leaf;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Noise with dark discs of radius 36 pixels at the given centres.
void write_micrograph(const fs::path& path, int nx, int ny,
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
    mrcf_write_xyz_data(path.c_str(), img.data(), nx, ny, 1);
}

// --diameter 100 with the default pixel size and speed: shrink 4, template
// 48 x 48 shrunk pixels, box 98 (24 shrunk), pick-grid cells of 10.
const char* kOptions = "--diameter 100 ";

TEST(RunRoad, PicksPlantedParticles)
{
    fs::path dir = fresh_dir("road_picks");
    std::vector<std::pair<int, int>> centres = {{100, 100}, {300, 120}, {180, 320}, {380, 360}};
    write_micrograph(dir / "a.mrc", 512, 512, centres);
    RunResult r = run_program(dir, std::string(kOptions) + "--extract_raw a.mrc");
    ASSERT_EQ(r.status, 0) << r.console;
    EXPECT_TRUE(fs::exists(dir / "a_particles.mrcs"));
    EXPECT_NE(r.console.find("Template 001\n"), std::string::npos);
    EXPECT_NE(r.console.find("File a.mrc finished.\n"), std::string::npos);
    EXPECT_NE(r.console.find("All 1 files finished successfully:"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "a_nonunique.box"));
    EXPECT_TRUE(fs::exists(dir / "a_rejected.box"));
    EXPECT_TRUE(fs::exists(dir / "a_pellimark.star"));
    // Every planted particle has a final box whose centre lies within 12 pixels.
    std::istringstream box(read_all(dir / "a_pellimark.box"));
    std::vector<std::pair<int, int>> found;
    std::string line;
    while (std::getline(box, line)) {
        int x, y, w, h;
        if (sscanf(line.c_str(), "%d %d %d %d", &x, &y, &w, &h) == 4)
            found.push_back({x + w / 2, y + h / 2});
    }
    for (auto [cx, cy] : centres) {
        bool hit = false;
        for (auto [x, y] : found) hit = hit || std::hypot(x - cx, y - cy) <= 12.0;
        EXPECT_TRUE(hit) << cx << "," << cy << "\n" << read_all(dir / "a_pellimark.box");
    }
}

TEST(RunRoad, LaterMicrographOfAnotherSizeEndsTheRun)
{
    fs::path dir = fresh_dir("road_sizes");
    write_micrograph(dir / "a.mrc", 512, 512, {{200, 200}});
    write_micrograph(dir / "b.mrc", 512, 384, {{200, 200}});
    RunResult r = run_program(dir, std::string(kOptions) + "a.mrc b.mrc");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.console.find("File a.mrc finished.\n"), std::string::npos);
    EXPECT_NE(r.console.find("Error in function main()"), std::string::npos);
    EXPECT_NE(r.console.find("b.mrc is 512 x 384 pixels"), std::string::npos) << r.console;
    EXPECT_NE(r.console.find("512 x 512"), std::string::npos);
    EXPECT_EQ(r.console.find("finished successfully"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "a_pellimark.box"));
    EXPECT_FALSE(fs::exists(dir / "b_pellimark.box"));
}

TEST(RunRoad, HeaderWithoutPositiveSizeIsRefused)
{
    fs::path dir = fresh_dir("road_header");
    write_micrograph(dir / "a.mrc", 512, 512, {});
    // Same header and data, but ny set to -512.
    std::string bytes = read_all(dir / "a.mrc");
    int32_t bad = -512;
    bytes.replace(4, 4, reinterpret_cast<const char*>(&bad), 4);
    std::ofstream(dir / "b.mrc", std::ios::binary) << bytes;
    for (const char* args : {"b.mrc", "a.mrc b.mrc"}) {
        SCOPED_TRACE(args);
        RunResult r = run_program(dir, std::string(kOptions) + args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.console.find("b.mrc has an invalid size 512 x -512"), std::string::npos)
            << r.console;
    }
}

TEST(RunRoad, TemplateLargerThanShrunkMicrographEndsBeforeTheSearch)
{
    // Default diameter: a 192 x 192 generated template; 512 / 4 = 128.
    fs::path dir = fresh_dir("road_template");
    write_micrograph(dir / "a.mrc", 512, 512, {});
    RunResult r = run_program(dir, "a.mrc");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.console.find("(192 x 192) are larger than the shrunk micrograph (128 x 128)"),
              std::string::npos)
        << r.console;
    EXPECT_EQ(r.console.find("Template 001"), std::string::npos);
}

TEST(RunRoad, RawPickWriteFailureIsNotASuccess)
{
    // The raw pick file on a full device: the write fails at the flush.
    fs::path dir = fresh_dir("road_full");
    write_micrograph(dir / "a.mrc", 512, 512, {{200, 200}, {350, 350}});
    fs::create_symlink("/dev/full", dir / "a_nonunique.box");
    RunResult r = run_program(dir, std::string(kOptions) + "--cc_cutoff 0 a.mrc");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.console.find("Cannot write to file a_nonunique.box. Permission denied or no "
                             "space left!\nError while processing micrograph a.mrc:\n"
                             "Error in function main()"),
              std::string::npos)
        << r.console;
    EXPECT_EQ(r.console.find("File a.mrc finished."), std::string::npos);
    EXPECT_EQ(r.console.find("finished successfully"), std::string::npos);
}

}  // namespace
