// Temporary names beside final names, their removal at exit, and renaming
// into place.
#include "files/temp_files.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/report.h"

namespace {

struct Temp_File {
    std::string temp;
    std::string final_name;
};

// Temporary files created and not yet settled. Storage that is never
// destroyed, so it outlives every exit handler that reads it.
std::vector<Temp_File>& live_temp_files()
{
    static std::vector<Temp_File>* files = new std::vector<Temp_File>();
    return *files;
}

void remove_live_temp_files()
{
    for (const Temp_File& f : live_temp_files()) remove(f.temp.c_str());
    live_temp_files().clear();
}

uint64_t fnv1a64(const char* text)
{
    uint64_t hash = 14695981039346656037ull;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        hash ^= *p;
        hash *= 1099511628211ull;
    }
    return hash;
}

}  // namespace

std::string temp_name_of(const char* final_name)
{
    const char* slash = strrchr(final_name, '/');
    const char* leaf = slash ? slash + 1 : final_name;
    // The final name's extension stays, so that readers which tell file kinds
    // apart by their ending (box or STAR files) read the temporary file too.
    const char* dot = strrchr(leaf, '.');
    const bool keep_extension = dot != nullptr && dot != leaf && strlen(dot) <= 16;
    char tail[64];
    snprintf(tail, sizeof tail, ".corvane-%016llx%s",
             static_cast<unsigned long long>(fnv1a64(leaf)), keep_extension ? dot : ".tmp");
    return std::string(final_name, static_cast<size_t>(leaf - final_name)) + tail;
}

void temp_file_created(const std::string& temp, const char* final_name)
{
    static bool handler_installed = false;
    if (!handler_installed) {
        atexit(remove_live_temp_files);
        cvreport::at_immediate_exit = remove_live_temp_files;
        handler_installed = true;
    }
    live_temp_files().push_back(Temp_File{temp, final_name});
}

std::string shown_output_name(const char* name)
{
    for (const Temp_File& f : live_temp_files())
        if (f.temp == name) return shown_output_name(f.final_name.c_str());
    return name;
}

void temp_file_settled(const std::string& temp)
{
    std::vector<Temp_File>& files = live_temp_files();
    for (size_t i = 0; i < files.size(); ++i) {
        if (files[i].temp == temp) {
            files.erase(files.begin() + static_cast<long>(i));
            return;
        }
    }
}

void temp_file_discard(const std::string& temp)
{
    remove(temp.c_str());
    temp_file_settled(temp);
}

void rename_temp_into_place(const std::string& temp, const char* final_name, const char* func)
{
    if (rename(temp.c_str(), final_name) == 0) {
        temp_file_settled(temp);
        return;
    }
    printf("Cannot rename %s to %s: %s.\n", temp.c_str(), final_name, strerror(errno));
    CV_FATAL(func, "rename file failed.");
}
