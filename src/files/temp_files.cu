// Temporary names beside final names, their removal at exit, and renaming
// into place.
#include "files/temp_files.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/report.h"

namespace {

struct Temp_File {
    std::string temp;
    std::string final_name;
};

// Temporary files created and not yet settled. Storage that is never
// destroyed, so it outlives every exit handler that reads it.
std::vector<Temp_File>& live_temp_files()
{
    static std::vector<Temp_File>* files = new std::vector<Temp_File>();
    return *files;
}

// The signals that end a run from outside (an interrupt at the terminal, a
// batch system's stop, a closed session).
const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Guards the list against the signal handler, which may run on any thread.
// A thread changing the list blocks the ending signals first, so the handler
// never waits for a lock its own thread holds.
std::atomic_flag list_lock = ATOMIC_FLAG_INIT;

class List_Guard {
public:
    List_Guard()
    {
        sigset_t ending;
        sigemptyset(&ending);
        for (int sig : kEndingSignals) sigaddset(&ending, sig);
        pthread_sigmask(SIG_BLOCK, &ending, &previous_);
        while (list_lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~List_Guard()
    {
        list_lock.clear(std::memory_order_release);
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    List_Guard(const List_Guard&) = delete;
    List_Guard& operator=(const List_Guard&) = delete;

private:
    sigset_t previous_;
};

void remove_live_temp_files()
{
    List_Guard guard;
    for (const Temp_File& f : live_temp_files()) remove(f.temp.c_str());
    live_temp_files().clear();
}

// Removes the temporary files (unlink only: async-signal-safe), then ends the
// process by the same signal with its default action, so the caller still
// sees how the run ended.
void remove_live_temp_files_on_signal(int sig)
{
    while (list_lock.test_and_set(std::memory_order_acquire)) {
    }
    for (const Temp_File& f : live_temp_files()) unlink(f.temp.c_str());
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_removal_handlers()
{
    atexit(remove_live_temp_files);
    cvreport::at_immediate_exit = remove_live_temp_files;
    for (int sig : kEndingSignals) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction act {};
        act.sa_handler = remove_live_temp_files_on_signal;
        sigfillset(&act.sa_mask);
        sigaction(sig, &act, nullptr);
    }
}

uint64_t fnv1a64(const char* text)
{
    uint64_t hash = 14695981039346656037ull;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        hash ^= *p;
        hash *= 1099511628211ull;
    }
    return hash;
}

}  // namespace

std::string temp_name_of(const char* final_name)
{
    const char* slash = strrchr(final_name, '/');
    const char* leaf = slash ? slash + 1 : final_name;
    // The final name's extension stays, so that readers which tell file kinds
    // apart by their ending (box or STAR files) read the temporary file too.
    const char* dot = strrchr(leaf, '.');
    const bool keep_extension = dot != nullptr && dot != leaf && strlen(dot) <= 16;
    char tail[64];
    snprintf(tail, sizeof tail, ".corvane-%016llx%s",
             static_cast<unsigned long long>(fnv1a64(leaf)), keep_extension ? dot : ".tmp");
    return std::string(final_name, static_cast<size_t>(leaf - final_name)) + tail;
}

void temp_file_created(const std::string& temp, const char* final_name)
{
    static bool handlers_installed = false;
    if (!handlers_installed) {
        install_removal_handlers();
        handlers_installed = true;
    }
    List_Guard guard;
    live_temp_files().push_back(Temp_File{temp, final_name});
}

std::string shown_output_name(const char* name)
{
    std::string final_name;
    {
        List_Guard guard;
        for (const Temp_File& f : live_temp_files())
            if (f.temp == name) {
                final_name = f.final_name;
                break;
            }
    }
    return final_name.empty() ? name : shown_output_name(final_name.c_str());
}

void temp_file_settled(const std::string& temp)
{
    List_Guard guard;
    std::vector<Temp_File>& files = live_temp_files();
    for (size_t i = 0; i < files.size(); ++i) {
        if (files[i].temp == temp) {
            files.erase(files.begin() + static_cast<long>(i));
            return;
        }
    }
}

void temp_file_discard(const std::string& temp)
{
    remove(temp.c_str());
    temp_file_settled(temp);
}

void rename_temp_into_place(const std::string& temp, const char* final_name, const char* func)
{
    if (rename(temp.c_str(), final_name) == 0) {
        temp_file_settled(temp);
        return;
    }
    printf("Cannot rename %s to %s: %s.\n", temp.c_str(), final_name, strerror(errno));
    CV_FATAL(func, "rename file failed.");
}
