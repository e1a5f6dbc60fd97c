// The run driver's road of one micrograph: the program on small synthetic
// micrographs, and the run-ending checks of sizes and raw-pick writes.
// Runs that need the host layer's pretend GPU are in test_run_host_layer.cpp.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "files/mrcfile.h"
#include "program_runs.h"
#include "road_runs.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using road_runs::kOptions;
using road_runs::run_program;
using road_runs::write_micrograph;

TEST(RunRoad, PicksPlantedParticles)
{
    fs::path dir = fresh_scratch_dir("road_picks");
    std::vector<std::pair<int, int>> centres = {{100, 100}, {300, 120}, {180, 320}, {380, 360}};
    write_micrograph(dir / "a.mrc", 512, 512, centres);
    RunResult r = run_program(dir, std::string(kOptions) + "--extract_raw a.mrc");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::exists(dir / "a_particles.mrcs"));
    EXPECT_NE(r.out.find("Template 001\n"), std::string::npos);
    EXPECT_NE(r.out.find("File a.mrc finished.\n"), std::string::npos);
    EXPECT_NE(r.out.find("All 1 files finished successfully:"), std::string::npos);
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

// The raw pick lines of a run with a cutoff are exactly the lines of a run
// without one whose score is at least the cutoff: none below it, none lost.
TEST(RunRoad, RawPickFileHoldsTheLinesAtOrAboveTheCutoff)
{
    fs::path dir = fresh_scratch_dir("road_cutoff");
    write_micrograph(dir / "a.mrc", 512, 384, {{100, 100}, {300, 120}, {180, 300}, {420, 250}});
    auto raw_lines = [&](const std::string& cutoff) {
        const RunResult r = run_program(dir, std::string(kOptions) + "--cc_cutoff " + cutoff + " a.mrc");
        EXPECT_EQ(r.status, 0) << r.out;
        std::vector<std::pair<float, std::string>> lines;
        std::istringstream text(read_all(dir / "a_nonunique.box"));
        for (std::string line; std::getline(text, line);) {
            float score = 0;
            EXPECT_EQ(sscanf(line.c_str(), "%*d %*d %*d %*d %f", &score), 1) << line;
            lines.push_back({score, line});
        }
        return lines;
    };
    const auto all = raw_lines("-1");
    std::vector<float> scores;
    for (const auto& l : all) scores.push_back(l.first);
    std::sort(scores.begin(), scores.end());
    ASSERT_GE(scores.size(), 8u);
    // Just above a score of the middle (printed with six decimals, so the
    // score itself is within 5e-7 of it): that line and those below go.
    size_t mid = scores.size() / 2;
    while (mid + 1 < scores.size() && !(scores[mid + 1] > scores[mid] + 1e-5f)) ++mid;
    ASSERT_LT(mid + 1, scores.size());
    char cutoff[32];
    snprintf(cutoff, sizeof cutoff, "%.6f", scores[mid] + 2e-6);
    std::vector<std::string> want;
    for (const auto& l : all)
        if (l.first > scores[mid]) want.push_back(l.second);
    std::vector<std::string> got;
    for (const auto& l : raw_lines(cutoff)) got.push_back(l.second);
    EXPECT_EQ(got, want) << "raw pick lines with --cc_cutoff " << cutoff;
}

TEST(RunRoad, LaterMicrographOfAnotherSizeEndsTheRun)
{
    fs::path dir = fresh_scratch_dir("road_sizes");
    write_micrograph(dir / "a.mrc", 512, 512, {{200, 200}});
    write_micrograph(dir / "b.mrc", 512, 384, {{200, 200}});
    RunResult r = run_program(dir, std::string(kOptions) + "a.mrc b.mrc");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("File a.mrc finished.\n"), std::string::npos);
    EXPECT_NE(r.out.find("Error in function main()"), std::string::npos);
    EXPECT_NE(r.out.find("b.mrc is 512 x 384 pixels"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("512 x 512"), std::string::npos);
    EXPECT_EQ(r.out.find("finished successfully"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "a_pellimark.box"));
    EXPECT_FALSE(fs::exists(dir / "b_pellimark.box"));
}

// The files of dir whose names begin with stem and an underscore: the outputs
// of micrograph stem.mrc.
std::map<std::string, std::string> outputs_of(const fs::path& dir, const std::string& stem)
{
    std::map<std::string, std::string> files;
    for (const auto& [name, bytes] : program_runs::dir_contents(dir))
        if (name.rfind(stem + "_", 0) == 0) files[name] = bytes;
    return files;
}

// Names of the files that differ between two sets of outputs, or that only
// one of them has.
std::vector<std::string> differing(const std::map<std::string, std::string>& got,
                                   const std::map<std::string, std::string>& want)
{
    std::vector<std::string> names;
    for (const auto& [name, bytes] : got)
        if (want.count(name) == 0 || want.at(name) != bytes) names.push_back(name);
    for (const auto& [name, bytes] : want)
        if (got.count(name) == 0) names.push_back(name);
    return names;
}

TEST(RunRoad, SeveralMicrographsInOneRunWriteWhatEachWritesAlone)
{
    // While one micrograph is picked the next is read ahead: each must still
    // get its own image, also when the skip test passes one over, and on
    // micrographs wider or taller than they are long (every micrograph of a
    // run has the first one's size).
    const std::vector<std::pair<const char*, std::vector<std::pair<int, int>>>> micrographs = {
        {"a", {{100, 100}, {300, 120}}}, {"b", {{180, 320}}}, {"c", {{380, 360}, {120, 400}}}};
    const std::string options =
        std::string(kOptions) + "--cc_cutoff 0 --write_bgfree_mic 1 --extract_raw 1 ";
    for (auto [nx, ny] : {std::pair{512, 512}, std::pair{576, 448}, std::pair{448, 576}}) {
        const std::string shape = std::to_string(nx) + " x " + std::to_string(ny);
        SCOPED_TRACE(shape);
        std::map<std::string, std::map<std::string, std::string>> alone;
        for (const auto& [stem, centres] : micrographs) {
            fs::path dir = fresh_scratch_dir("road_alone");
            write_micrograph(dir / (std::string(stem) + ".mrc"), nx, ny, centres);
            ASSERT_EQ(run_program(dir, options + stem + ".mrc").status, 0);
            alone[stem] = outputs_of(dir, stem);
            ASSERT_EQ(alone[stem].count(std::string(stem) + "_pellimark.box"), 1u);
        }
        fs::path dir = fresh_scratch_dir("road_together");
        for (const auto& [stem, centres] : micrographs)
            write_micrograph(dir / (std::string(stem) + ".mrc"), nx, ny, centres);
        RunResult r = run_program(dir, options + "a.mrc b.mrc c.mrc");
        ASSERT_EQ(r.status, 0) << r.out;
        for (const char* stem : {"a", "b", "c"})
            EXPECT_EQ(differing(outputs_of(dir, stem), alone[stem]), std::vector<std::string>())
                << stem << " in a run of three " << shape << " micrographs";

        // b done already: the run skips it and reads c after a.
        for (const char* stem : {"a", "c"})
            for (const auto& [name, bytes] : outputs_of(dir, stem)) fs::remove(dir / name);
        r = run_program(dir, options + "--do_unfinished 1 a.mrc b.mrc c.mrc");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("Micrograph b.mrc has already been processed."), std::string::npos);
        for (const char* stem : {"a", "b", "c"})
            EXPECT_EQ(differing(outputs_of(dir, stem), alone[stem]), std::vector<std::string>())
                << stem << " after a skipped one, " << shape;
    }
}

// Integer pixels (0 to 255 here): noise with dark discs of radius 36 and a
// bright spot at the top right, so that a transposed image differs.
std::vector<float> integer_image(int nx, int ny, const std::vector<std::pair<int, int>>& centres,
                                 unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(128.0f, 20.0f);
    std::vector<float> img(size_t(nx) * ny);
    for (float& v : img) v = noise(rng);
    for (auto [cx, cy] : centres)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < 36 * 36) img[size_t(y) * nx + x] -= 9;
    for (float& v : img) v = std::round(std::min(255.0f, std::max(0.0f, v)));
    return img;
}

// The values as an MRC file of the given mode (values exact in every mode).
void write_in_mode(const fs::path& path, const std::vector<float>& img, int nx, int ny, int nz,
                   int mode)
{
    if (mode == MRC_MODE_FLOAT) {
        mrcf_write_xyz_data(path.c_str(), img.data(), nx, ny, nz, 1.34f);
        return;
    }
    MRC_HEAD* head = mrc_new_head();
    mrc_set_head_xyz_mode(head, nx, ny, nz, mode);
    std::string bytes(reinterpret_cast<const char*>(head), sizeof(MRC_HEAD));
    mrc_delete_head(head);
    for (float v : img) {
        if (mode == MRC_MODE_BYTE) {
            bytes += static_cast<char>(static_cast<uint8_t>(v));
        } else {
            const uint16_t u = static_cast<uint16_t>(static_cast<int>(v));
            bytes += static_cast<char>(u & 0xFF);
            bytes += static_cast<char>(u >> 8);
        }
    }
    std::ofstream(path, std::ios::binary) << bytes;
}

// The value an integer mode stores for a pixel value of 0 to 255: mode 1
// 200 lower (negative values), mode 6 40000 higher (above the signed range).
int stored_offset(int mode)
{
    return mode == MRC_MODE_SHORT ? -200 : mode == MRC_MODE_USHORT ? 40000 : 0;
}

TEST(RunRoad, IntegerMicrographsAndTemplatesGiveTheirFloatCopysOutputs)
{
    // 272 x 240 pixels are 3.98 of the reader's 16384-pixel chunks, the
    // 130 x 130 template sections 1.03: pixels after the first chunk and in
    // a last, partial one. The second micrograph is read ahead, the first by
    // the driver, and both are read whole again for their particles.
    const int nx = 272, ny = 240, side = 130;
    const auto a = integer_image(nx, ny, {{80, 70}, {200, 160}}, 3);
    const auto b = integer_image(nx, ny, {{190, 60}, {70, 170}}, 4);
    std::vector<float> t = integer_image(side, 2 * side, {}, 5);
    for (int k = 0; k < 2; ++k)  // a bright disc off the centre, another in each
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                if ((x - 60 - 10 * k) * (x - 60 - 10 * k) + (y - 70) * (y - 70) < 35 * 35)
                    t[(size_t(k) * side + y) * side + x] = 250;
    const std::string options = "--diameter 100 --T t.mrcs --cc_cutoff 0 --extract_raw 1 "
                                "--write_bgfree_mic 1 --write_ccmax_mic 1 a.mrc b.mrc";
    // The outputs of a run on the micrographs and templates in the given
    // modes, all holding the values that mode stores.
    auto outputs = [&](int stored, int mic_mode, int template_mode) {
        fs::path dir = fresh_scratch_dir("road_modes");
        auto values = [&](std::vector<float> v) {
            for (float& p : v) p += float(stored_offset(stored));
            return v;
        };
        write_in_mode(dir / "a.mrc", values(a), nx, ny, 1, mic_mode);
        write_in_mode(dir / "b.mrc", values(b), nx, ny, 1, mic_mode);
        write_in_mode(dir / "t.mrcs", values(t), side, side, 2, template_mode);
        const RunResult r = run_program(dir, options);
        EXPECT_EQ(r.status, 0) << r.out;
        std::map<std::string, std::string> files = outputs_of(dir, "a");
        for (const auto& [name, bytes] : outputs_of(dir, "b")) files[name] = bytes;
        return files;
    };
    for (int mode : {MRC_MODE_BYTE, MRC_MODE_SHORT, MRC_MODE_USHORT}) {
        const auto floats = outputs(mode, MRC_MODE_FLOAT, MRC_MODE_FLOAT);
        ASSERT_EQ(floats.size(), 14u);  // seven outputs of each micrograph
        EXPECT_EQ(differing(outputs(mode, mode, MRC_MODE_FLOAT), floats), std::vector<std::string>())
            << "micrographs of mode " << mode;
        EXPECT_EQ(differing(outputs(mode, MRC_MODE_FLOAT, mode), floats), std::vector<std::string>())
            << "templates of mode " << mode;
    }
}

TEST(RunRoad, NextMicrographsReadErrorComesAfterTheCurrentOnesFiles)
{
    // The next micrograph is read ahead while a.mrc is picked, but whatever
    // is wrong with it is reported where a run without reading ahead reports
    // it: after a.mrc's files are complete, naming b.mrc.
    fs::path dir = fresh_scratch_dir("road_next_error");
    write_micrograph(dir / "a.mrc", 512, 512, {{200, 200}});
    write_micrograph(dir / "odd.mrc", 510, 511, {});
    write_micrograph(dir / "other.mrc", 512, 384, {});
    const std::string valid = read_all(dir / "a.mrc");
    struct {
        const char* what;
        std::string bytes;  // of b.mrc; empty for no file
        const char* report;  // how the report after a's files begins
    } cases[] = {
        {"missing", "", "Cannot open file b.mrc. Permission denied or wrong file name.\n"},
        {"cut short", valid.substr(0, valid.size() - 4),
         "File b.mrc is 4 bytes shorter than its header describes"},
        {"odd height", read_all(dir / "odd.mrc"),
         "Error while processing micrograph b.mrc:\nError in function main(), file corvane50.cu "
         "on line "},
        {"another size", read_all(dir / "other.mrc"),
         "Error while processing micrograph b.mrc:\nError in function main(), file corvane50.cu "
         "on line "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir / "b.mrc");
        if (!c.bytes.empty()) std::ofstream(dir / "b.mrc", std::ios::binary) << c.bytes;
        fs::remove(dir / "a_pellimark.box");
        RunResult r = run_program(dir, std::string(kOptions) + "a.mrc b.mrc");
        EXPECT_EQ(r.status, 1);
        const std::string finished = "File a.mrc finished.\n";
        size_t at = r.out.find(finished);
        ASSERT_NE(at, std::string::npos) << r.out;
        // Then a's PICKING time, then the report.
        at = r.out.find('\n', at + finished.size());
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(r.out.compare(at + 1, strlen(c.report), c.report), 0) << r.out;
        EXPECT_EQ(r.out.find("Error", 0), r.out.find("Error", at)) << r.out;
        EXPECT_TRUE(fs::exists(dir / "a_pellimark.box"));
        EXPECT_FALSE(fs::exists(dir / "b_pellimark.box"));
    }
}

TEST(RunRoad, HeaderWithoutPositiveSizeIsRefused)
{
    fs::path dir = fresh_scratch_dir("road_header");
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
        EXPECT_NE(r.out.find("File b.mrc is not a valid MRC file: its header gives 512 x "
                                 "-512 x 1 pixels, not a positive size."),
                  std::string::npos)
            << r.out;
    }
}

TEST(RunRoad, TemplateLargerThanShrunkMicrographEndsBeforeTheSearch)
{
    // Default diameter: a 192 x 192 generated template; 512 / 4 = 128.
    fs::path dir = fresh_scratch_dir("road_template");
    write_micrograph(dir / "a.mrc", 512, 512, {});
    RunResult r = run_program(dir, "a.mrc");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("(192 x 192) are larger than the shrunk micrograph (128 x 128)"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Template 001"), std::string::npos);
}

TEST(RunRoad, RawPickWriteFailureIsNotASuccess)
{
    // Files limited to 0 bytes: the rejected-area file of this micrograph is
    // empty, so the raw pick file is the first whose write fails, at its
    // flush. Its final name is named, and nothing of the micrograph remains.
    fs::path dir = fresh_scratch_dir("road_full");
    write_micrograph(dir / "a.mrc", 512, 512, {{200, 200}, {350, 350}});
    const program_runs::ProgramRun r = program_runs::run_program(
        dir, {"--diameter", "100", "--cc_cutoff", "0", "a.mrc"}, program_runs::Limits{0, 0});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.console.find("Cannot write to file a_nonunique.box. Permission denied or no "
                             "space left!\nError while processing micrograph a.mrc:\n"
                             "Error in function main()"),
              std::string::npos)
        << r.console;
    EXPECT_EQ(r.console.find("File a.mrc finished."), std::string::npos);
    EXPECT_EQ(r.console.find("finished successfully"), std::string::npos);
    EXPECT_EQ(program_runs::dir_contents(dir).size(), 1u);  // a.mrc alone
}

}  // namespace
