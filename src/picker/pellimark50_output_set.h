// The files the run writes for one micrograph, handled as one set.
//
// Every output of a micrograph is written under its temporary name (see
// files/temp_files.h) and renamed into place only when all of them are
// complete; the final box file, which the skip test of --do_unfinished reads
// first, is renamed last. So a run killed or failed at any point leaves the
// micrograph either with its previous complete set or to be redone:
// - before the renames, no final file has changed;
// - between two renames, the box file's temporary file is still there, and
//   the skip test takes that as "unfinished";
// - a failure ends the run through exit, whose handler removes the
//   temporary files not yet renamed, except the box file's once the renames
//   have begun.
// The next run that processes the micrograph removes the temporary files a
// killed run left behind; where they mark the set as unfinished, it removes
// the set's final pick files first, so that a second stop before its own
// set is in place never leaves a set that counts as done.
//
// Runs that share a folder work on a micrograph one at a time: a run holds
// the set's lock (files/file_lock.h, a lock file beside the outputs) from
// before its skip test until its set is in place, creates the set's temporary
// files only while it holds it, and removes leftovers only then, so what it
// removes belongs to a run that has ended.
#pragma once

#include <string>

#include "files/file_lock.h"
#include "picker/pellimark50_para.h"

// The outputs in the order in which they are renamed into place; the final
// box file comes last.
enum Output_Kind {
    OUT_RAW_PICKS,  // "_nonunique.box"
    OUT_REJECTED,   // "_rejected.box"
    OUT_LAVE,       // "_lave.mrc"
    OUT_LSIGMA,     // "_lsigma.mrc"
    OUT_MASK,       // "_mask.mrc"
    OUT_BGFREE,     // "_bgfree.mrc"
    OUT_CCMAX,      // "_ccmax.mrc"
    OUT_PARTICLES,  // "_particles.mrcs"
    OUT_STAR,       // "_pellimark.star"
    OUT_BOX,        // "_pellimark.box", renamed last
    OUT_KINDS
};

// The ending of an output kind's name.
const char* output_ending(Output_Kind kind);
// Whether the run's settings write this kind for every micrograph.
bool output_is_written(Output_Kind kind, const Corvane_Para& para);

struct Micrograph_Outputs {
    std::string micrograph;
    std::string final_name[OUT_KINDS];
    std::string temp_name[OUT_KINDS];  // given when the output is begun
    bool begun[OUT_KINDS] = {};
    File_Lock lock;
    // The run may decide on the set: it holds the lock, or the folder is
    // one in which nothing can be written (lock.cause tells why).
    bool decisive = false;
    // The lock file, which another run may have held (a killed run's), may
    // be all that tells a run which read the folder before that the set is
    // unfinished: it stays, also at exit, until the set is in place or no
    // mark of an unfinished set remains.
    bool lock_stays = false;
};

// Final names of every kind of output of micrograph.
void micrograph_outputs_init(Micrograph_Outputs& set, const char* micrograph);

// The name of the set's lock file: ".corvane-<hash>.lock" beside the outputs,
// the hash being that of the final box file's name.
std::string micrograph_outputs_lock_name(const Micrograph_Outputs& set);

// Takes the set's lock without waiting; false when the micrograph is to be
// skipped, not done, after a line that says why: another live run holds it
// ("Micrograph <name> is being processed by another run. Skipped."), or its
// lock file is another user's that this run may not open, or one it did not
// create and cannot write its byte into (the lock file, its owner and the
// cause). A lock left by a killed run does not count: it is taken, and the
// folder is read again, since that run may have left files there after this
// run read it. So is one on a file system that cannot be written (a
// read-only mount of a folder that runs write through another mount), whose
// lock keeps those runs out all the same: the skip test then decides from
// what the folder holds while the lock is held, nothing of the set is
// removed, the lock file stays, and micrograph_outputs_writable refuses to
// pick the set. In a folder where this user can create nothing (read-only)
// and no lock file is there, the set is not locked but true is returned: no
// run is at work on it, so the skip test may decide, and
// micrograph_outputs_writable refuses to pick it.
bool micrograph_outputs_lock(Micrograph_Outputs& set);
// Releases the set's lock and removes its lock file, except one that stays
// (lock_stays) while a mark of an unfinished set remains: a skip or a stop
// before the set is whole leaves it, as a killed run does.
void micrograph_outputs_unlock(Micrograph_Outputs& set);

// 1 when the file is a regular file (a link to one counts) and readable:
// existence and kind first, read permission second; opens nothing.
int is_file_pellimark_done(const char* name);

// Before the set is picked: ends the run (status 1) naming the file when a
// final name of the set that the run writes or the skip test reads leads to
// something that is not a regular file (a directory, a FIFO, a device): the
// skip test does not take it for final picks, and a rename over it would
// fail after all the work or replace what is not an output.
void micrograph_outputs_check_kinds(const Micrograph_Outputs& set, const Corvane_Para& para);

// The skip test of --do_unfinished: the final box file or else the final
// STAR file is a regular, readable file, and no earlier run stopped while
// renaming the set into place (no temporary file of the box file is in the
// folder's listing, and neither are the ".part" files that earlier versions
// left beside an unfinished box or STAR file). Decisive only after
// micrograph_outputs_lock; there a folder that cannot be listed ends the run
// (a complete set could not be told from a half-renamed one). Before it (a
// look-ahead) such a folder counts as not done.
bool micrograph_outputs_done(const Micrograph_Outputs& set);

// Removes what killed runs left behind for this micrograph: the temporary
// files of every kind and the ".part" files of earlier versions, as the
// folder's listing has them. Where some of them mark the set as unfinished,
// the final box and STAR files are removed first, and the marks stay if
// those cannot be. Only while the set's lock is held, on a file system that
// can be written (nothing otherwise). A leftover that cannot be removed is
// named once in a line with its owner. Once no mark remains, a lock file
// that stays goes at exit again.
void micrograph_outputs_remove_stale(Micrograph_Outputs& set);

// Before the set is picked: whether this user may replace or remove every
// file of the set that a run redoing it replaces or removes (its outputs,
// the final box and STAR files, the leftovers that mark it unfinished). In a
// folder with the sticky bit only a file's owner (or the folder's, or the
// superuser) may; where another user's file stands in the way, says so in
// one line naming the micrograph, the file and its owner, and returns false:
// the micrograph is skipped, not done.
bool micrograph_outputs_replaceable(const Micrograph_Outputs& set, const Corvane_Para& para);

// Before the set is picked: in a folder where this user cannot write (the
// lock file could not be created, or one left there was taken, also on a
// file system that cannot be written), names the folder, says that the
// outputs are written beside the micrograph, and ends the run (after the
// lock file's "Cannot lock file" line where there is no lock).
void micrograph_outputs_writable(const Micrograph_Outputs& set);

// The temporary name to write kind into (a new one), to be created through
// open_output_file; once created it is removed at exit unless it is renamed
// into place.
const char* micrograph_output_begin(Micrograph_Outputs& set, Output_Kind kind);

// An output begun but not written after all: its temporary file goes and it
// is not renamed.
void micrograph_output_drop(Micrograph_Outputs& set, Output_Kind kind);

// Renames every begun output into place, the box file last. A rename that
// fails ends the run; the box file's temporary file then stays, so the next
// run redoes the micrograph, and so does the lock file, which tells a run
// that read the folder before that it must read it again. Once every rename
// is made, the set is whole and its lock file may go.
void micrograph_outputs_commit(Micrograph_Outputs& set);

// Before anything is written: refuses (fatal line, status 1) a run in which
// an output of one micrograph (or a lock, temporary or stale file the run
// would remove) is one of the run's inputs (a micrograph or the template stack), or
// in which an output of one micrograph is an output of another. Every name
// is looked at, and names are compared as files: two names of one path (the
// directory resolved) clash at once; two of one device and inode clash where
// they are one file at one moment (both open at once: other runs renaming in
// the folder free inodes that the file system hands on to their next files).
// A pair whose identities matched but which were two files at that moment is
// looked at again by itself a few times, after all the other names, and is
// no clash while it is never one file at one moment. A micrograph named
// again for the same set (by its path, or as the same file at one moment
// under a name of the same stem) writes that set again and may be; under
// another stem it is a micrograph of its own.
void check_outputs_spare_inputs(const Corvane_Para& para);

// Before anything is written: ends the run (status 1) naming the micrograph
// and its longest output name when that name is longer than the file
// system of the micrograph's folder allows for a name (pathconf's
// _PC_NAME_MAX).
void check_output_name_limits(const Corvane_Para& para);
