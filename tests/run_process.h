// Runs a program in a child process and captures what it prints, for tests
// of whole programs and scripts and for the benchmarks.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

struct RunResult {
    int status;       // exit status; -1 when the child did not exit normally
    std::string out;  // standard output (and standard error when merged)
    int signal = 0;          // the signal that ended the child, 0 when it exited
    double seconds = 0.0;    // wall time from the start to the end of the child
    double cpu_seconds = 0.0;  // user and system time of the child
    long max_rss_kb = 0;     // the child's peak resident memory (ru_maxrss), which
                             // also counts the process forked to start it
};

// In a build whose programs run under an emulator (CORVANE_EMULATED: qemu's
// user-mode emulator, see CMakeLists.txt), a library to preload is built for
// the emulated architecture: it goes to the emulated program alone
// (QEMU_SET_ENV), not to the emulator and the shells and tools that start it,
// which run natively and could not load it. Natively nothing changes.
inline void hand_preload_to_emulated_program()
{
#ifdef CORVANE_EMULATED
    const char* preload = getenv("LD_PRELOAD");
    if (preload == nullptr) return;
    const std::string setting = std::string("LD_PRELOAD=") + preload;
    setenv("QEMU_SET_ENV", setting.c_str(), 1);
    unsetenv("LD_PRELOAD");
#endif
}

// Runs argv (argv[0] the program's path) in directory cwd (empty: the
// current one). With merge_stderr the standard error is captured with the
// standard output. prepare, when given, runs in the child just before the
// program starts (environment, CPU affinity; a library it preloads
// reaches the program under an emulator too). while_running, when given, runs
// on a thread of its own with the child's id while the child runs (to stop,
// signal or continue it), and is waited for before the child is.
inline RunResult run_process(const std::vector<std::string>& args, const std::string& cwd,
                             bool merge_stderr, const std::function<void()>& prepare = {},
                             const std::function<void(pid_t)>& while_running = {})
{
    int fds[2];
    if (pipe(fds) != 0) return {-1, ""};
    std::fflush(nullptr);  // the child must not inherit unwritten output
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        if (merge_stderr) dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        if (prepare) prepare();
        hand_preload_to_emulated_program();
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::thread watcher;
    if (while_running) watcher = std::thread(while_running, pid);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (watcher.joinable()) watcher.join();
    int wstatus = 0;
    struct rusage usage = {};
    wait4(pid, &wstatus, 0, &usage);
    RunResult r{WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, out};
    r.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.cpu_seconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                    (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    r.max_rss_kb = usage.ru_maxrss;
    return r;
}

// Restricts the calling process (and the threads it starts) to the first n
// CPUs it may run on; false when that fails. For prepare: a run on n cores.
inline bool pin_to_first_cpus(int n)
{
    cpu_set_t allowed, first;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    CPU_ZERO(&first);
    for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < n; ++c)
        if (CPU_ISSET(c, &allowed)) {
            CPU_SET(c, &first);
            ++taken;
        }
    return sched_setaffinity(0, sizeof first, &first) == 0;
}

// A run on one core.
inline bool pin_to_first_cpu() { return pin_to_first_cpus(1); }

// Lets no process started from here on dump a core (SIGQUIT's default
// action, and a crash's): for prepare, or a death test's child.
inline void no_core_dumps()
{
    struct rlimit none;
    none.rlim_cur = none.rlim_max = 0;
    setrlimit(RLIMIT_CORE, &none);
}
