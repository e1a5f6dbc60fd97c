// The run driver's road of one micrograph: the program on small synthetic
// micrographs, and the run-ending checks of sizes and raw-pick writes.
// Runs that need the host layer's pretend GPU are in test_run_host_layer.cpp.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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
    // get its own image, also when the skip test passes one over.
    const std::vector<std::pair<const char*, std::vector<std::pair<int, int>>>> micrographs = {
        {"a", {{100, 100}, {300, 120}}}, {"b", {{180, 320}}}, {"c", {{380, 360}, {120, 400}}}};
    const std::string options = std::string(kOptions) + "--cc_cutoff 0 --write_bgfree_mic 1 ";
    std::map<std::string, std::map<std::string, std::string>> alone;
    for (const auto& [stem, centres] : micrographs) {
        fs::path dir = fresh_scratch_dir("road_alone");
        write_micrograph(dir / (std::string(stem) + ".mrc"), 512, 512, centres);
        ASSERT_EQ(run_program(dir, options + stem + ".mrc").status, 0);
        alone[stem] = outputs_of(dir, stem);
        ASSERT_EQ(alone[stem].count(std::string(stem) + "_pellimark.box"), 1u);
    }
    fs::path dir = fresh_scratch_dir("road_together");
    for (const auto& [stem, centres] : micrographs)
        write_micrograph(dir / (std::string(stem) + ".mrc"), 512, 512, centres);
    RunResult r = run_program(dir, options + "a.mrc b.mrc c.mrc");
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* stem : {"a", "b", "c"})
        EXPECT_EQ(differing(outputs_of(dir, stem), alone[stem]), std::vector<std::string>()) << stem;

    // b done already: the run skips it and reads c after a.
    for (const char* stem : {"a", "c"})
        for (const auto& [name, bytes] : outputs_of(dir, stem)) fs::remove(dir / name);
    r = run_program(dir, options + "--do_unfinished 1 a.mrc b.mrc c.mrc");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Micrograph b.mrc has already been processed."), std::string::npos);
    for (const char* stem : {"a", "b", "c"})
        EXPECT_EQ(differing(outputs_of(dir, stem), alone[stem]), std::vector<std::string>()) << stem;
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
        {"cut short", valid.substr(0, valid.size() - 4), "File b.mrc is not a valid MRC file: "},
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
