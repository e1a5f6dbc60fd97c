// bench_skip: what --do_unfinished costs over a folder of finished
// micrographs, as an on-the-fly loop that starts it again and again over a
// growing data set meets it. It picks one small synthetic micrograph once,
// then fills a folder with N micrographs (hard links to that one) each with a
// copy of the finished set that the run left (what a finished run leaves:
// the micrograph and its final box and STAR files, raw picks and rejected
// areas), and times one `corvane_cpu --do_unfinished` run over all of them,
// for each N in turn as the folder grows. It prints the run's time, the time
// of a run over the first micrograph alone in the same folder (start-up),
// and the time per skip: their difference over N - 1. The time per skip
// should not grow with N. It prints figures only and always exits 0.
//
//   bench_skip [--counts 1000,4000,16000] [--repeat 3] [--keep DIR]
//
// --repeat times every run that many times and prints the median; --keep
// builds the folder in DIR (kept) instead of a temporary folder. Run it under
// `taskset -c 0,1` to see a 2-core machine.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/run_process.h"
#include "../tools/synthetic_io.h"

namespace fs = std::filesystem;

namespace {

struct Options {
    std::vector<int> counts{1000, 4000, 16000};
    int repeat = 3;
    std::string keep;
};

const std::vector<std::string> kSettings = {"--diameter", "100", "--apixM", "2"};
const char* const kFinishedEndings[] = {"_pellimark.box", "_pellimark.star", "_nonunique.box",
                                        "_rejected.box"};

bool parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (word == "--counts") {
            o.counts.clear();
            std::stringstream ss(value);
            std::string item;
            while (std::getline(ss, item, ','))
                if (atoi(item.c_str()) > 0) o.counts.push_back(atoi(item.c_str()));
            std::sort(o.counts.begin(), o.counts.end());
        } else if (word == "--repeat") {
            o.repeat = std::max(1, atoi(value.c_str()));
        } else if (word == "--keep") {
            o.keep = value;
        } else {
            return false;
        }
    }
    return !o.counts.empty();
}

std::string name_of(int i)
{
    char text[32];
    snprintf(text, sizeof text, "m%06d", i);
    return text;
}

std::string read_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The median wall time of repeat runs of the program over names in dir;
// -1 when a run fails (its console is printed).
double time_run(const fs::path& dir, const std::vector<std::string>& names, int repeat)
{
    std::vector<std::string> argv = {CORVANE_CPU, "--do_unfinished"};
    argv.insert(argv.end(), kSettings.begin(), kSettings.end());
    for (const std::string& n : names) argv.push_back(n + ".mrc");
    std::vector<double> seconds;
    for (int r = 0; r < repeat; ++r) {
        const RunResult run = run_process(argv, dir.string(), true);
        if (run.status != 0 || run.out.find("Automatically skipped") == std::string::npos) {
            printf("the run over %zu micrographs failed (status %d):\n%s\n", names.size(),
                   run.status, run.out.substr(0, 2000).c_str());
            return -1.0;
        }
        seconds.push_back(run.seconds);
    }
    std::sort(seconds.begin(), seconds.end());
    return seconds[seconds.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse(argc, argv, o)) {
        printf("usage: bench_skip [--counts 1000,4000,16000] [--repeat 3] [--keep DIR]\n");
        return 0;
    }
    fs::path dir;
    if (!o.keep.empty()) {
        dir = o.keep;
        fs::create_directories(dir);
    } else {
        std::string pattern = (fs::temp_directory_path() / "corvane_bench_skip_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            printf("cannot make a temporary folder\n");
            return 0;
        }
        dir = pattern;
    }

    // One micrograph picked for real: its finished set is every other's.
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    const int side = 256;
    std::vector<float> image(static_cast<size_t>(side) * side);
    for (float& v : image) v = noise(rng);
    const fs::path model = dir / "model.mrc";
    synth::write_mrc(model.string(), image.data(), side, side, 1, 2.0f);
    std::vector<std::string> pick_argv = {CORVANE_CPU};
    pick_argv.insert(pick_argv.end(), kSettings.begin(), kSettings.end());
    pick_argv.push_back("model.mrc");
    const RunResult picked = run_process(pick_argv, dir.string(), true);
    if (picked.status != 0) {
        printf("picking the model micrograph failed:\n%s\n", picked.out.c_str());
        return 0;
    }
    std::vector<std::string> finished;
    for (const char* ending : kFinishedEndings) {
        finished.push_back(read_bytes(dir / (std::string("model") + ending)));
        fs::remove(dir / (std::string("model") + ending));
    }

    unsigned cpus = 0;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) cpus = CPU_COUNT(&allowed);
    printf("--do_unfinished over finished %d x %d micrographs, %u CPUs, median of %d runs\n", side,
           side, cpus, o.repeat);
    printf("%10s %14s %14s %16s\n", "N", "run (s)", "start-up (s)", "per skip (ms)");

    std::vector<std::string> names;
    for (int n : o.counts) {
        while (static_cast<int>(names.size()) < n) {
            const std::string name = name_of(static_cast<int>(names.size()) + 1);
            fs::create_hard_link(model, dir / (name + ".mrc"));
            for (size_t k = 0; k < finished.size(); ++k)
                std::ofstream(dir / (name + kFinishedEndings[k]), std::ios::binary) << finished[k];
            names.push_back(name);
        }
        const double start_up = time_run(dir, {names[0]}, o.repeat);
        const double run = time_run(dir, names, o.repeat);
        if (start_up < 0 || run < 0) break;
        const double per_skip = n > 1 ? (run - start_up) / (n - 1) : 0.0;
        printf("%10d %14.3f %14.3f %16.4f\n", n, run, start_up, per_skip * 1e3);
        fflush(stdout);
    }
    if (o.keep.empty()) fs::remove_all(dir);
    return 0;
}
