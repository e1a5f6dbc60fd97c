// What a new user meets first: the demo script's build (its progress, its
// errors, the cores it may use) and the README's account of the defaults
// the help text lists against the values a run uses.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "run_process.h"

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
        if (!one_cpu) return;
        cpu_set_t allowed, first;
        sched_getaffinity(0, sizeof allowed, &allowed);
        CPU_ZERO(&first);
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &allowed)) {
                CPU_SET(c, &first);
                break;
            }
        if (sched_setaffinity(0, sizeof first, &first) != 0) _exit(125);
    });
}

std::string make_temp_dir()
{
    char pattern[] = "/tmp/corvane_docs_XXXXXX";
    const char* dir = mkdtemp(pattern);
    return dir ? dir : "";
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// ---------------------------------------------------------------------------
// The demo's build, through a stand-in cmake that logs its arguments, prints
// a line of progress and a compiler error, and fails.

TEST(DemoScript, ABuildShowsItsProgressAndErrorsAndUsesTheAllowedCores)
{
    const std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string bin = dir + "/bin", build = dir + "/build", log = dir + "/cmake.log";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(build.c_str(), 0755), 0);
    write_text(build + "/CMakeCache.txt", "");  // configured: the demo goes straight to the build
    write_text(bin + "/cmake",
               "#!/bin/sh\n"
               "echo \"$*\" >> \"$CORVANE_CMAKE_LOG\"\n"
               "echo '[1/9] Building CXX object stand-in.o'\n"
               "echo 'stand-in.cu:7:1: error: the stand-in build fails'\n"
               "exit 1\n",
               0755);
    const RunResult r =
        run({"/bin/sh", kSourceDir + "/demo/run_demo.sh", build}, dir,
            {{"PATH", bin + ":" + getenv("PATH")}, {"CORVANE_CMAKE_LOG", log}}, true);

    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[1/9] Building CXX object stand-in.o"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("stand-in.cu:7:1: error: the stand-in build fails"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("demo: the build failed"), std::string::npos) << r.out;
    // One allowed CPU: one job, whatever the number of CPUs online.
    EXPECT_EQ(read_text(log),
              "--build " + build + " --target corvane_cpu make_synthetic -j 1\n");
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

// ---------------------------------------------------------------------------
// The README's table of defaults, against the program itself.

// "--name value" pairs of the lines of text that match pattern (the name in
// group 1, the value in group 2), as numbers.
std::map<std::string, double> numbers_by_option(const std::string& text, const std::regex& pattern)
{
    std::map<std::string, double> values;
    std::istringstream lines(text);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line))
        if (std::regex_search(line, m, pattern)) values[m[1]] = std::stod(m[2]);
    return values;
}

struct ReadmeRow {
    double help, in_force;
};

// Rows "| `--name` | help value | in-force value ... |" of the README.
std::map<std::string, ReadmeRow> readme_default_rows()
{
    const std::regex row(R"(^\| `--(\w+)` \| (-?[0-9.]+) \| (-?[0-9.]+)\b)");
    std::map<std::string, ReadmeRow> rows;
    std::istringstream lines(read_text(kSourceDir + "/README.md"));
    std::string line;
    std::smatch m;
    while (std::getline(lines, line))
        if (std::regex_search(line, m, row)) rows[m[1]] = {std::stod(m[2]), std::stod(m[3])};
    return rows;
}

TEST(Readme, NamesEveryDefaultThatTheHelpTextListsDifferently)
{
    const std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const RunResult help = run({CORVANE_CPU}, dir, {}, false);
    ASSERT_EQ(help.status, 0);
    // The micrograph does not exist: the run stops after its settings listing.
    const RunResult start = run({CORVANE_CPU, "absent.mrc"}, dir, {}, false);
    const size_t listing = start.out.find("All parameters to be used:");
    ASSERT_NE(listing, std::string::npos) << start.out;

    const std::map<std::string, double> listed =
        numbers_by_option(help.out, std::regex(R"(^      --(\w+) +(-?[0-9.]+) )"));
    const std::map<std::string, double> in_force = numbers_by_option(
        start.out.substr(listing), std::regex(R"(^       --(\w+) +(-?[0-9.]+)$)"));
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
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
