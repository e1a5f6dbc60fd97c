/* Test helper preloaded into the program (LD_PRELOAD) to see and shape what
 * it does with the file system:
 * - with CORVANE_TEST_COUNT_FOLDER_READS set, counts the folders the program
 *   opens for reading (opendir and fdopendir) and prints "folder reads: N" on
 *   standard error at exit, so that a test can tell a run that reads each
 *   folder once from one that reads it per micrograph;
 * - with CORVANE_TEST_FLOCK_NEEDS_WRITE set, makes flock fail with EBADF on a
 *   descriptor not open for writing, as a network file system does, where
 *   flock becomes a record lock that needs write access;
 * - with CORVANE_TEST_FAIL_RENAME=n, makes the n-th rename fail with EIO;
 * - with CORVANE_TEST_SIGNAL_AT=n:s, counts the steps of the program's file
 *   handling (calls of fchmod, flock, remove, unlink and rename, in
 *   any thread) and, just before the n-th, prints "probe: signal s before
 *   <call>(<name>)" on standard error and raises signal s (SIGSTOP: the
 *   program stops there until it is continued, then makes the call), so
 *   that a test can stop or end a run at each point of its work on a set;
 *   with n:s:call only the calls of that one kind are counted;
 * - with CORVANE_TEST_TRACE_STEPS set, prints "probe: step <n> <call>(<name>)"
 *   on standard error for every step, so that a test can find the steps of
 *   the events it wants to stop at;
 * - with CORVANE_TEST_PWRITE_FAILS set, makes every pwrite fail with ENOSPC,
 *   as on a full disk, or with EROFS where its value is EROFS, as on a
 *   read-only mount of a folder that other runs write through another one;
 * - with CORVANE_TEST_REMOVE_AFTER_EXCL set, removes the file at the name of
 *   the first exclusive creation (open with O_CREAT | O_EXCL) that fails
 *   because the name is taken, before that call returns, as the file's
 *   holder does when it finishes just then, and prints "probe: removed
 *   <name> after its exclusive creation failed" on standard error;
 * - with CORVANE_TEST_STOP_AT_STAT=<leaf>, stops the program (SIGSTOP) just
 *   before the first stat of a path whose last component is leaf, and
 *   prints "probe: stopped before stat(<path>)" on standard error; with
 *   CORVANE_TEST_STAT_STOPS=<n> as well, before each of the first n such
 *   stats (every look of the start-up check at a name, say);
 * - with CORVANE_TEST_STOP_AFTER_FOLDER_READ=<n>, stops the program (SIGSTOP)
 *   just after it has read the n-th folder (at its closedir), and prints
 *   "probe: stopped after folder read <n>" on standard error, so that a test
 *   can change the folder after the run has read it. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static int folder_reads = 0;

DIR* opendir(const char* name)
{
    static DIR* (*real_opendir)(const char*) = 0;
    if (real_opendir == 0) real_opendir = (DIR * (*)(const char*)) dlsym(RTLD_NEXT, "opendir");
    ++folder_reads;
    return real_opendir(name);
}

DIR* fdopendir(int fd)
{
    static DIR* (*real_fdopendir)(int) = 0;
    if (real_fdopendir == 0) real_fdopendir = (DIR * (*)(int)) dlsym(RTLD_NEXT, "fdopendir");
    ++folder_reads;
    return real_fdopendir(fd);
}

int closedir(DIR* d)
{
    static int (*real_closedir)(DIR*) = 0;
    static int closed = 0;
    if (real_closedir == 0) real_closedir = (int (*)(DIR*))dlsym(RTLD_NEXT, "closedir");
    const int result = real_closedir(d);
    const char* after = getenv("CORVANE_TEST_STOP_AFTER_FOLDER_READ");
    const int n = __atomic_add_fetch(&closed, 1, __ATOMIC_SEQ_CST);
    if (after != 0 && n == atoi(after)) {
        char line[64];
        snprintf(line, sizeof line, "probe: stopped after folder read %d\n", n);
        if (write(STDERR_FILENO, line, strlen(line)) >= 0) raise(SIGSTOP);
    }
    return result;
}

/* One step of the program's file handling: raises the chosen signal before
 * the chosen step. */
static void step(const char* call, const char* name)
{
    static int steps = 0, chosen_steps = 0;
    char line[1200];
    const int n = __atomic_add_fetch(&steps, 1, __ATOMIC_SEQ_CST);
    if (getenv("CORVANE_TEST_TRACE_STEPS") != 0) {
        snprintf(line, sizeof line, "probe: step %d %s(%s)\n", n, call, name);
        if (write(STDERR_FILENO, line, strlen(line)) < 0) return;
    }
    const char* at = getenv("CORVANE_TEST_SIGNAL_AT");
    if (at == 0) return;
    const char* colon = strchr(at, ':');
    if (colon == 0) return;
    const char* kind = strchr(colon + 1, ':');
    if (kind != 0 && strcmp(kind + 1, call) != 0) return;
    const int counted = kind != 0 ? __atomic_add_fetch(&chosen_steps, 1, __ATOMIC_SEQ_CST) : n;
    if (counted != atoi(at)) return;
    const int sig = atoi(colon + 1);
    snprintf(line, sizeof line, "probe: signal %d before %s(%s)\n", sig, call, name);
    if (write(STDERR_FILENO, line, strlen(line)) < 0) return;
    raise(sig);
}

static const char* descriptor_text(int fd)
{
    static char text[32];
    snprintf(text, sizeof text, "descriptor %d", fd);
    return text;
}

int fchmod(int fd, mode_t mode)
{
    static int (*real_fchmod)(int, mode_t) = 0;
    if (real_fchmod == 0) real_fchmod = (int (*)(int, mode_t))dlsym(RTLD_NEXT, "fchmod");
    step("fchmod", descriptor_text(fd));
    return real_fchmod(fd, mode);
}

int remove(const char* name)
{
    static int (*real_remove)(const char*) = 0;
    if (real_remove == 0) real_remove = (int (*)(const char*))dlsym(RTLD_NEXT, "remove");
    step("remove", name);
    return real_remove(name);
}

int unlink(const char* name)
{
    static int (*real_unlink)(const char*) = 0;
    if (real_unlink == 0) real_unlink = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
    step("unlink", name);
    return real_unlink(name);
}

int flock(int fd, int operation)
{
    static int (*real_flock)(int, int) = 0;
    if (real_flock == 0) real_flock = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
    step("flock", descriptor_text(fd));
    const int mode = fcntl(fd, F_GETFL);
    if (getenv("CORVANE_TEST_FLOCK_NEEDS_WRITE") != 0 && mode >= 0 &&
        (mode & O_ACCMODE) == O_RDONLY && (operation & LOCK_EX) != 0) {
        errno = EBADF;
        return -1;
    }
    return real_flock(fd, operation);
}

int rename(const char* from, const char* to)
{
    static int (*real_rename)(const char*, const char*) = 0;
    static int calls = 0;
    if (real_rename == 0)
        real_rename = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    step("rename", to);
    const char* at = getenv("CORVANE_TEST_FAIL_RENAME");
    if (at != 0 && ++calls == atoi(at)) {
        errno = EIO;
        return -1;
    }
    return real_rename(from, to);
}

ssize_t pwrite(int fd, const void* data, size_t count, off_t offset)
{
    static ssize_t (*real_pwrite)(int, const void*, size_t, off_t) = 0;
    if (real_pwrite == 0)
        real_pwrite = (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
    const char* fails = getenv("CORVANE_TEST_PWRITE_FAILS");
    if (fails != 0) {
        errno = strcmp(fails, "EROFS") == 0 ? EROFS : ENOSPC;
        return -1;
    }
    return real_pwrite(fd, data, count, offset);
}

/* The open calls of the program, under either of the names the C library
 * gives open. */
static int probed_open(int (*real_open)(const char*, int, ...), const char* name, int flags,
                       mode_t mode)
{
    static int removed = 0;
    const int fd = real_open(name, flags, mode);
    if (fd < 0 && errno == EEXIST && (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0 &&
        getenv("CORVANE_TEST_REMOVE_AFTER_EXCL") != 0 &&
        !__atomic_exchange_n(&removed, 1, __ATOMIC_SEQ_CST)) {
        static int (*real_unlink)(const char*) = 0;
        if (real_unlink == 0) real_unlink = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
        real_unlink(name);
        char line[1200];
        snprintf(line, sizeof line, "probe: removed %s after its exclusive creation failed\n", name);
        if (write(STDERR_FILENO, line, strlen(line)) < 0) return fd;
        errno = EEXIST;
    }
    return fd;
}

static mode_t mode_argument(int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* name, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    static int (*real_open)(const char*, int, ...) = 0;
    if (real_open == 0) real_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    return probed_open(real_open, name, flags, mode);
}

int open64(const char* name, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    static int (*real_open64)(const char*, int, ...) = 0;
    if (real_open64 == 0) real_open64 = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open64");
    return probed_open(real_open64, name, flags, mode);
}

int stat(const char* name, struct stat* st)
{
    static int (*real_stat)(const char*, struct stat*) = 0;
    static int stops = 0;
    if (real_stat == 0) real_stat = (int (*)(const char*, struct stat*))dlsym(RTLD_NEXT, "stat");
    const char* leaf = getenv("CORVANE_TEST_STOP_AT_STAT");
    if (leaf != 0) {
        const char* slash = strrchr(name, '/');
        const char* most = getenv("CORVANE_TEST_STAT_STOPS");
        if (strcmp(slash != 0 ? slash + 1 : name, leaf) == 0 &&
            __atomic_add_fetch(&stops, 1, __ATOMIC_SEQ_CST) <= (most != 0 ? atoi(most) : 1)) {
            char line[1200];
            snprintf(line, sizeof line, "probe: stopped before stat(%s)\n", name);
            if (write(STDERR_FILENO, line, strlen(line)) >= 0) raise(SIGSTOP);
        }
    }
    return real_stat(name, st);
}

__attribute__((destructor)) static void print_folder_reads(void)
{
    if (getenv("CORVANE_TEST_COUNT_FOLDER_READS") != 0)
        fprintf(stderr, "folder reads: %d\n", folder_reads);
}
