// Replays inputs through a fuzz harness without libFuzzer: every file named
// on the command line, and every file in a named directory, runs through
// LLVMFuzzerTestOneInput in a child process of its own with standard output
// discarded. A refused input ends its child with status 1 and a harness that
// returns ends it with 0; anything else (a signal, a sanitizer report, a run
// past the time limit) fails the replay, naming the input. The children share
// the replay's scratch directory, which goes when the replay ends.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Sanitizer reports end a child with a status of their own, apart from the
// status 1 of a refused input.
const int kSanitizerStatus = 86;
extern "C" const char* __asan_default_options() { return "exitcode=86"; }
extern "C" const char* __ubsan_default_options() { return "exitcode=86:print_stacktrace=1"; }
extern "C" const char* __lsan_default_options() { return "exitcode=86"; }

namespace {

const int kSecondsPerInput = 60;

std::vector<std::string> inputs_of(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return {};
    if (!S_ISDIR(st.st_mode)) return {path};
    std::vector<std::string> files;
    if (DIR* d = opendir(path.c_str())) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') files.push_back(path + "/" + e->d_name);
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// "" when the input ran to an end that is allowed, else what happened.
std::string replay(const std::string& input)
{
    std::ifstream in(input, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDOUT_FILENO);
        alarm(kSecondsPerInput);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return "could not be run";
    if (WIFSIGNALED(status)) {
        if (WTERMSIG(status) == SIGALRM)
            return "ran longer than " + std::to_string(kSecondsPerInput) + " s";
        return std::string("ended by signal ") + strsignal(WTERMSIG(status));
    }
    const int code = WEXITSTATUS(status);
    if (code == 0 || code == 1) return "";
    if (code == kSanitizerStatus) return "drew a sanitizer report (see above)";
    return "exited with status " + std::to_string(code);
}

}  // namespace

int main(int argc, char** argv)
{
    int inputs = 0, failures = 0;
    fuzz::scratch_dir();  // one scratch directory for all children, removed at exit
    for (int i = 1; i < argc; ++i) {
        const std::vector<std::string> files = inputs_of(argv[i]);
        if (files.empty()) {
            fprintf(stderr, "%s: no inputs at %s\n", argv[0], argv[i]);
            ++failures;
        }
        for (const std::string& f : files) {
            ++inputs;
            const std::string what = replay(f);
            if (!what.empty()) {
                fprintf(stderr, "FAILED %s: %s\n", f.c_str(), what.c_str());
                ++failures;
            }
        }
    }
    printf("%d inputs replayed, %d failed\n", inputs, failures);
    return failures == 0 ? 0 : 1;
}
