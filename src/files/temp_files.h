// Files written under a temporary name beside their final name and renamed
// into place when complete, so that no reader ever finds a half-written file
// under a final name.
//
// A temporary name is a fixed short prefix, a hash of the final file's own
// name and random digits drawn afresh for every name, in the final file's
// directory: it never pushes a valid name past the file-system limit of a
// name, no other run (nor anyone watching the folder) can know it in advance,
// and the hash tells whose leftover it is, so that a later run can find and
// remove what a killed run left behind. A temporary file is created only
// through open_output_file, exclusively and never through a symbolic link.
//
// Temporary files this process has created and not yet renamed, and the files
// registered with remove_at_exit, are removed by an exit handler on every path
// that ends the run through exit (the normal end, a fatal error, an exit of
// library code), by the immediate exit of a failed GPU call, and by a handler
// of the signals that stop a run from outside (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT) or end it through a closed output (SIGPIPE), which then ends the
// process by that signal as it would have ended without the handler.
#pragma once

#include <cstdio>
#include <string>

// ".corvane-" followed by the 16 hex digits of the 64-bit FNV-1a hash of the
// last path component of the final name, 16 random hex digits and that
// component's extension (".tmp" when it has none of at most 16 characters), in
// final_name's directory. For a temporary name of this process the final name
// is the one it stands for, so that a temporary file of a temporary file still
// carries the hash of the output. A new name on every call.
std::string temp_name_of(const char* final_name);

// ".corvane-" followed by the 16 hex digits of the hash of the last path
// component of final_name and ".lock", in final_name's directory: the name of
// the lock file that guards final_name (the same in every run).
std::string lock_name_of(const char* final_name);

// ".corvane-" followed by the 16 hex digits of the hash of final_leaf (a name
// without directory): how every temporary name and the lock name of that
// file begin, so that a folder's temporary files can be indexed by it.
std::string temp_name_prefix(const char* final_leaf);

// Whether leaf (a name without directory) is a temporary name of final_leaf
// (also without directory) that any run may have made, or that earlier
// versions made (".corvane-<hash><extension>").
bool is_temp_name_for(const std::string& leaf, const std::string& final_leaf);

// Registers temp as the temporary file of final_name: open_output_file then
// creates it exclusively, and from its creation on it is removed at exit
// unless it is settled (the exit handler is installed with the first
// registration).
void temp_file_register(const std::string& temp, const char* final_name);
// Drops a temporary file from the removal list: it has been renamed into
// place, or it is to stay behind on purpose.
void temp_file_settled(const std::string& temp);
// Removes a temporary file of this process now (when it was created) and
// drops it from the list.
void temp_file_discard(const std::string& temp);

// Registers a file this process holds (a lock file) for removal at exit;
// temp_file_settled drops it again, temp_file_discard removes it now.
void remove_at_exit(const std::string& name);

// Removes name now (a lock file this process holds), whether or not it is
// registered, and drops it from the removal list. Returns remove's result.
int remove_now(const std::string& name);

// Opens name for writing with fopen's mode ("w", "w+"). A registered temporary
// file not yet created is created here, exclusively (O_CREAT | O_EXCL), never
// through a symbolic link, with the permissions fopen would give it; any other
// name is opened as fopen opens it. Null with errno set when it cannot be.
FILE* open_output_file(const char* name, const char* mode);

// The name to show a user for a file this process writes: the final name
// when name is a registered temporary file (by its name, or as the same file
// under another path, such as the path of an open stream), otherwise name
// itself.
std::string shown_output_name(const char* name);

// Renames temp over final_name. On failure prints "Cannot rename <temp> to
// <final>: <cause>." and ends the run with the fatal line of func (the
// temporary file is then removed at exit unless it was settled before).
void rename_temp_into_place(const std::string& temp, const char* final_name, const char* func);
