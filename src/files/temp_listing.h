// The leftovers in the folders of a run's outputs, found from one reading of
// each folder instead of one per file: the temporary files (indexed by the
// hash part of their names, which tells whose leftover each is) and the
// ".part" files of earlier versions. A folder is read when a run first asks
// about it and again only when asked to (after a run may have left files
// there since); the run keeps the listing true where it removes files
// itself. Files the run creates are its own temporary files, renamed or
// removed before it asks about their set again, and are not listed.
//
// Kept for the whole process and used by the driving thread only.
#pragma once

#include <string>
#include <vector>

// Reads dir ("" for the current folder; with its trailing slash otherwise)
// unless it has been read: 0, or the errno of a reading that failed.
int temp_listing_read(const std::string& dir);
// Reads dir again.
int temp_listing_reread(const std::string& dir);

// Names (without the folder) of the temporary files of final_leaf listed in
// dir, whichever run made them.
std::vector<std::string> listed_temp_files_of(const std::string& dir,
                                              const std::string& final_leaf);
// Whether the ".part" file leaf is listed in dir.
bool listed_part_file(const std::string& dir, const std::string& leaf);

// The run has removed leaf from dir.
void temp_listing_forget(const std::string& dir, const std::string& leaf);
