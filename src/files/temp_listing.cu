// Leftover temporary and ".part" files of the outputs' folders, from one
// reading of each folder.
#include "files/temp_listing.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "files/temp_files.h"

namespace {

struct Folder {
    bool read = false;
    int error = 0;
    // ".corvane-<hash>" -> the names that begin with it.
    std::unordered_map<std::string, std::vector<std::string>> temps;
    std::unordered_set<std::string> parts;
};

std::unordered_map<std::string, Folder>& folders()
{
    // Never destroyed, like the list of temporary files.
    static auto* all = new std::unordered_map<std::string, Folder>();
    return *all;
}

bool ends_with(const char* text, size_t len, const char* suffix)
{
    const size_t n = strlen(suffix);
    return len >= n && memcmp(text + len - n, suffix, n) == 0;
}

void read_folder(const std::string& dir, Folder& f)
{
    f = Folder();
    f.read = true;
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) {
        f.error = errno;
        return;
    }
    const size_t prefix = temp_name_prefix("").size();
    for (;;) {
        errno = 0;
        const struct dirent* e = readdir(d);
        if (e == nullptr) {
            f.error = errno;  // 0 at the end of the folder
            break;
        }
        const size_t len = strlen(e->d_name);
        if (strncmp(e->d_name, ".corvane-", 9) == 0 && len > prefix)
            f.temps[std::string(e->d_name, prefix)].push_back(e->d_name);
        else if (ends_with(e->d_name, len, ".part"))
            f.parts.insert(e->d_name);
    }
    closedir(d);
    if (f.error != 0) {
        f.temps.clear();
        f.parts.clear();
    }
}

}  // namespace

int temp_listing_read(const std::string& dir)
{
    Folder& f = folders()[dir];
    if (!f.read) read_folder(dir, f);
    return f.error;
}

int temp_listing_reread(const std::string& dir)
{
    Folder& f = folders()[dir];
    read_folder(dir, f);
    return f.error;
}

std::vector<std::string> listed_temp_files_of(const std::string& dir,
                                              const std::string& final_leaf)
{
    std::vector<std::string> found;
    const auto f = folders().find(dir);
    if (f == folders().end()) return found;
    const auto named = f->second.temps.find(temp_name_prefix(final_leaf.c_str()));
    if (named == f->second.temps.end()) return found;
    for (const std::string& leaf : named->second)
        if (is_temp_name_for(leaf, final_leaf)) found.push_back(leaf);
    return found;
}

bool listed_part_file(const std::string& dir, const std::string& leaf)
{
    const auto f = folders().find(dir);
    return f != folders().end() && f->second.parts.count(leaf) != 0;
}

void temp_listing_forget(const std::string& dir, const std::string& leaf)
{
    const auto f = folders().find(dir);
    if (f == folders().end()) return;
    f->second.parts.erase(leaf);
    const size_t prefix = temp_name_prefix("").size();
    if (leaf.size() <= prefix) return;
    const auto named = f->second.temps.find(leaf.substr(0, prefix));
    if (named == f->second.temps.end()) return;
    std::vector<std::string>& leaves = named->second;
    for (size_t i = 0; i < leaves.size(); ++i)
        if (leaves[i] == leaf) {
            leaves.erase(leaves.begin() + static_cast<long>(i));
            break;
        }
    if (leaves.empty()) f->second.temps.erase(named);
}
