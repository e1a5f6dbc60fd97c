// Runs of the host program for tests of whole runs: in a directory, with
// standard output and error collected, optionally with a file-size limit (a
// disk that fills), killed at its n-th rename, stopped there while a test
// acts, or meeting a failing rename there, or watched for FIFOs it opens; the
// exit status or the signal, the wall time and the peak memory of the run
// come back.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "files/mrcfile.h"
#include "files/temp_files.h"
#include "run_process.h"
#include "test_support.h"

namespace program_runs {

namespace fs = std::filesystem;

// A 1024-byte header with the given sizes and mode, followed by data bytes
// (a sparse file: the bytes take no room on the disk).
inline void write_header_only(const fs::path& path, int32_t nx, int32_t ny, int32_t nz,
                              size_t data_bytes = 0, int32_t mode = MRC_MODE_FLOAT)
{
    MRC_HEAD head;
    mrc_init_head(&head);
    mrc_set_head_xyz_mode(&head, nx, ny, nz, mode);
    {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(&head), sizeof head);
    }
    fs::resize_file(path, sizeof head + data_bytes);
}

struct Limits {
    long long file_size = -1;  // RLIMIT_FSIZE in bytes (writes past it fail); -1: none
    int kill_at_rename = 0;    // SIGKILL just before this rename (1 = the first); 0: never
    int fail_at_rename = 0;    // this rename fails (EIO) and renames nothing; 0: none does
};

struct ProgramRun {
    int status = -1;  // exit status, -1 when killed by a signal
    int signal = 0;   // the signal that ended the run, 0 when it exited
    std::string console;
    double seconds = 0.0;      // wall time
    double cpu_seconds = 0.0;  // user and system time: the work done, whatever the load
    long max_rss_kb = 0;       // peak resident memory of the program
};

// Makes the program about to start (in its child process) load the rename
// hook, which acts at its n-th rename as variable says
// (CORVANE_TEST_KILL_AT_RENAME, CORVANE_TEST_STOP_AT_RENAME or
// CORVANE_TEST_FAIL_AT_RENAME).
inline void preload_rename_hook(const char* variable, int n)
{
    setenv("LD_PRELOAD", CORVANE_KILL_AT_RENAME_LIB, 1);
    setenv(variable, std::to_string(n).c_str(), 1);
    // The preloaded helper comes before the sanitizer runtime.
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
}

// What the tests read of a finished child process.
inline ProgramRun program_run_of(const RunResult& r)
{
    ProgramRun run;
    run.status = r.status;
    run.signal = r.signal;
    run.console = r.out;
    run.seconds = r.seconds;
    run.cpu_seconds = r.cpu_seconds;
    run.max_rss_kb = r.max_rss_kb;
    return run;
}

// Starts the program in dir and waits for it (this process is small when it
// forks: see Launcher).
inline ProgramRun run_directly(const std::string& dir, const std::vector<std::string>& args,
                               const Limits& limits)
{
    std::vector<std::string> argv = {CORVANE_CPU};
    argv.insert(argv.end(), args.begin(), args.end());
    return program_run_of(run_process(argv, dir, true, [&] {
        if (limits.file_size >= 0) {
            struct rlimit rl;
            rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(limits.file_size);
            setrlimit(RLIMIT_FSIZE, &rl);
            signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
        }
        if (limits.kill_at_rename > 0)
            preload_rename_hook("CORVANE_TEST_KILL_AT_RENAME", limits.kill_at_rename);
        if (limits.fail_at_rename > 0)
            preload_rename_hook("CORVANE_TEST_FAIL_AT_RENAME", limits.fail_at_rename);
    }));
}

// For prepare: the program about to start (in its child process) preloaded
// with the file-system probe, its behaviours chosen by the variables named,
// "NAME" or "NAME=value" (see tests/support/file_system_probe.c).
inline std::function<void()> probing(const std::vector<std::string>& variables)
{
    return [variables] {
        setenv("LD_PRELOAD", CORVANE_FILE_SYSTEM_PROBE_LIB, 1);
        setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
        for (const std::string& v : variables) {
            const size_t is = v.find('=');
            if (is == std::string::npos)
                setenv(v.c_str(), "1", 1);
            else
                setenv(v.substr(0, is).c_str(), v.substr(is + 1).c_str(), 1);
        }
    };
}

// Waits until the child pid stops or ends, without reaping it; true when it
// stopped. For while_running.
inline bool wait_until_stopped(pid_t pid)
{
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) == 0 &&
           info.si_code == CLD_STOPPED;
}

// Runs argv (argv[0] the program) in dir, preloaded with the probe and its
// variables, after prepare (a umask, a file-size limit). When while_stopped
// is given, each time the run stops (the probe's SIGSTOP) it runs with the
// run's id and the run goes on (SIGCONT) once it returns; *stopped tells
// whether it stopped.
inline ProgramRun run_probed(const std::vector<std::string>& argv, const fs::path& dir,
                             const std::vector<std::string>& probe,
                             const std::function<void()>& prepare = {},
                             const std::function<void(pid_t)>& while_stopped = {},
                             bool* stopped = nullptr)
{
    if (stopped != nullptr) *stopped = false;
    const std::function<void()> preload = probing(probe);
    std::function<void(pid_t)> watch;
    if (while_stopped)
        watch = [&](pid_t pid) {
            while (wait_until_stopped(pid)) {
                if (stopped != nullptr) *stopped = true;
                while_stopped(pid);
                kill(pid, SIGCONT);
            }
        };
    return program_run_of(run_process(
        argv, dir.string(), true,
        [&] {
            if (prepare) prepare();
            preload();
        },
        watch));
}

// Runs the program in dir, which stops (SIGSTOP) just before its n-th rename;
// while_stopped then runs with its process id, and the run goes on (SIGCONT)
// once it returns. prepare runs in the child before the program starts.
// *stopped tells whether the run came to its n-th rename.
inline ProgramRun run_stopped_at_rename(const fs::path& dir, const std::vector<std::string>& args,
                                        int n, const std::function<void(pid_t)>& while_stopped,
                                        bool* stopped, const std::function<void()>& prepare = {})
{
    std::vector<std::string> argv = {CORVANE_CPU};
    argv.insert(argv.end(), args.begin(), args.end());
    *stopped = false;
    return program_run_of(run_process(
        argv, dir.string(), true,
        [&] {
            if (prepare) prepare();
            preload_rename_hook("CORVANE_TEST_STOP_AT_RENAME", n);
        },
        [&](pid_t pid) {
            if (!wait_until_stopped(pid)) return;
            *stopped = true;
            while_stopped(pid);
            kill(pid, SIGCONT);
        }));
}

// The peak memory the kernel reports for a run (ru_maxrss) also counts the
// process that was forked to start it, that is a copy of the forking
// process. So runs are forked by a launcher process that is itself forked
// while the test program starts, small, and that takes requests over pipes.
class Launcher {
public:
    Launcher()
    {
        int to_launcher[2], from_launcher[2];
        if (pipe(to_launcher) != 0 || pipe(from_launcher) != 0) return;
        const pid_t pid = fork();
        if (pid == 0) {
            close(to_launcher[1]);
            close(from_launcher[0]);
            serve(to_launcher[0], from_launcher[1]);
            _exit(0);
        }
        close(to_launcher[0]);
        close(from_launcher[1]);
        requests_ = to_launcher[1];
        replies_ = from_launcher[0];
    }

    ProgramRun run(const std::string& dir, const std::vector<std::string>& args,
                   const Limits& limits)
    {
        if (requests_ < 0) return run_directly(dir, args, limits);
        std::vector<std::string> request = {dir, std::to_string(limits.file_size),
                                            std::to_string(limits.kill_at_rename),
                                            std::to_string(limits.fail_at_rename)};
        request.insert(request.end(), args.begin(), args.end());
        send(requests_, request);
        const std::vector<std::string> reply = receive(replies_);
        ProgramRun r;
        if (reply.size() != 6) return r;
        r.status = std::stoi(reply[0]);
        r.signal = std::stoi(reply[1]);
        r.max_rss_kb = std::stol(reply[2]);
        r.seconds = std::stod(reply[3]);
        r.cpu_seconds = std::stod(reply[4]);
        r.console = reply[5];
        return r;
    }

private:
    [[noreturn]] static void serve(int requests, int replies)
    {
        for (;;) {
            const std::vector<std::string> request = receive(requests);
            if (request.size() < 4) _exit(0);  // the test program has ended
            Limits limits;
            limits.file_size = std::stoll(request[1]);
            limits.kill_at_rename = std::stoi(request[2]);
            limits.fail_at_rename = std::stoi(request[3]);
            const ProgramRun r = run_directly(
                request[0], std::vector<std::string>(request.begin() + 4, request.end()), limits);
            send(replies, {std::to_string(r.status), std::to_string(r.signal),
                           std::to_string(r.max_rss_kb), std::to_string(r.seconds),
                           std::to_string(r.cpu_seconds), r.console});
        }
    }

    static void send(int fd, const std::vector<std::string>& words)
    {
        std::string blob = std::to_string(words.size()) + "\n";
        for (const std::string& w : words) blob += std::to_string(w.size()) + "\n" + w;
        for (size_t done = 0; done < blob.size();) {
            const ssize_t n = write(fd, blob.data() + done, blob.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    static bool read_exact(int fd, char* to, size_t size)
    {
        for (size_t done = 0; done < size;) {
            const ssize_t n = read(fd, to + done, size - done);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    static bool read_number(int fd, size_t& value)
    {
        std::string digits;
        char c;
        while (read_exact(fd, &c, 1)) {
            if (c == '\n') {
                value = std::stoull(digits.empty() ? "0" : digits);
                return true;
            }
            digits += c;
        }
        return false;
    }

    static std::vector<std::string> receive(int fd)
    {
        std::vector<std::string> words;
        size_t count = 0;
        if (!read_number(fd, count)) return words;
        for (size_t i = 0; i < count; ++i) {
            size_t size = 0;
            if (!read_number(fd, size)) return {};
            std::string w(size, '\0');
            if (size > 0 && !read_exact(fd, &w[0], size)) return {};
            words.push_back(w);
        }
        return words;
    }

    int requests_ = -1, replies_ = -1;
};

// Made while the test program starts (static initialisation), still small.
inline Launcher* const launcher = new Launcher();

// Runs the host program in dir with args (the program name is added).
inline ProgramRun run_program(const fs::path& dir, const std::vector<std::string>& args,
                              const Limits& limits = Limits())
{
    return launcher->run(dir.string(), args, limits);
}

// A run of the program beside FIFOs in its directory, and which of them it
// opened for reading: a run that opens a FIFO waits for a writer (or reads
// from one), which a run must never do with an input.
struct FifoRun {
    ProgramRun run;
    std::vector<std::string> fifos_opened;  // names, in the order they were found open
};

// Runs the program in dir. Whenever a FIFO of dir has a reader (the run has
// opened it), the FIFO is noted and given a writer that goes at once, so the
// run reads an empty file and goes on instead of hanging the test.
inline FifoRun run_watching_fifos(const fs::path& dir, const std::vector<std::string>& args)
{
    FifoRun result;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            for (const auto& e : fs::directory_iterator(dir)) {
                if (!e.is_fifo()) continue;
                // Succeeds only while the FIFO has a reader.
                const int fd = open(e.path().c_str(), O_WRONLY | O_NONBLOCK);
                if (fd < 0) continue;
                close(fd);
                result.fifos_opened.push_back(e.path().filename().string());
            }
        }
    });
    result.run = run_program(dir, args);
    done = true;
    watcher.join();
    return result;
}

// Noise with dark discs of radius 12 pixels at the given centres.
inline void write_micrograph(const fs::path& path, int nx, int ny,
                             const std::vector<std::pair<int, int>>& centres, unsigned seed = 7)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> img(static_cast<size_t>(nx) * ny);
    for (float& v : img) v = noise(rng);
    for (auto [cx, cy] : centres)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < 12 * 12)
                    img[static_cast<size_t>(y) * nx + x] -= 0.8f;
    mrcf_write_xyz_data(path.c_str(), img.data(), nx, ny, 1, 1.0f);
}

// Every file of dir by name, with its bytes; files larger than big_file
// bytes are stood for by their size alone.
inline std::map<std::string, std::string> dir_contents(const fs::path& dir,
                                                       uintmax_t big_file = 64 << 20)
{
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (!e.is_regular_file() && !e.is_symlink()) continue;
        const std::string name = e.path().filename().string();
        if (e.is_regular_file() && e.file_size() > big_file)
            files[name] = "<" + std::to_string(e.file_size()) + " bytes>";
        else
            files[name] = read_all(e.path().string());
    }
    return files;
}

// Names of the files whose contents differ between two directory listings.
inline std::string differences(const std::map<std::string, std::string>& got,
                        const std::map<std::string, std::string>& want)
{
    std::string text;
    for (const auto& [name, bytes] : want) {
        auto g = got.find(name);
        if (g == got.end())
            text += "missing " + name + "\n";
        else if (g->second != bytes)
            text += "differs " + name + " (" + std::to_string(g->second.size()) + " bytes, want " +
                    std::to_string(bytes.size()) + ")\n";
    }
    for (const auto& [name, bytes] : got)
        if (want.count(name) == 0) text += "extra " + name + "\n";
    return text;
}

// Names in dir that are temporary files of the program.
inline std::vector<std::string> temp_files_in(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(".corvane-", 0) == 0 || name.find(".part") != std::string::npos)
            names.push_back(name);
    }
    return names;
}

// The summary's counts of what a run did with its micrographs.
struct RunCounts {
    int picked = -1, skipped_done = -1, skipped_held = -1;
    long long final_picks = -1;
    bool operator==(const RunCounts& o) const
    {
        return picked == o.picked && skipped_done == o.skipped_done &&
               skipped_held == o.skipped_held && final_picks == o.final_picks;
    }
};

inline std::ostream& operator<<(std::ostream& os, const RunCounts& c)
{
    return os << "picked " << c.picked << " (" << c.final_picks << " final picks), "
              << c.skipped_done << " skipped as done, " << c.skipped_held << " held";
}

// The counts of a run's console, read from its summary line, which must be
// the line right before the closing "All <n> files finished successfully:";
// all -1 when there is no such pair of lines.
inline RunCounts counts_of(const std::string& console)
{
    RunCounts c;
    const std::string head = "Micrographs picked by this run: ";
    const size_t at = console.rfind("\n" + head);
    const size_t end = at == std::string::npos ? at : console.find('\n', at + 1);
    if (end == std::string::npos || console.compare(end + 1, 4, "All ") != 0) return c;
    RunCounts got;
    char tail[8] = {0};
    if (std::sscanf(console.c_str() + at + 1,
                    "Micrographs picked by this run: %d (final picks written: %lld); skipped as "
                    "already processed: %d; skipped as held by another run, not done: %d%7[.\n]",
                    &got.picked, &got.final_picks, &got.skipped_done, &got.skipped_held,
                    tail) == 5 &&
        std::string(tail) == ".\n")
        c = got;
    return c;
}

// Lines of a final box file.
inline long long picks_in(const fs::path& box_file)
{
    const std::string text = read_all(box_file.string());
    return static_cast<long long>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace program_runs
