// What a new user meets first: the demo script's build (its progress, its
// errors, the cores it may use), the test command's arguments and output, and
// the README's account of the defaults the help text lists against the values
// a run uses.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "program_runs.h"
#include "test_support.h"

namespace {

const std::string kSourceDir = CORVANE_SOURCE_DIR;

// Runs args in directory cwd with extra environment settings and standard
// error merged into the output; with one_cpu the process may run on the
// first CPU it is allowed only.
RunResult run(const std::vector<std::string>& args, const std::string& cwd,
              const std::map<std::string, std::string>& env, bool one_cpu)
{
    return run_process(args, cwd, true, [&] {
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        if (one_cpu && !pin_to_first_cpu()) _exit(125);
    });
}

void write_text(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// A scratch directory holding a stand-in cmake (the given shell script) in
// bin/, an empty build/, and the log file the stand-in may write; env puts
// the stand-in first on PATH and names the log as CORVANE_CMAKE_LOG.
struct StandInCmake {
    ScratchDir scratch{"docs"};
    std::string dir = scratch.path().string();
    std::string bin = dir + "/bin", build = dir + "/build", log = dir + "/cmake.log";

    explicit StandInCmake(const std::string& script)
    {
        EXPECT_EQ(mkdir(bin.c_str(), 0755), 0);
        EXPECT_EQ(mkdir(build.c_str(), 0755), 0);
        write_text(bin + "/cmake", "#!/bin/sh\n" + script, 0755);
    }
    std::map<std::string, std::string> env() const
    {
        return {{"PATH", bin + ":" + getenv("PATH")}, {"CORVANE_CMAKE_LOG", log}};
    }
};

// ---------------------------------------------------------------------------
// The demo's build, through a stand-in cmake that logs its arguments, prints
// a line of progress and a compiler error, and fails.

TEST(DemoScript, ABuildShowsItsProgressAndErrorsAndUsesTheAllowedCores)
{
    const StandInCmake cmake("echo \"$*\" >> \"$CORVANE_CMAKE_LOG\"\n"
                             "echo '[1/9] Building CXX object stand-in.o'\n"
                             "echo 'stand-in.cu:7:1: error: the stand-in build fails'\n"
                             "exit 1\n");
    const std::string &dir = cmake.dir, &build = cmake.build, &log = cmake.log;
    write_text(build + "/CMakeCache.txt", "");  // configured: the demo goes straight to the build
    const RunResult r =
        run({"/bin/sh", kSourceDir + "/demo/run_demo.sh", build}, dir, cmake.env(), true);

    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[1/9] Building CXX object stand-in.o"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("stand-in.cu:7:1: error: the stand-in build fails"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("demo: the build failed"), std::string::npos) << r.out;
    // One allowed CPU: one job, whatever the number of CPUs online.
    EXPECT_EQ(read_all(log),
              "--build " + build + " --target corvane_cpu make_synthetic -j 1\n");
}

// ---------------------------------------------------------------------------
// The test command, through a stand-in cmake that logs its arguments, says
// whether the GPU program is part of the build (it leaves the list of
// architectures then) and stops at the build: the command's own arguments
// reach the configuration, and a build with the GPU program announces it and
// what it costs before it starts; a configuration without it after one with
// it announces nothing.

TEST(TestScript, PassesItsArgumentsToCmakeAndAnnouncesTheGpuBuild)
{
    const StandInCmake cmake(
        "for a; do printf '[%s]' \"$a\"; done >> \"$CORVANE_CMAKE_LOG\"\n"
        "echo >> \"$CORVANE_CMAKE_LOG\"\n"
        "case \"$*\" in\n"
        "--build*) echo '[1/9] Building CXX object stand-in.o'; exit 1 ;;\n"
        "*CORVANE_GPU=OFF*) ;;\n"
        "*) printf 'sm_75\\nsm_120\\n' > \"$CORVANE_BUILD_DIR/gpu_architectures.txt\" ;;\n"
        "esac\n");
    const std::string &dir = cmake.dir, &build = cmake.build, &log = cmake.log;
    // Another toolkit, installed twice (on PATH and as CUDACXX): one more GPU
    // program.
    const std::string nvcc_text =
        "#!/bin/sh\necho 'Cuda compilation tools, release 12.4, V12.4.1'\n";
    write_text(cmake.bin + "/nvcc", nvcc_text, 0755);
    write_text(dir + "/nvcc", nvcc_text, 0755);
    const struct {
        std::vector<std::string> args;
        const char* configured;  // how cmake's configuring arguments end, each in []
        bool announced;
    } cases[] = {
        {{}, "[-DCMAKE_BUILD_TYPE=Release][-DCORVANE_GPU_TESTS=ON]", true},
        {{"-DCORVANE_GPU=OFF"},
         "[-DCMAKE_BUILD_TYPE=Release][-DCORVANE_GPU_TESTS=ON][-DCORVANE_GPU=OFF]", false},
        {{"-DCMAKE_CUDA_ARCHITECTURES=86", "-DX=a b"},
         "[-DCMAKE_BUILD_TYPE=Release][-DCORVANE_GPU_TESTS=ON][-DCMAKE_CUDA_ARCHITECTURES=86][-DX=a b]",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        std::remove(log.c_str());
        std::vector<std::string> args = {"/bin/bash", kSourceDir + "/scripts/test.sh"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::map<std::string, std::string> env = cmake.env();
        env["CORVANE_BUILD_DIR"] = build;
        env["CUDACXX"] = dir + "/nvcc";
        const RunResult r = run(args, dir, env, false);
        EXPECT_NE(r.status, 0) << r.out;  // the stand-in build fails
        std::istringstream lines(read_all(log));
        std::string configure, build_line;
        std::getline(lines, configure);
        std::getline(lines, build_line);
        const std::string end = c.configured;
        EXPECT_TRUE(configure.size() >= end.size() &&
                    configure.compare(configure.size() - end.size(), end.size(), end) == 0)
            << configure;
        EXPECT_EQ(build_line.rfind("[--build][" + build + "]", 0), 0u) << build_line;
        const size_t notice = r.out.find("test.sh: the build includes the GPU program");
        EXPECT_EQ(notice != std::string::npos, c.announced) << r.out;
        if (c.announced) {
            EXPECT_NE(r.out.find("into 2 kinds of device code (sm_75 sm_120)", notice), std::string::npos)
                << r.out;
            EXPECT_LT(notice, r.out.find("[1/9] Building CXX object stand-in.o")) << r.out;
        }
        const std::string other = "test.sh: then corvane_cuda124, the GPU program of the CUDA 12.4 "
                                  "installed at " + dir + "/nvcc, and the tests against it, in " +
                                  build + "-cuda124/";
        const size_t then = r.out.find(other);
        EXPECT_EQ(then != std::string::npos, c.announced) << r.out;
        EXPECT_EQ(r.out.find("corvane_cuda124", then + other.size()), std::string::npos) << r.out;
    }
}

// The build's own toolkit counts as seen: another installation of the same
// CUDA version (at CUDACXX here) gets no second program, while a toolkit of
// another version (on PATH) does. The build's toolkit, which has no
// cuobjdump beside its nvcc, is announced as one whose device code is read
// from the fat binaries' headers alone; the other, which has one, is not.
TEST(TestScript, BuildsNoSecondProgramOfItsOwnToolkitsVersion)
{
    const StandInCmake cmake(
        "case \"$*\" in\n"
        "--build*) exit 1 ;;\n"
        "*) printf 'sm_75\\n' > \"$CORVANE_BUILD_DIR/gpu_architectures.txt\"\n"
        "   echo \"CMAKE_CUDA_COMPILER:FILEPATH=$CORVANE_OWN_NVCC\" > "
        "\"$CORVANE_BUILD_DIR/CMakeCache.txt\" ;;\n"
        "esac\n");
    const std::string& dir = cmake.dir;
    const std::string own = dir + "/own", same = dir + "/same";
    ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(same.c_str(), 0755), 0);
    const std::string release = "#!/bin/sh\necho 'Cuda compilation tools, release ";
    write_text(own + "/nvcc", release + "13.0, V13.0.88'\n", 0755);
    write_text(same + "/nvcc", release + "13.0, V13.0.88'\n", 0755);
    write_text(cmake.bin + "/nvcc", release + "12.4, V12.4.1'\n", 0755);
    write_text(cmake.bin + "/cuobjdump", "#!/bin/sh\n", 0755);
    std::map<std::string, std::string> env = cmake.env();
    env["CORVANE_BUILD_DIR"] = cmake.build;
    env["CORVANE_OWN_NVCC"] = own + "/nvcc";
    env["CUDACXX"] = same + "/nvcc";
    const RunResult r = run({"/bin/bash", kSourceDir + "/scripts/test.sh"}, dir, env, false);
    EXPECT_NE(r.out.find("test.sh: the build includes the GPU program"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("corvane_cuda130"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("test.sh: then corvane_cuda124, the GPU program of the CUDA 12.4 "
                         "installed at " + cmake.bin + "/nvcc"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("test.sh: the toolkit of " + own + "/nvcc has no cuobjdump: the device "
                         "code that its GPU program and that program's cuFFT carry is read from "
                         "the headers of their fat binaries alone"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("the toolkit of " + cmake.bin + "/nvcc"), std::string::npos) << r.out;
}

// The register check of the GPU build, on reports of two kernels for two
// architectures: one line when every kernel fits, the table with the
// failing kernel marked when one spills or needs too many registers.
TEST(PtxasCheck, OneLineWhenEveryKernelFitsTheTableWhenOneDoesNot)
{
    const ScratchDir scratch("docs");
    const std::string build = scratch.path().string();
    const std::string objects = build + "/CMakeFiles/corvane_gpu.dir";
    ASSERT_EQ(mkdir((build + "/CMakeFiles").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(objects.c_str(), 0755), 0);
    write_text(build + "/gpu_architectures.txt", "sm_75\nsm_120\n");
    // ptxas's report of one kernel for one architecture.
    auto kernel = [](const std::string& name, const std::string& arch, int registers, int spills) {
        return "ptxas info    : Compiling entry function '" + name + "' for '" + arch + "'\n" +
               "ptxas info    : Function properties for " + name + "\n" +
               "    0 bytes stack frame, " + std::to_string(spills) + " bytes spill stores, " +
               std::to_string(spills) + " bytes spill loads\n" +
               "ptxas info    : Used " + std::to_string(registers) +
               " registers, used 0 barriers, 376 bytes cmem[0]\n";
    };
    const struct {
        const char* name;
        int registers, spills;  // of cuda_b for sm_120
        const char* marked;     // its table row; "" when it fits
    } cases[] = {
        {"fits", 64, 0, ""},
        {"65 registers", 65, 0, "cuda_b | sm_120 | 65 | 0 | 0 | 0 | 0 REGISTERS"},
        {"spills", 40, 8, "cuda_b | sm_120 | 40 | 8 | 8 | 0 | 0 SPILLS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(objects + "/k.cu.o.ptxas", kernel("cuda_a", "sm_75", 20, 0) +
                                                  kernel("cuda_b", "sm_75", 30, 0) +
                                                  kernel("cuda_a", "sm_120", 22, 0) +
                                                  kernel("cuda_b", "sm_120", c.registers, c.spills));
        const RunResult r = run({"/bin/bash", kSourceDir + "/scripts/check_ptxas.sh", build},
                                build, {}, false);
        if (*c.marked == 0) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(r.out, "check_ptxas: 4 kernel figures (sm_75 sm_120), no spill, every one "
                             "fits 1024 threads (figures in " +
                                 build + "/ptxas_figures.tsv)\n");
        } else {
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_EQ(r.out.rfind("kernel | arch | registers | spill stores | spill loads | stack "
                                  "| shared\n",
                                  0),
                      0u)
                << r.out;
            EXPECT_NE(r.out.find(std::string("\n") + c.marked + "\n"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("cuda_a | sm_75 | 20 | 0 | 0 | 0 | 0\n"), std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find("check_ptxas: a kernel spills or needs more than 64 registers"),
                      std::string::npos)
                << r.out;
        }
    }
}

// ---------------------------------------------------------------------------
// The README's table of defaults, against the program itself.

// A reader of one line that takes its expected parts in order; once a part
// is missing, ok is false and stays false.
struct LineReader {
    const std::string& line;
    size_t at = 0;
    bool ok = true;

    // The exact text.
    LineReader& text(const std::string& t)
    {
        ok = ok && line.compare(at, t.size(), t) == 0;
        if (ok) at += t.size();
        return *this;
    }
    // One or more blanks.
    LineReader& blanks()
    {
        const size_t end = line.find_first_not_of(' ', at);
        ok = ok && end != at && at < line.size();
        if (ok) at = end == std::string::npos ? line.size() : end;
        return *this;
    }
    // A name of letters, digits and underscores.
    LineReader& name(std::string& out)
    {
        size_t end = at;
        while (end < line.size() && (isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_'))
            ++end;
        ok = ok && end > at;
        if (ok) out = line.substr(at, end - at);
        at = end;
        return *this;
    }
    // A number: an optional minus sign, then digits and points.
    LineReader& number(double& out)
    {
        size_t end = at < line.size() && line[at] == '-' ? at + 1 : at;
        const size_t digits = end;
        while (end < line.size() && (isdigit(static_cast<unsigned char>(line[end])) || line[end] == '.'))
            ++end;
        ok = ok && end > digits;
        if (ok) out = std::stod(line.substr(at, end - at));
        at = end;
        return *this;
    }
    bool at_end() const { return ok && at == line.size(); }
    // The next character is not part of a name, or the line ends.
    bool at_word_end() const
    {
        return ok && (at == line.size() || !(isalnum(static_cast<unsigned char>(line[at])) || line[at] == '_'));
    }
};

// "--name value" pairs of the lines "<indent>--name<blanks>value..." of text,
// as numbers; with value_last the value ends its line, else a blank follows it.
std::map<std::string, double> numbers_by_option(const std::string& text, const std::string& indent,
                                                bool value_last)
{
    std::map<std::string, double> values;
    std::istringstream lines(text);
    std::string line, option;
    double value = 0.0;
    while (std::getline(lines, line)) {
        LineReader r{line};
        r.text(indent + "--").name(option).blanks().number(value);
        if (value_last ? r.at_end() : r.text(" ").ok) values[option] = value;
    }
    return values;
}

struct ReadmeRow {
    double help, in_force;
};

// Rows "| `--name` | help value | in-force value ... |" of the README.
std::map<std::string, ReadmeRow> readme_default_rows()
{
    std::map<std::string, ReadmeRow> rows;
    std::istringstream lines(read_all(kSourceDir + "/README.md"));
    std::string line, option;
    ReadmeRow row{};
    while (std::getline(lines, line)) {
        LineReader r{line};
        r.text("| `--").name(option).text("` | ").number(row.help).text(" | ").number(row.in_force);
        if (r.at_word_end()) rows[option] = row;
    }
    return rows;
}

TEST(Readme, NamesEveryDefaultThatTheHelpTextListsDifferently)
{
    const ScratchDir scratch("docs");
    const std::string dir = scratch.path().string();
    const RunResult help = run({CORVANE_CPU}, dir, {}, false);
    ASSERT_EQ(help.status, 0);
    // The micrograph does not exist: the run stops after its settings listing.
    const RunResult start = run({CORVANE_CPU, "absent.mrc"}, dir, {}, false);
    const size_t listing = start.out.find("All parameters to be used:");
    ASSERT_NE(listing, std::string::npos) << start.out;

    const std::map<std::string, double> listed =
        numbers_by_option(help.out, std::string(6, ' '), false);
    const std::map<std::string, double> in_force =
        numbers_by_option(start.out.substr(listing), std::string(7, ' '), true);
    const std::map<std::string, ReadmeRow> rows = readme_default_rows();
    ASSERT_FALSE(rows.empty()) << "the README has no table of defaults";

    for (const auto& [option, row] : rows) {
        SCOPED_TRACE("README row --" + option);
        ASSERT_EQ(listed.count(option), 1u);
        ASSERT_EQ(in_force.count(option), 1u);
        EXPECT_EQ(row.help, listed.at(option));
        EXPECT_EQ(row.in_force, in_force.at(option));
    }
    for (const auto& [option, value] : listed) {
        if (in_force.count(option) == 0 || in_force.at(option) == value) continue;
        EXPECT_EQ(rows.count(option), 1u)
            << "--" << option << ": the help text lists " << value << ", a run uses "
            << in_force.at(option) << ", and the README does not say so";
    }
}

// The README's code block (its lines without their indent) that holds word;
// empty when there is none.
std::string readme_block_with(const std::string& word)
{
    std::istringstream lines(read_all(kSourceDir + "/README.md"));
    std::string line, block;
    bool found = false;
    while (std::getline(lines, line)) {
        if (line.rfind("    ", 0) == 0) {
            block += line.substr(4) + "\n";
            found = found || line.find(word) != std::string::npos;
        } else if (found) {
            break;
        } else {
            block.clear();
        }
    }
    return found ? block : "";
}

// The README's commands that bring the picks into RELION, run as they stand
// (with this run's pixel size and box size) where relion_preprocess is
// installed: RELION cuts the particles that --extract_raw cuts.
TEST(Readme, TheRelionCommandsExtractWhatExtractRawExtracts)
{
    const ScratchDir scratch("docs");
    const std::string dir = scratch.path().string();
    if (run({"/bin/sh", "-c", "command -v relion_preprocess"}, dir, {}, false).status != 0)
        GTEST_SKIP() << "relion_preprocess is not on PATH: the README's RELION commands are run "
                        "only where RELION is installed";
    std::string block = readme_block_with("relion_preprocess");
    // The README's stand-ins for the settings, as this run's.
    const std::pair<std::string, std::string> stand_ins[] = {
        {"opticsGroup1 1 1.34 1.34 ", "opticsGroup1 1 2 2 "},
        {"--extract_size 396", "--extract_size 64"}};
    for (const auto& [from, to] : stand_ins) {
        const size_t at = block.find(from);
        ASSERT_NE(at, std::string::npos) << "the README's RELION commands lack " << from;
        block.replace(at, from.size(), to);
    }
    for (const char* m : {"a", "b"})
        program_runs::write_micrograph(scratch.path() / (std::string(m) + ".mrc"), 512, 512,
                                       {{100, 100}, {300, 200}, {200, 400}, {420, 380}}, 11);
    const RunResult picked = run({CORVANE_CPU, "--diameter", "100", "--apixM", "2", "--boxsize",
                                  "64", "--extract_raw", "a.mrc", "b.mrc"},
                                 dir, {}, false);
    ASSERT_EQ(picked.status, 0) << picked.out;
    ASSERT_FALSE(read_all(dir + "/a_pellimark.box").empty());
    const RunResult relion = run({"/bin/bash", "-e", "-c", block}, dir, {}, false);
    ASSERT_EQ(relion.status, 0) << block << relion.out;
    const RunResult same = run_python(
        {"-c",
         "import mrcfile, numpy as np\n"
         "for m in 'ab':\n"
         "    r = mrcfile.open('Particles/%s.mrcs' % m, permissive=True).data\n"
         "    o = mrcfile.open('%s_particles.mrcs' % m).data\n"
         "    print(m, r.shape, r.shape == o.shape and np.array_equal(r, o))\n"},
        dir);
    const std::string a_picks = read_all(dir + "/a_pellimark.box");
    const std::string shape =
        "(" + std::to_string(std::count(a_picks.begin(), a_picks.end(), '\n')) + ", 64, 64)";
    EXPECT_EQ(same.status, 0) << same.out;
    EXPECT_EQ(same.out.substr(0, same.out.find('\n') + 1), "a " + shape + " True\n") << same.out;
    EXPECT_NE(same.out.find("\nb ("), std::string::npos) << same.out;
    EXPECT_EQ(same.out.find("False"), std::string::npos) << same.out;
}

}  // namespace
