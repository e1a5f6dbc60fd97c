// Files written under a temporary name beside their final name and renamed
// into place when complete, so that no reader ever finds a half-written file
// under a final name.
//
// A temporary name is a fixed short prefix and a hash of the final file's own
// name, in the final file's directory: it never pushes a valid name past the
// file-system limit of a name, and it is the same in every run, so a later
// run can find and remove one that a killed run left behind. Temporary files
// this process has created and not yet renamed are removed by an exit handler
// on every path that ends the run through exit (the normal end, a fatal
// error, an exit of library code), by the immediate exit of a failed GPU
// call, and by a handler of the signals that stop a run from outside
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT), which then ends the process by that
// signal as it would have ended without the handler.
#pragma once

#include <string>

// ".corvane-" followed by the 16 hex digits of the 64-bit FNV-1a hash of the
// last path component of final_name and by that component's extension (".tmp"
// when it has none of at most 16 characters), in final_name's directory.
std::string temp_name_of(const char* final_name);

// Registers the temporary file of final_name for removal at exit (the exit
// handler is installed with the first registration); called just before it
// is created.
void temp_file_created(const std::string& temp, const char* final_name);
// Drops a temporary file from the removal list: it has been renamed into
// place, or it is to stay behind on purpose.
void temp_file_settled(const std::string& temp);
// Removes a temporary file now and drops it from the list.
void temp_file_discard(const std::string& temp);

// The name to show a user for a file this process writes: the final name
// when name is a registered temporary file, otherwise name itself.
std::string shown_output_name(const char* name);

// Renames temp over final_name. On failure prints "Cannot rename <temp> to
// <final>: <cause>." and ends the run with the fatal line of func (the
// temporary file is then removed at exit unless it was settled before).
void rename_temp_into_place(const std::string& temp, const char* final_name, const char* func);
