// Temporary names beside final names, their exclusive creation, their removal
// at exit, and renaming into place.
#include "files/temp_files.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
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
    std::string final_name;  // empty for a file registered with remove_at_exit
    bool created = false;    // this process created it: it is removed at exit
    dev_t dev = 0;           // the file as the file system knows it, once created
    ino_t ino = 0;
};

// Temporary files registered and not yet settled. Storage that is never
// destroyed, so it outlives every exit handler that reads it.
std::vector<Temp_File>& live_temp_files()
{
    static std::vector<Temp_File>* files = new std::vector<Temp_File>();
    return *files;
}

// The signals that end a run from outside (an interrupt at the terminal, a
// batch system's stop, a closed session) or through an output whose reader
// has gone (a pipe into `head`).
const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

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

// The entry of name in the list, or null. Called under the guard.
Temp_File* find_registered(const std::string& name)
{
    for (Temp_File& f : live_temp_files())
        if (f.temp == name) return &f;
    return nullptr;
}

// Drops name from the list. Called under the guard.
void drop_registered(const std::string& name)
{
    std::vector<Temp_File>& files = live_temp_files();
    for (size_t i = 0; i < files.size(); ++i) {
        if (files[i].temp == name) {
            files.erase(files.begin() + static_cast<long>(i));
            return;
        }
    }
}

void remove_live_temp_files()
{
    List_Guard guard;
    for (const Temp_File& f : live_temp_files())
        if (f.created) remove(f.temp.c_str());
    live_temp_files().clear();
}

// Removes the files (unlink only: async-signal-safe), then ends the process
// by the same signal with its default action, so the caller still sees how
// the run ended.
void remove_live_temp_files_on_signal(int sig)
{
    while (list_lock.test_and_set(std::memory_order_acquire)) {
    }
    for (const Temp_File& f : live_temp_files())
        if (f.created) unlink(f.temp.c_str());
    signal(sig, SIG_DFL);
    raise(sig);
}

void install_removal_handlers()
{
    static bool installed = false;
    if (installed) return;
    installed = true;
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

const char kPrefix[] = ".corvane-";
const size_t kHexDigits = 16;

const char* leaf_of(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The extension a temporary name of leaf keeps, so that readers which tell
// file kinds apart by their ending (box or STAR files) read the temporary
// file too.
std::string kept_extension(const char* leaf)
{
    const char* dot = strrchr(leaf, '.');
    const bool keep = dot != nullptr && dot != leaf && strlen(dot) <= 16;
    return keep ? dot : ".tmp";
}

// ".corvane-" and the hash of leaf: what every temporary name of leaf starts with.
std::string hashed_prefix(const char* leaf)
{
    char text[32];
    snprintf(text, sizeof text, "%s%016llx", kPrefix,
             static_cast<unsigned long long>(fnv1a64(leaf)));
    return text;
}

// 64 bits from the system's random source; the clock and a counter mixed when
// there is none, so names stay distinct.
uint64_t random_bits()
{
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, 0) == static_cast<ssize_t>(sizeof bits)) return bits;
    static std::atomic<uint64_t> counter{0};
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    bits = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 30) ^
           (static_cast<uint64_t>(getpid()) << 48) ^ (++counter * 0x9E3779B97F4A7C15ull);
    return bits;
}

bool all_hex(const std::string& s, size_t from, size_t count)
{
    if (s.size() < from + count) return false;
    for (size_t i = from; i < from + count; ++i)
        if (!isxdigit(static_cast<unsigned char>(s[i])) || isupper(static_cast<unsigned char>(s[i])))
            return false;
    return true;
}

}  // namespace

std::string temp_name_of(const char* final_name)
{
    const std::string shown = shown_output_name(final_name);
    const char* leaf = leaf_of(shown.c_str());
    char random_part[kHexDigits + 1];
    snprintf(random_part, sizeof random_part, "%016llx",
             static_cast<unsigned long long>(random_bits()));
    return std::string(final_name, static_cast<size_t>(leaf_of(final_name) - final_name)) +
           hashed_prefix(leaf) + random_part + kept_extension(leaf);
}

std::string lock_name_of(const char* final_name)
{
    const char* leaf = leaf_of(final_name);
    return std::string(final_name, static_cast<size_t>(leaf - final_name)) + hashed_prefix(leaf) +
           ".lock";
}

std::string temp_name_prefix(const char* final_leaf) { return hashed_prefix(final_leaf); }

bool is_temp_name_for(const std::string& leaf, const std::string& final_leaf)
{
    const std::string prefix = hashed_prefix(final_leaf.c_str());
    const std::string extension = kept_extension(final_leaf.c_str());
    if (leaf.compare(0, prefix.size(), prefix) != 0) return false;
    if (leaf == prefix + extension) return true;  // the fixed name of earlier versions
    return leaf.size() == prefix.size() + kHexDigits + extension.size() &&
           all_hex(leaf, prefix.size(), kHexDigits) &&
           leaf.compare(prefix.size() + kHexDigits, std::string::npos, extension) == 0;
}

void temp_file_register(const std::string& temp, const char* final_name)
{
    install_removal_handlers();
    List_Guard guard;
    live_temp_files().push_back(Temp_File{temp, final_name, false, 0, 0});
}

void remove_at_exit(const std::string& name)
{
    install_removal_handlers();
    List_Guard guard;
    live_temp_files().push_back(Temp_File{name, "", true, 0, 0});
}

FILE* open_output_file(const char* name, const char* mode)
{
    int fd = -1;
    {
        // The signals stay blocked from the creation until the file is on
        // the removal list.
        List_Guard guard;
        Temp_File* f = find_registered(name);
        if (f == nullptr || f->created) {
            // Not a temporary file of this run: as fopen opens it.
        } else {
            fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0) return nullptr;
            struct stat st;
            if (fstat(fd, &st) == 0) {
                f->dev = st.st_dev;
                f->ino = st.st_ino;
            }
            f->created = true;
        }
    }
    if (fd < 0) return fopen(name, mode);
    FILE* fp = fdopen(fd, mode);
    if (fp == nullptr) {
        const int cause = errno;
        close(fd);
        errno = cause;
    }
    return fp;
}

std::string shown_output_name(const char* name)
{
    std::string final_name;
    struct stat st;
    bool have_stat = false;
    {
        List_Guard guard;
        const Temp_File* f = find_registered(name);
        if (f != nullptr) final_name = f->final_name;
    }
    if (final_name.empty() && strstr(name, kPrefix) != nullptr && stat(name, &st) == 0)
        have_stat = true;
    if (have_stat) {
        List_Guard guard;
        for (const Temp_File& f : live_temp_files())
            if (f.created && !f.final_name.empty() && f.dev == st.st_dev && f.ino == st.st_ino) {
                final_name = f.final_name;
                break;
            }
    }
    return final_name.empty() ? name : shown_output_name(final_name.c_str());
}

void temp_file_settled(const std::string& temp)
{
    List_Guard guard;
    drop_registered(temp);
}

void temp_file_discard(const std::string& temp)
{
    // No ending signal between the removal and the list's change: the
    // handler must not remove a file that another run has since made under
    // the name.
    List_Guard guard;
    const Temp_File* f = find_registered(temp);
    if (f != nullptr && f->created) remove(temp.c_str());
    drop_registered(temp);
}

int remove_now(const std::string& name)
{
    // As for a discarded file: no ending signal between the removal and the
    // list's change.
    List_Guard guard;
    const int result = remove(name.c_str());
    drop_registered(name);
    return result;
}

void rename_temp_into_place(const std::string& temp, const char* final_name, const char* func)
{
    {
        // No ending signal between the rename and the list's change.
        List_Guard guard;
        if (rename(temp.c_str(), final_name) == 0) {
            drop_registered(temp);
            // A temporary file renamed onto another one of this run (the box
            // filter's output onto the set's box file) makes that one exist.
            Temp_File* f = find_registered(final_name);
            struct stat st;
            if (f != nullptr && !f->created && stat(final_name, &st) == 0) {
                f->created = true;
                f->dev = st.st_dev;
                f->ino = st.st_ino;
            }
            return;
        }
    }
    printf("Cannot rename %s to %s: %s.\n", temp.c_str(), final_name, strerror(errno));
    CV_FATAL(func, "rename file failed.");
}
