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

// O_NONBLOCK: a FIFO placed at the name does not stop the run.
const int kOpenFlags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// Makes a new lock file appear at name with every user's read and write
// permission: created with the umask cleared, so that no run ever meets it
// with the mode the umask would give it (a folder's default ACL may still
// narrow it, which the change of mode after undoes). -1 with errno set when
// it cannot be (EEXIST: there is a file at the name). The umask belongs to
// the process; no other thread of a run creates files (the reader only
// reads), so none is created under the cleared one by mistake.
int create_lock_file(const char* name)
{
    const mode_t umask_before = umask(0);
    const int fd = open(name, O_RDWR | O_CREAT | O_EXCL | kOpenFlags, 0666);
    const int cause = errno;
    umask(umask_before);
    if (fd < 0) {
        errno = cause;
        return -1;
    }
    // Our own new file: nothing refuses the change.
    (void)fchmod(fd, 0666);
    return fd;
}

// Opens the lock file of name, creating it when there is none; -1 with errno
// set when it can be neither. created tells whether the last attempt was the
// creating one: the file is new, or (at -1) it could not be made and none is
// there. writable tells whether the descriptor may write (a read-only one
// serves another user's file, or a file on a read-only file system, which
// read_only_fs tells).
int open_lock_file(const char* name, bool& created, bool& writable, bool& read_only_fs)
{
    for (;;) {
        created = true;
        writable = true;
        read_only_fs = false;
        int fd = create_lock_file(name);
        if (fd >= 0) return fd;
        const int cause = errno;
        // A folder this user cannot write may still hold a lock file that a
        // live run of another user holds.
        if (cause != EEXIST && cause != EACCES && cause != EROFS) return -1;
        created = false;
        fd = open(name, O_RDWR | kOpenFlags);
        if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
            writable = false;
            read_only_fs = errno == EROFS;
            fd = open(name, O_RDONLY | kOpenFlags);
        }
        if (fd < 0 && errno == ENOENT) {
            // Removed by its holder between the creation and the open:
            // create it again.
            if (cause == EEXIST) continue;
            created = true;
            errno = cause;
        }
        return fd;
    }
}

// Writes this run's byte into the lock file fd of name, which it did not
// create and holds, where the file is still empty: 0, or the errno of why it
// cannot be written. A read-only descriptor (the file was opened before its
// creator gave it every user's write permission, which a folder's default ACL
// may withhold until then) is followed by a second open for writing, of the
// same file.
int write_mark(int fd, const char* name, const struct stat& locked, bool writable)
{
    if (locked.st_size > 0) return 0;  // marked before
    int write_fd = fd;
    if (!writable) {
        write_fd = open(name, O_WRONLY | kOpenFlags);
        if (write_fd < 0) return errno;
        struct stat reopened;
        if (fstat(write_fd, &reopened) != 0 || reopened.st_dev != locked.st_dev ||
            reopened.st_ino != locked.st_ino) {
            close(write_fd);
            return EACCES;  // the name leads to another file by now
        }
    }
    const ssize_t written = pwrite(write_fd, "h", 1, 0);
    const int cause = written == 1 ? 0 : written < 0 ? errno : EIO;
    if (write_fd != fd) close(write_fd);
    return cause;
}

}  // namespace

void fail_file_lock(const char* name, int cause, const char* func)
{
    fail_lock(name, strerror(cause), func);
}

Lock_Result take_file_lock(File_Lock& lock, const char* name, const char* func)
{
    for (;;) {
        bool created = false, writable = false, read_only_fs = false;
        const int fd = open_lock_file(name, created, writable, read_only_fs);
        if (fd < 0) {
            const int cause = errno;
            // Nothing can be created in the folder: the caller decides
            // whether the work needs to write there at all.
            if (created && (cause == EACCES || cause == EROFS)) {
                lock.cause = cause;
                return LOCK_NO_WRITE;
            }
            // Another user's lock file that this user may not even read: its
            // run may be at work, and only that user can tell.
            if (!created && cause == EACCES) {
                lock.name = name;
                lock.cause = cause;
                return LOCK_NOT_OPENED;
            }
            fail_lock(name, strerror(cause), func);
        }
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
            // A network file system locks through write access, which this
            // user lacks for another user's lock file.
            if (cause == EBADF && !writable) {
                close(fd);
                printf("Cannot lock file %s: %s; it is another user's, and this file system "
                       "locks only files a run may write.\n",
                       name, strerror(cause));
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
        if (stat(name, &now) != 0 || now.st_dev != held.st_dev || now.st_ino != held.st_ino) {
            close(fd);
            continue;
        }
        // Every run that takes a lock file it did not create marks it, so a
        // file this run created tells by its size whether a run that opened
        // it before this run's flock has held it since. Without the mark the
        // creator would take the file for new: no mark, no work.
        const int unmarked = created ? 0 : write_mark(fd, name, now, writable);
        // On a file system that cannot be written the lock is held all the
        // same: the file was made by a run that writes the folder through
        // another mount, which the lock keeps out while this run looks at
        // what it guards. This run changes nothing there, so a creator that
        // locks the file after it and finds no mark loses nothing by
        // trusting what it read before.
        const bool read_only = unmarked == EROFS || (unmarked == 0 && read_only_fs);
        if (unmarked != 0 && !read_only) {
            close(fd);
            lock.name = name;
            lock.cause = unmarked;
            return LOCK_NOT_MARKED;
        }
        lock.name = name;
        lock.fd = fd;
        lock.read_only = read_only;
        lock.found = !created || now.st_size > 0;
        // A lock file another run may have held stays at exit: it may mark
        // the set as unfinished (the caller decides when it may go).
        if (!lock.found) remove_at_exit(lock.name);
        return result;
    }
}

namespace {

// Closing the descriptor ends the lock.
void close_lock(File_Lock& lock)
{
    close(lock.fd);
    lock.fd = -1;
    lock.read_only = false;
    lock.name.clear();
}

}  // namespace

void release_file_lock(File_Lock& lock)
{
    if (lock.fd < 0) return;
    // Removed while still held, so that no run takes the old file's lock
    // after this one and believes it holds the name.
    remove_now(lock.name);
    close_lock(lock);
}

void leave_file_lock(File_Lock& lock)
{
    if (lock.fd < 0) return;
    temp_file_settled(lock.name);
    close_lock(lock);
}
