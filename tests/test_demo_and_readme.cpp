// What a new user meets first: the demo script's build (its progress, its
// errors, the cores it may use) and the README's account of the defaults
// the help text lists against the values a run uses.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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

// ---------------------------------------------------------------------------
// The demo's build, through a stand-in cmake that logs its arguments, prints
// a line of progress and a compiler error, and fails.

TEST(DemoScript, ABuildShowsItsProgressAndErrorsAndUsesTheAllowedCores)
{
    const ScratchDir scratch("docs");
    const std::string dir = scratch.path().string();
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
    EXPECT_EQ(read_all(log),
              "--build " + build + " --target corvane_cpu make_synthetic -j 1\n");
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

}  // namespace
