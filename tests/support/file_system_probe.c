/* Test helper preloaded into the program (LD_PRELOAD) to see and shape what
 * it does with the file system:
 * - with CORVANE_TEST_COUNT_FOLDER_READS set, counts the folders the program
 *   opens for reading (opendir and fdopendir) and prints "folder reads: N" on
 *   standard error at exit, so that a test can tell a run that reads each
 *   folder once from one that reads it per micrograph;
 * - with CORVANE_TEST_FLOCK_NEEDS_WRITE set, makes flock fail with EBADF on a
 *   descriptor not open for writing, as a network file system does, where
 *   flock becomes a record lock that needs write access;
 * - with CORVANE_TEST_FAIL_RENAME=n, makes the n-th rename fail with EIO. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>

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

int flock(int fd, int operation)
{
    static int (*real_flock)(int, int) = 0;
    if (real_flock == 0) real_flock = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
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
    const char* at = getenv("CORVANE_TEST_FAIL_RENAME");
    if (at != 0 && ++calls == atoi(at)) {
        errno = EIO;
        return -1;
    }
    return real_rename(from, to);
}

__attribute__((destructor)) static void print_folder_reads(void)
{
    if (getenv("CORVANE_TEST_COUNT_FOLDER_READS") != 0)
        fprintf(stderr, "folder reads: %d\n", folder_reads);
}
