// Advisory locks that keep runs sharing a folder apart: a lock file beside
// the files it guards, held with flock while a run works on them, so the lock
// dies with the process that holds it (also on file systems shared by several
// machines, where flock is carried by the server's record locks).
//
// A lock file is created when needed (never through a symbolic link) and
// removed by its holder when the work is done or the run ends. A run that
// opened the file just before its holder removed it finds, once it holds the
// lock, that the name no longer leads to the file it locked, and tries again
// with the name's new file.
#pragma once

#include <string>

struct File_Lock {
    std::string name;
    int fd = -1;  // open and locked while held
};

enum Lock_Result {
    LOCK_TAKEN,        // this process holds it
    LOCK_HELD,         // another live process holds it
    LOCK_UNSUPPORTED,  // the file system keeps no locks: the work goes ahead unguarded
};

// Takes the lock of name without waiting. A lock file that cannot be created
// or opened, or that is not a regular file, prints "Cannot lock file <name>:
// <cause>." and ends the run with the fatal line of func. From LOCK_TAKEN on,
// the file is removed at exit unless it is released before.
Lock_Result take_file_lock(File_Lock& lock, const char* name, const char* func);

// Removes the lock file and releases the lock (nothing when not held; the
// file of LOCK_UNSUPPORTED is removed too).
void release_file_lock(File_Lock& lock);
