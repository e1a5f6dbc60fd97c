/* Test helper preloaded into the program (LD_PRELOAD): counts the folders
 * the program opens for reading (opendir and fdopendir) and, at exit, prints
 * "folder reads: N" on standard error, so that a test can tell a run that
 * reads each folder once from one that reads it per micrograph. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>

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

__attribute__((destructor)) static void print_folder_reads(void)
{
    fprintf(stderr, "folder reads: %d\n", folder_reads);
}
