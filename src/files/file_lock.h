// Advisory locks that keep runs sharing a folder apart: a lock file beside
// the files it guards, held with flock while a run works on them, so the lock
// dies with the process that holds it (also on file systems shared by several
// machines, where flock is carried by the server's record locks).
//
// A lock file is created when needed (never through a symbolic link) with
// every user's read and write permission, whatever the umask, so that every
// user who may write the folder may lock it: made with the umask cleared,
// it never shows at its name with another mode. It is removed by its holder when the work is done or
// the run ends. A lock file that this user may not write (one made by
// another user, or by an earlier version under a umask) is locked through a
// read-only descriptor, which locks as well on a local file system; a
// network file system turns flock into a record lock that needs write
// access, and there such a lock counts as held, as does one this user may
// not even read. A run that takes a lock file it did not create writes a
// byte into it, so that the run which created it, should it flock the file
// only after that, knows that the file is not new; a run that cannot write
// that byte (a read-only descriptor even after opening the file again, a
// full disk) does not take the lock, except where the file system is
// read-only (a read-only mount of a folder that runs write through another
// mount): no run can have created the file through this mount, and the lock
// keeps the runs that write through the other one out while this run looks
// at what it guards, changing nothing. A lock file that another run may have
// held (found) may be all that tells a run which read the folder before that
// the set is unfinished: it is not removed at exit, and its holder removes it
// only once it knows the set is whole or unmarked (see release_file_lock and
// leave_file_lock). A run that opened the file just before its holder removed
// it finds, once it holds the lock, that the name no longer leads to the file
// it locked, and tries again with the name's new file. A lock file is never
// removed by a run that does not hold it.
#pragma once

#include <string>

struct File_Lock {
    std::string name;
    int fd = -1;         // open and locked while held
    bool found = false;  // another run may have held the lock file before this run took it
    // Held on a file system that cannot be written: nothing the lock guards
    // can be changed through this mount, the lock file included.
    bool read_only = false;
    int cause = 0;  // errno of LOCK_NO_WRITE, LOCK_NOT_OPENED, LOCK_NOT_MARKED
};

enum Lock_Result {
    LOCK_TAKEN,        // this process holds it (read_only: on a file system it cannot write)
    LOCK_HELD,         // another live process holds it, or it cannot be locked without write
                       // access
    LOCK_NOT_OPENED,   // another user's lock file that this user may not open: its run may
                       // be at work
    LOCK_NOT_MARKED,   // a lock file this run did not create, which it cannot write its byte
                       // into: not taken
    LOCK_UNSUPPORTED,  // the file system keeps no locks: the work goes ahead unguarded
    LOCK_NO_WRITE,     // the lock file cannot be created: the folder is read-only for this user
};

// Takes the lock of name without waiting. A lock file that cannot be created
// (but for a folder this user cannot write: LOCK_NO_WRITE, with the cause)
// or opened, or that is not a regular file, prints "Cannot lock file <name>:
// <cause>." and ends the run with the fatal line of func. From LOCK_TAKEN (and
// LOCK_UNSUPPORTED) on, the file is removed at exit unless it is released
// before, or found: then it stays at exit until the caller registers it
// (remove_at_exit, files/temp_files.h).
Lock_Result take_file_lock(File_Lock& lock, const char* name, const char* func);

// Prints "Cannot lock file <name>: <text of cause>." and ends the run with the
// fatal line of func.
[[noreturn]] void fail_file_lock(const char* name, int cause, const char* func);

// Removes the lock file and releases the lock (nothing when not held; the
// file of LOCK_UNSUPPORTED is removed too). A lock file that cannot be
// removed (another user's, in a folder with the sticky bit) stays for the
// next run to lock.
void release_file_lock(File_Lock& lock);
// Releases the lock and leaves the lock file where it is, as a killed run
// does (nothing when not held).
void leave_file_lock(File_Lock& lock);
