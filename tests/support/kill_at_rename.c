/* Test helper preloaded into the program (LD_PRELOAD): counts the calls of
 * rename() and kills the process with SIGKILL just before the n-th one, n
 * being the value of CORVANE_TEST_KILL_AT_RENAME, so that a test can stop a
 * run between any two renames of its outputs. Without the variable every
 * rename goes through unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>

int rename(const char* from, const char* to)
{
    static int (*real_rename)(const char*, const char*) = 0;
    static int calls = 0;
    if (real_rename == 0) real_rename = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    const char* at = getenv("CORVANE_TEST_KILL_AT_RENAME");
    if (at != 0 && ++calls == atoi(at)) raise(SIGKILL);
    return real_rename(from, to);
}
