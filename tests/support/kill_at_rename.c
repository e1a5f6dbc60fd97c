/* Test helper preloaded into the program (LD_PRELOAD): counts the calls of
 * rename() and, just before the n-th one, kills the process with SIGKILL (n
 * the value of CORVANE_TEST_KILL_AT_RENAME), stops it with SIGSTOP
 * (CORVANE_TEST_STOP_AT_RENAME) or makes that rename fail with EIO and leave
 * both names as they were (CORVANE_TEST_FAIL_AT_RENAME), so that a test can
 * end a run between any two renames of its outputs, act while it stands
 * there and then let it go on, or see it meet a failing rename. Without the
 * variables every rename goes through unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>

static int is_call(const char* variable, int call)
{
    const char* at = getenv(variable);
    return at != 0 && call == atoi(at);
}

int rename(const char* from, const char* to)
{
    static int (*real_rename)(const char*, const char*) = 0;
    static int calls = 0;
    if (real_rename == 0) real_rename = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    ++calls;
    if (is_call("CORVANE_TEST_KILL_AT_RENAME", calls)) raise(SIGKILL);
    if (is_call("CORVANE_TEST_STOP_AT_RENAME", calls)) raise(SIGSTOP);
    if (is_call("CORVANE_TEST_FAIL_AT_RENAME", calls)) {
        errno = EIO;
        return -1;
    }
    return real_rename(from, to);
}
