// Scratch files of the fuzz harnesses and refusable runs; in libFuzzer
// builds also the release of what a refused input left behind.
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/report.h"

namespace fuzz {

namespace {

std::string scratch_dir_made;
pid_t scratch_dir_owner = 0;

// At exit of the process that made it, not of the children that use it.
void remove_scratch_dir()
{
    if (getpid() != scratch_dir_owner) return;
    std::error_code ec;
    std::filesystem::remove_all(scratch_dir_made, ec);
}

}  // namespace

const std::string& scratch_dir()
{
    static const std::string dir = [] {
        char templ[] = "/tmp/corvane_fuzz_XXXXXX";
        if (mkdtemp(templ) == nullptr) {
            perror("cannot make the fuzz scratch directory");
            abort();
        }
        scratch_dir_made = templ;
        scratch_dir_owner = getpid();
        atexit(remove_scratch_dir);
        return scratch_dir_made;
    }();
    return dir;
}

std::string scratch_path(const std::string& leaf) { return scratch_dir() + "/" + leaf; }

std::string input_file(const uint8_t* data, size_t size, const std::string& leaf)
{
    const std::string path = scratch_path(leaf);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path;
}

}  // namespace fuzz

#ifndef CORVANE_LIBFUZZER

void fuzz::run_refusable(const std::function<void()>& body) { body(); }

#else  // libFuzzer: every input in this one process.

#include <unordered_set>

// The project's code is linked with --wrap for these calls, so that what an
// input allocates and opens is known and can be released when the input is
// refused half-way (the program itself would just have exited).
extern "C" {
void* __real_malloc(size_t n);
void* __real_calloc(size_t n, size_t m);
void* __real_realloc(void* p, size_t n);
void __real_free(void* p);
FILE* __real_fopen(const char* name, const char* mode);
FILE* __real_fdopen(int fd, const char* mode);
int __real_fclose(FILE* fp);
}

namespace {

struct Exit {
    int status;
};

bool tracking = false;
std::unordered_set<void*>& live_blocks()
{
    static auto* blocks = new std::unordered_set<void*>();
    return *blocks;
}
std::unordered_set<FILE*>& open_files()
{
    static auto* files = new std::unordered_set<FILE*>();
    return *files;
}

void note_block(void* p)
{
    if (tracking && p != nullptr) live_blocks().insert(p);
}

[[noreturn]] void throw_exit(int status) { throw Exit{status}; }

}  // namespace

extern "C" {
void* __wrap_malloc(size_t n)
{
    void* p = __real_malloc(n);
    note_block(p);
    return p;
}
void* __wrap_calloc(size_t n, size_t m)
{
    void* p = __real_calloc(n, m);
    note_block(p);
    return p;
}
void* __wrap_realloc(void* p, size_t n)
{
    void* q = __real_realloc(p, n);
    if (q != nullptr && p != nullptr) live_blocks().erase(p);
    note_block(q);
    return q;
}
void __wrap_free(void* p)
{
    if (p != nullptr) live_blocks().erase(p);
    __real_free(p);
}
FILE* __wrap_fopen(const char* name, const char* mode)
{
    FILE* fp = __real_fopen(name, mode);
    if (tracking && fp != nullptr) open_files().insert(fp);
    return fp;
}
FILE* __wrap_fdopen(int fd, const char* mode)
{
    FILE* fp = __real_fdopen(fd, mode);
    if (tracking && fp != nullptr) open_files().insert(fp);
    return fp;
}
int __wrap_fclose(FILE* fp)
{
    open_files().erase(fp);
    return __real_fclose(fp);
}

// The program's console output is not the fuzzer's business.
int LLVMFuzzerInitialize(int*, char***)
{
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    return 0;
}
}

void fuzz::run_refusable(const std::function<void()>& body)
{
    live_blocks().clear();
    open_files().clear();
    cvreport::exit_hook = throw_exit;
    tracking = true;
    try {
        body();
    } catch (const Exit&) {
        tracking = false;
        for (FILE* fp : open_files()) __real_fclose(fp);
        for (void* p : live_blocks()) __real_free(p);
    }
    tracking = false;
    live_blocks().clear();
    open_files().clear();
    cvreport::exit_hook = nullptr;
}

#endif
