// bench_pick: runs the host program on deterministic synthetic micrographs
// and prints what a run costs: time per stage, time per angle of the
// rotational search beside one FFTW real-to-complex plus complex-to-real
// transform of the search's frame with the same thread count (their ratio is
// the search's overhead), micrographs per minute, peak memory, and the
// micrograph's time over its naive transform bound: templates x angles x one
// transform pair of the search's frame, timed in the same run with
// FFTW_MEASURE plans (one thread; on several cores as many independent
// one-thread pairs side by side as the run has cores). Every setting runs
// with the template spectra cache at its default budget and off. After the
// runs it prints, per cache setting, the median time per micrograph of each
// core count with its range over the repeats, and how many times faster than
// one core each count is, beside the same figure for the independent MEASURE
// pairs (what the transforms alone gain from the cores on this machine).
// It prints figures only and always exits 0.
//
//   bench_pick [--sizes 4096x4096,3838x3710] [--templates 0,8] [--cores all,one]
//              [--cache on,off] [--copies 3] [--repeat 1] [--keep DIR]
//
// --templates 0 runs the program's generated template; k > 0 an asymmetric
// k-template stack. --cores takes one, two, all or a number of cores: the run
// is pinned to that many of the CPUs this process may use (the first ones).
// --copies is the number of micrographs per run (the same file under several
// names); the per-micrograph figures are means over the micrographs after the
// first, so they exclude start-up and the first micrograph's once-per-run
// work. --repeat runs every setting that many times, in rounds that take the
// settings in turn, so that a busy spell of a shared machine spreads over
// them rather than spoiling one.
#include <fftw3.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../tests/run_process.h"
#include "picker/pellimark50_search.h"
#include "picker/pellimark50_spectra.h"
#include "../tools/synthetic.h"
#include "../tools/synthetic_io.h"

namespace fs = std::filesystem;

namespace {

struct Size {
    int nx, ny;
};

struct Options {
    std::vector<Size> sizes{{4096, 4096}, {3838, 3710}};
    std::vector<int> templates{0, 8};
    std::vector<std::string> cores{"all", "one"};
    std::vector<std::string> cache{"on", "off"};
    int copies = 3;
    int repeat = 1;
    std::string keep;
};

std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, sep))
        if (!item.empty()) out.push_back(item);
    return out;
}

Options parse_options(int argc, char** argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        if (a == "--sizes") {
            o.sizes.clear();
            for (const std::string& s : split(v, ',')) {
                Size z{0, 0};
                if (std::sscanf(s.c_str(), "%dx%d", &z.nx, &z.ny) == 2 && z.nx > 0 && z.ny > 0 &&
                    z.nx % 2 == 0 && z.ny % 2 == 0)
                    o.sizes.push_back(z);
            }
        } else if (a == "--templates") {
            o.templates.clear();
            for (const std::string& s : split(v, ',')) o.templates.push_back(std::atoi(s.c_str()));
        } else if (a == "--cores") {
            o.cores = split(v, ',');
        } else if (a == "--cache") {
            o.cache = split(v, ',');
        } else if (a == "--copies") {
            o.copies = std::max(1, std::atoi(v.c_str()));
        } else if (a == "--repeat") {
            o.repeat = std::max(1, std::atoi(v.c_str()));
        } else if (a == "--keep") {
            o.keep = v;
        } else {
            std::printf("unknown option %s (ignored)\n", a.c_str());
        }
    }
    return o;
}

int cpus_available()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

struct ChildRun {
    bool ok = false;
    int status = -1;
    double wall_s = 0.0;
    long maxrss_kb = 0;
};

// The cores a --cores word names: one, two, all or a number (at most the
// CPUs available); 0 for anything else.
int cores_of(const std::string& mode)
{
    const int available = cpus_available();
    if (mode == "one") return 1;
    if (mode == "two") return std::min(2, available);
    if (mode == "all") return available;
    const int n = std::atoi(mode.c_str());
    return n > 0 ? std::min(n, available) : 0;
}

// Runs the program in dir with its console in console_path, pinned (and so
// its worker pool and FFT threads) to the first `cores` CPUs it may use;
// cache_off runs it with the template spectra cache off.
ChildRun run_program(const std::string& program, const fs::path& dir, const std::vector<std::string>& args,
                     const fs::path& console_path, int cores, bool cache_off)
{
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult run = run_process(argv, dir.string(), true, [&] {
        if (cache_off)
            setenv(kSpectraCacheVariable, "0", 1);
        else
            unsetenv(kSpectraCacheVariable);
        if (cores < cpus_available()) pin_to_first_cpus(cores);
    });
    std::ofstream(console_path, std::ios::binary) << run.out;
    ChildRun r;
    r.status = run.status;
    r.wall_s = run.seconds;
    r.maxrss_kb = run.max_rss_kb;
    r.ok = r.status == 0;
    return r;
}

struct Console {
    std::map<std::string, std::vector<double>> stages;  // stage name -> times in order
    int template_lines = 0;
    int dot_lines = 0;
    long dots = 0;
};

// Reads the stage-time lines ">>>>>>TIME<<<<<<  NAME: SECONDSs", the
// template lines and the lines of dots (one dot per angle).
Console parse_console(const fs::path& p)
{
    Console c;
    std::ifstream in(p);
    std::string line;
    const std::string tag = ">>>>>>TIME<<<<<<";
    while (std::getline(in, line)) {
        if (line.compare(0, tag.size(), tag) == 0) {
            size_t colon = line.rfind(": ");
            if (colon == std::string::npos) continue;
            std::string name = line.substr(tag.size(), colon - tag.size());
            name.erase(0, name.find_first_not_of(' '));
            c.stages[name].push_back(std::atof(line.c_str() + colon + 2));
        } else if (line.compare(0, 9, "Template ") == 0) {
            ++c.template_lines;
        } else if (!line.empty() && line.find_first_not_of('.') == std::string::npos) {
            ++c.dot_lines;
            c.dots += static_cast<long>(line.size());
        }
    }
    return c;
}

double mean(const std::vector<double>& v)
{
    if (v.empty()) return 0.0;
    double s = 0.0;
    for (double x : v) s += x;
    return s / v.size();
}

// Mean over the micrographs after the first (the only one when there is one).
double mean_after_first(const std::vector<double>& v)
{
    if (v.size() < 2) return mean(v);
    return mean(std::vector<double>(v.begin() + 1, v.end()));
}

// Mean time of one real-to-complex plus one complex-to-real transform of
// rows x cols with the given thread count, planned as the host layer plans.
double fft_pair_seconds(int rows, int cols, int threads)
{
    static bool threads_ready = false;
    if (!threads_ready) {
        fftwf_init_threads();
        threads_ready = true;
    }
    fftwf_plan_with_nthreads(threads);
    size_t nreal = static_cast<size_t>(rows) * cols;
    size_t nhalf = static_cast<size_t>(rows) * (cols / 2 + 1);
    float* in = fftwf_alloc_real(nreal);
    float* out = fftwf_alloc_real(nreal);
    fftwf_complex* spec = fftwf_alloc_complex(nhalf);
    fftwf_plan fwd = fftwf_plan_dft_r2c_2d(rows, cols, in, spec, FFTW_ESTIMATE);
    fftwf_plan inv = fftwf_plan_dft_c2r_2d(rows, cols, spec, out, FFTW_ESTIMATE);
    synth::Rng rng(7);
    for (size_t i = 0; i < nreal; ++i) in[i] = static_cast<float>(rng.gaussian());
    // The forward transform keeps its input, so every pair starts afresh.
    for (int i = 0; i < 3; ++i) {
        fftwf_execute(fwd);
        fftwf_execute(inv);
    }
    int reps = 0;
    auto t0 = std::chrono::steady_clock::now();
    double elapsed = 0.0;
    while (reps < 10 || elapsed < 1.0) {
        fftwf_execute(fwd);
        fftwf_execute(inv);
        ++reps;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    fftwf_destroy_plan(fwd);
    fftwf_destroy_plan(inv);
    fftwf_free(in);
    fftwf_free(out);
    fftwf_free(spec);
    return elapsed / reps;
}

// Seconds per transform pair (one real-to-complex plus one complex-to-real
// transform of rows x cols) when `threads` independent pairs run side by
// side, each on its own arrays with one-thread FFTW_MEASURE plans: the
// throughput of the transforms a rotational search needs at the least.
double measured_pair_seconds(int rows, int cols, int threads)
{
    fftwf_plan_with_nthreads(1);
    size_t nreal = static_cast<size_t>(rows) * cols;
    size_t nhalf = static_cast<size_t>(rows) * (cols / 2 + 1);
    struct Arrays {
        float* in;
        float* out;
        fftwf_complex* spec;
    };
    std::vector<Arrays> arrays(static_cast<size_t>(threads));
    for (Arrays& a : arrays) {
        a.in = fftwf_alloc_real(nreal);
        a.out = fftwf_alloc_real(nreal);
        a.spec = fftwf_alloc_complex(nhalf);
    }
    // Planning with MEASURE overwrites the arrays; they are filled afterwards.
    fftwf_plan fwd = fftwf_plan_dft_r2c_2d(rows, cols, arrays[0].in, arrays[0].spec, FFTW_MEASURE);
    fftwf_plan inv = fftwf_plan_dft_c2r_2d(rows, cols, arrays[0].spec, arrays[0].out, FFTW_MEASURE);
    synth::Rng rng(7);
    for (Arrays& a : arrays)
        for (size_t i = 0; i < nreal; ++i) a.in[i] = static_cast<float>(rng.gaussian());

    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<long> pairs(static_cast<size_t>(threads), 0);
    auto worker = [&](int k) {
        Arrays& a = arrays[static_cast<size_t>(k)];
        for (int i = 0; i < 3; ++i) {  // warm caches and pages
            fftwf_execute_dft_r2c(fwd, a.in, a.spec);
            fftwf_execute_dft_c2r(inv, a.spec, a.out);
        }
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        long n = 0;
        while (!stop.load()) {
            fftwf_execute_dft_r2c(fwd, a.in, a.spec);
            fftwf_execute_dft_c2r(inv, a.spec, a.out);
            ++n;
        }
        pairs[static_cast<size_t>(k)] = n;
    };
    std::vector<std::thread> pool;
    for (int k = 0; k < threads; ++k) pool.emplace_back(worker, k);
    while (ready.load() != threads) std::this_thread::yield();
    auto t0 = std::chrono::steady_clock::now();
    go.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop.store(true);
    for (std::thread& t : pool) t.join();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long total = 0;
    for (long n : pairs) total += n;
    fftwf_destroy_plan(fwd);
    fftwf_destroy_plan(inv);
    for (Arrays& a : arrays) {
        fftwf_free(a.in);
        fftwf_free(a.out);
        fftwf_free(a.spec);
    }
    return total > 0 ? elapsed / static_cast<double>(total) : 0.0;
}

// Both transform timings of one frame size and thread count, measured once
// per process and shared by every setting that needs them.
struct PairTimes {
    double estimate_s;  // one threaded pair, ESTIMATE plans
    double measure_s;   // per pair of `threads` independent one-thread MEASURE pairs
};

PairTimes pair_times(int rows, int cols, int threads)
{
    static std::map<std::tuple<int, int, int>, PairTimes> known;
    auto key = std::make_tuple(rows, cols, threads);
    auto it = known.find(key);
    if (it != known.end()) return it->second;
    PairTimes t{fft_pair_seconds(rows, cols, threads), measured_pair_seconds(rows, cols, threads)};
    known[key] = t;
    return t;
}

double median(std::vector<double> v)
{
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t h = v.size() / 2;
    return v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

// Per cache setting: each core count's median per_mic_s with its range over
// the repeats, its speed-up over one core (medians), and the speed-up of the
// independent MEASURE pairs of the search's frame on as many cores.
void print_scaling(const std::map<std::string, std::map<int, std::vector<double>>>& runs,
                   const Search_Layout& frame, int repeat)
{
    std::printf("scaling (medians of %d run(s); speed-up = one core's per_mic_s over this one's; "
                "pairs = the same for the independent MEASURE pairs):\n",
                repeat);
    for (const auto& [cache_mode, by_cores] : runs) {
        auto one = by_cores.find(1);
        const double one_median = one != by_cores.end() ? median(one->second) : 0.0;
        for (const auto& [threads, v] : by_cores) {
            const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
            std::printf("  cache %-3s %2d core(s): per_mic_s %.3f (%.3f-%.3f)", cache_mode.c_str(),
                        threads, median(v), *lo, *hi);
            const double m = median(v);
            if (threads > 1 && one_median > 0 && m > 0) {
                const double pair_one = pair_times(frame.fny, frame.fnx, 1).measure_s;
                const double pair_n = pair_times(frame.fny, frame.fnx, threads).measure_s;
                std::printf(", speed-up %.2f x (pairs %.2f x)", one_median / m,
                            pair_n > 0 ? pair_one / pair_n : 0.0);
            }
            std::printf("\n");
        }
    }
}

// The shrink factor of the default speed level.
const int kDefaultShrink = 4;

void bench_one(const std::string& program, const fs::path& root, Size size, int n_templates,
               const std::vector<std::string>& cores, const std::vector<std::string>& cache,
               int copies, int repeat)
{
    fs::path dir = root / (std::to_string(size.nx) + "x" + std::to_string(size.ny) + "_t" +
                           std::to_string(n_templates));
    fs::create_directories(dir);
    synth::Config cfg;
    cfg.nx = size.nx;
    cfg.ny = size.ny;
    cfg.seed = 4242;
    cfg.n_shapes = n_templates;
    cfg.contamination = true;
    synth::Micrograph m = synth::make_micrograph(cfg);
    std::vector<std::string> args;
    synth::write_mrc((dir / "mic_1.mrc").string(), m.pixels.data(), m.nx, m.ny, 1, cfg.apix);
    if (n_templates > 0) {
        int side = 0, count = 0;
        std::vector<float> t = synth::make_templates(cfg, side, count);
        synth::write_mrc((dir / "templates.mrcs").string(), t.data(), side, side, count, cfg.apix);
        args = {"--T", "templates.mrcs"};
    }
    for (int k = 1; k <= copies; ++k) {
        std::string name = "mic_" + std::to_string(k) + ".mrc";
        if (k > 1) {
            std::error_code ec;
            fs::remove(dir / name, ec);
            fs::create_symlink("mic_1.mrc", dir / name, ec);
        }
        args.push_back(name);
    }
    int nxs = size.nx / kDefaultShrink, nys = size.ny / kDefaultShrink;
    // The search transforms the shrunk micrograph, or a larger frame where a
    // side transforms slowly (the program's own rule, with the synthetic
    // template's shrunk side).
    const int shrunk_template = synth::template_side(cfg) / kDefaultShrink;
    const Search_Layout frame = search_layout(nxs, nys, shrunk_template, shrunk_template);
    std::printf("\n== %d x %d micrograph (shrunk %d x %d, search frame %d x %d), %s, %zu "
                "particles, %d micrographs per run\n",
                size.nx, size.ny, nxs, nys, frame.fnx, frame.fny,
                n_templates > 0 ? (std::to_string(n_templates) + "-template stack").c_str()
                                : "generated template",
                m.particles.size(), copies);
    std::printf("%-6s %5s %7s %7s %7s %8s %9s %7s %8s %7s %6s %8s %7s %8s %7s %7s\n", "cores",
                "cache", "prep_s", "read_s", "norm_s", "pick_s", "per_mic_s", "mic/min",
                "angle_ms", "fft_ms", "ratio", "bound_s", "x_bound", "ns/px", "peak_MB",
                "wall_s");
    const double full_pixels = static_cast<double>(size.nx) * size.ny;
    // per_mic_s of every successful run, by cache setting and core count.
    std::map<std::string, std::map<int, std::vector<double>>> per_mic_runs;
    for (int round = 1; round <= repeat; ++round) {
        for (const std::string& mode : cores) {
            const int threads = cores_of(mode);
            if (threads == 0) {
                if (round == 1) std::printf("%-6s (not a core count; skipped)\n", mode.c_str());
                continue;
            }
            for (const std::string& cache_mode : cache) {
                bool cache_off = cache_mode == "off";
                fs::path console = dir / ("console_" + mode + "_cache_" + cache_mode + "_" +
                                          std::to_string(round) + ".txt");
                ChildRun r = run_program(program, dir, args, console, threads, cache_off);
                Console c = parse_console(console);
                double prep = mean(c.stages["PREPARATION"]);
                double read = mean_after_first(c.stages["READING"]);
                double norm = mean_after_first(c.stages["NORMALIZATION"]);
                double pick = mean_after_first(c.stages["PICKING"]);
                double per_mic = read + norm + pick;
                int angles_per_template =
                    c.dot_lines ? static_cast<int>(c.dots / c.dot_lines) : 0;
                int templates_per_mic = copies ? c.template_lines / copies : 0;
                double searches = static_cast<double>(angles_per_template) * templates_per_mic;
                double angle_s = searches > 0 ? pick / searches : 0.0;
                PairTimes pt = pair_times(frame.fny, frame.fnx, threads);
                double bound = searches * pt.measure_s;
                std::printf(
                    "%-6s %5s %7.3f %7.3f %7.3f %8.3f %9.3f %7.2f %8.3f %7.3f %6.2f %8.3f %7.2f "
                    "%8.1f %7.1f %7.2f%s\n",
                    (mode + "(" + std::to_string(threads) + ")").c_str(), cache_mode.c_str(), prep,
                    read, norm, pick, per_mic, per_mic > 0 ? 60.0 / per_mic : 0.0, angle_s * 1e3,
                    pt.estimate_s * 1e3,
                    pt.estimate_s > 0 && angle_s > 0 ? angle_s / pt.estimate_s : 0.0, bound,
                    bound > 0 ? per_mic / bound : 0.0, per_mic * 1e9 / full_pixels,
                    r.maxrss_kb / 1024.0, r.wall_s,
                    r.ok ? "" : "   (run failed, see console file)");
                if (!r.ok) {
                    std::printf("       status %d, console: %s\n", r.status, console.c_str());
                } else {
                    std::printf("       %d angles per template, %d template(s), TOTAL %.3f s, "
                                "MEASURE pair %.3f ms\n",
                                angles_per_template, templates_per_mic,
                                mean(c.stages["TOTAL"]), pt.measure_s * 1e3);
                    per_mic_runs[cache_mode][threads].push_back(per_mic);
                }
                std::fflush(stdout);
            }
        }
    }
    print_scaling(per_mic_runs, frame, repeat);
}

}  // namespace

int main(int argc, char** argv)
{
#ifndef CORVANE_CPU
    std::printf("bench_pick: the host program is not part of this build; nothing to measure.\n");
    return 0;
#else
    Options o = parse_options(argc, argv);
    std::string program = fs::absolute(CORVANE_CPU).string();
    if (!fs::exists(program)) {
        std::printf("bench_pick: %s not found; build corvane_cpu first.\n", program.c_str());
        return 0;
    }
    fs::path root;
    if (!o.keep.empty()) {
        root = fs::absolute(o.keep);
        fs::create_directories(root);
    } else {
        std::string pattern = (fs::temp_directory_path() / "corvane_bench_XXXXXX").string();
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) {
            std::printf("bench_pick: cannot create a scratch directory.\n");
            return 0;
        }
        root = buf.data();
    }
    std::printf("bench_pick: %s, %d CPUs available, scratch %s\n", program.c_str(), cpus_available(),
                root.c_str());
    std::printf(
        "columns: mean stage times per micrograph after the first of a run; per_mic_s = READING +\n"
        "         NORMALIZATION + PICKING; cache = template spectra cache at its default budget (on)\n"
        "         or off (%s=0); angle_ms = PICKING / (templates x angles);\n"
        "         fft_ms = one threaded FFTW r2c + c2r of the search frame, ESTIMATE plans, the run's\n"
        "         thread count; ratio = angle_ms / fft_ms; bound_s = the naive bound, templates x\n"
        "         angles x one MEASURE pair of the search frame (several cores: as many independent\n"
        "         one-thread pairs side by side); x_bound = per_mic_s / bound_s; ns/px = per_mic_s\n"
        "         per pixel of the full-size micrograph; peak_MB = the program's maximum resident set.\n",
        kSpectraCacheVariable);
    for (Size s : o.sizes)
        for (int t : o.templates) bench_one(program, root, s, t, o.cores, o.cache, o.copies, o.repeat);
    if (o.keep.empty()) {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    return 0;
#endif
}
