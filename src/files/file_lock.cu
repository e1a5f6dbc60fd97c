// Lock files held with flock, removed by their holder.
#include "files/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files/temp_files.h"
#include "platform/report.h"

namespace {

[[noreturn]] void fail_lock(const char* name, const char* cause, const char* func)
{
    printf("Cannot lock file %s: %s.\n", name, cause);
    CV_FATAL(func, "lock file failed.");
}

}  // namespace

Lock_Result take_file_lock(File_Lock& lock, const char* name, const char* func)
{
    for (;;) {
        // O_NONBLOCK: a FIFO placed at the name does not stop the run.
        const int fd = open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
        if (fd < 0) fail_lock(name, strerror(errno), func);
        struct stat held;
        if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            close(fd);
            fail_lock(name, "it is not a regular file", func);
        }
        Lock_Result result = LOCK_TAKEN;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int cause = errno;
            if (cause == EWOULDBLOCK) {
                close(fd);
                return LOCK_HELD;
            }
            if (cause != ENOLCK && cause != EOPNOTSUPP && cause != ENOSYS) {
                close(fd);
                fail_lock(name, strerror(cause), func);
            }
            static bool told = false;
            if (!told)
                printf("Cannot lock file %s: %s; runs that share this folder are not kept "
                       "apart.\n",
                       name, strerror(cause));
            told = true;
            result = LOCK_UNSUPPORTED;
        }
        // The holder before may have removed the name after this open: then
        // the lock is on a file nobody else will look at.
        struct stat now;
        if (stat(name, &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) {
            lock.name = name;
            lock.fd = fd;
            remove_at_exit(lock.name);
            return result;
        }
        close(fd);
    }
}

void release_file_lock(File_Lock& lock)
{
    if (lock.fd < 0) return;
    // Removed while still held, so that no run takes the old file's lock
    // after this one and believes it holds the name.
    temp_file_discard(lock.name);
    close(lock.fd);
    lock.fd = -1;
    lock.name.clear();
}
