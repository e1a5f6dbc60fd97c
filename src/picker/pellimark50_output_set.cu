// A micrograph's outputs as one set: names, the skip test, stale temporary
// files, renaming into place, and the check that no output overwrites an
// input or another micrograph's output.
#include "picker/pellimark50_output_set.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "files/str_utils.h"
#include "files/temp_files.h"
#include "platform/report.h"

namespace {

const char* const kEndings[OUT_KINDS] = {
    "_nonunique.box", "_rejected.box", "_lave.mrc",       "_lsigma.mrc",     "_mask.mrc",
    "_bgfree.mrc",    "_ccmax.mrc",    "_particles.mrcs", "_pellimark.star", "_pellimark.box",
};

bool exists(const std::string& name) { return access(name.c_str(), F_OK) == 0; }

// The directory part of path with its slash ("" for none), and the rest.
std::string dir_part(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}
std::string leaf_part(const std::string& path) { return path.substr(dir_part(path).size()); }

// Paths of the temporary files of the set's outputs (only the box file's
// with box_only) that are in the outputs' directory, whichever run made them.
std::vector<std::string> temp_files_of(const Micrograph_Outputs& set, bool box_only)
{
    std::vector<std::string> found;
    const std::string dir = dir_part(set.final_name[OUT_BOX]);
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return found;
    while (const struct dirent* e = readdir(d)) {
        if (strncmp(e->d_name, ".corvane-", 9) != 0) continue;
        for (int k = box_only ? OUT_BOX : 0; k < OUT_KINDS; ++k)
            if (is_temp_name_for(e->d_name, leaf_part(set.final_name[k]))) {
                found.push_back(dir + e->d_name);
                break;
            }
    }
    closedir(d);
    return found;
}

// The ".part" file an earlier version wrote beside a final pick file.
std::string legacy_part_name(const std::string& final_name) { return final_name + ".part"; }

// Files as the file system sees them: device and inode where the file
// exists, else the path with its directory resolved (the path as given when
// the directory does not exist either).
class File_Identity {
public:
    std::string of(const std::string& path)
    {
        struct stat st;
        if (stat(path.c_str(), &st) == 0)
            return "i" + std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                   std::to_string(static_cast<unsigned long long>(st.st_ino));
        const size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
        return "p" + resolved_dir(dir) + "/" + leaf;
    }

private:
    std::string resolved_dir(const std::string& dir)
    {
        auto found = dirs_.find(dir);
        if (found != dirs_.end()) return found->second;
        char* real = realpath(dir.c_str(), nullptr);
        std::string resolved = real != nullptr ? std::string(real) : dir;
        free(real);
        dirs_[dir] = resolved;
        return resolved;
    }
    std::unordered_map<std::string, std::string> dirs_;
};

[[noreturn]] void refuse_overwrite(const char* text)
{
    printf("%s", text);
    CV_FATAL("check_outputs_spare_inputs",
             "an output would overwrite an input or another micrograph's output");
}

}  // namespace

int is_file_pellimark_done(const char* name)
{
    if (access(name, F_OK) != 0) return 0;
    if (access(name, R_OK) != 0) return 0;
    return 1;
}

const char* output_ending(Output_Kind kind) { return kEndings[kind]; }

bool output_is_written(Output_Kind kind, const Corvane_Para& para)
{
    switch (kind) {
    case OUT_RAW_PICKS: return true;
    case OUT_REJECTED: return para.write_rejected_box != 0;
    case OUT_LAVE: return para.write_lave_mic != 0;
    case OUT_LSIGMA: return para.write_lsigma_mic != 0;
    case OUT_MASK: return para.write_mic_mask != 0;
    case OUT_BGFREE: return para.write_bgfree_mic != 0;
    case OUT_CCMAX: return para.write_ccmax_mic != 0;
    case OUT_PARTICLES: return para.extract_raw != 0;
    case OUT_STAR: return para.write_star != 0;
    case OUT_BOX: return true;
    default: return false;
    }
}

void micrograph_outputs_init(Micrograph_Outputs& set, const char* micrograph)
{
    for (int k = 0; k < OUT_KINDS; ++k) {
        char name[CV_TEXT_BUFFER_SIZE];
        if (set_outname_by_suffix(name, micrograph, kEndings[k]) != 0)
            CV_FATAL("micrograph_outputs_init", "output file name too long");
        set.final_name[k] = name;
        set.temp_name[k].clear();
        set.begun[k] = false;
    }
}

std::string micrograph_outputs_lock_name(const Micrograph_Outputs& set)
{
    const std::string& box = set.final_name[OUT_BOX];
    return lock_name_of(box.c_str());
}

bool micrograph_outputs_lock(Micrograph_Outputs& set)
{
    return take_file_lock(set.lock, micrograph_outputs_lock_name(set).c_str(), "main") != LOCK_HELD;
}

void micrograph_outputs_unlock(Micrograph_Outputs& set) { release_file_lock(set.lock); }

bool micrograph_outputs_done(const Micrograph_Outputs& set)
{
    const bool final_picks = is_file_pellimark_done(set.final_name[OUT_BOX].c_str()) ||
                             is_file_pellimark_done(set.final_name[OUT_STAR].c_str());
    if (!final_picks) return false;
    return temp_files_of(set, true).empty() &&
           !exists(legacy_part_name(set.final_name[OUT_BOX])) &&
           !exists(legacy_part_name(set.final_name[OUT_STAR]));
}

void micrograph_outputs_remove_stale(const Micrograph_Outputs& set)
{
    // Also the temporary files of the box filter's own output, which carry
    // the box file's hash.
    for (const std::string& name : temp_files_of(set, false)) remove(name.c_str());
    remove(legacy_part_name(set.final_name[OUT_BOX]).c_str());
    remove(legacy_part_name(set.final_name[OUT_STAR]).c_str());
}

const char* micrograph_output_begin(Micrograph_Outputs& set, Output_Kind kind)
{
    set.begun[kind] = true;
    set.temp_name[kind] = temp_name_of(set.final_name[kind].c_str());
    temp_file_register(set.temp_name[kind], set.final_name[kind].c_str());
    return set.temp_name[kind].c_str();
}

void micrograph_output_drop(Micrograph_Outputs& set, Output_Kind kind)
{
    set.begun[kind] = false;
    temp_file_discard(set.temp_name[kind]);
}

void micrograph_outputs_commit(Micrograph_Outputs& set)
{
    // From the first rename on, the box file's temporary file marks the set
    // as unfinished until it is itself renamed, also after a failed rename.
    if (set.begun[OUT_BOX]) temp_file_settled(set.temp_name[OUT_BOX]);
    for (int k = 0; k < OUT_KINDS; ++k) {
        if (!set.begun[k]) continue;
        rename_temp_into_place(set.temp_name[k], set.final_name[k].c_str(), "main");
        set.begun[k] = false;
    }
}

void check_outputs_spare_inputs(const Corvane_Para& para)
{
    File_Identity identity;
    std::unordered_map<std::string, std::string> inputs;  // identity -> name
    for (int i = 0; i < para.nfiles; ++i) inputs.emplace(identity.of(para.files[i]), para.files[i]);
    if (strcasecmp(para.T, "NULL") != 0 && strcasecmp(para.T, "NONE") != 0)
        inputs.emplace(identity.of(para.T), para.T);
    // Inputs that a run would take for its own leftovers (rare: checked
    // against every micrograph's set).
    std::vector<std::string> inputs_named_as_temp;
    for (const auto& [id, name] : inputs)
        if (leaf_part(name).rfind(".corvane-", 0) == 0) inputs_named_as_temp.push_back(name);

    struct Owner {
        std::string micrograph, output;
    };
    std::unordered_map<std::string, Owner> outputs;  // identity of a final name -> its owner
    std::unordered_map<std::string, bool> micrographs_seen;
    std::string text;
    for (int i = 0; i < para.nfiles; ++i) {
        const char* micrograph = para.files[i];
        const std::string mic_id = identity.of(micrograph);
        // A micrograph named again writes the same set again.
        if (!micrographs_seen.emplace(mic_id, true).second) continue;
        Micrograph_Outputs set;
        micrograph_outputs_init(set, micrograph);

        // Files the run may remove or write for this micrograph: its lock
        // file, leftovers named as a temporary file of the set, ".part" files.
        std::vector<std::string> touched;
        touched.push_back(micrograph_outputs_lock_name(set));
        const std::string set_dir = dir_part(set.final_name[OUT_BOX]);
        for (const std::string& input : inputs_named_as_temp) {
            if (identity.of(dir_part(input).empty() ? "." : dir_part(input)) !=
                identity.of(set_dir.empty() ? "." : set_dir))
                continue;
            for (int k = 0; k < OUT_KINDS; ++k)
                if (is_temp_name_for(leaf_part(input), leaf_part(set.final_name[k])))
                    touched.push_back(input);
        }
        touched.push_back(legacy_part_name(set.final_name[OUT_BOX]));
        touched.push_back(legacy_part_name(set.final_name[OUT_STAR]));
        for (const std::string& name : touched) {
            auto input = inputs.find(identity.of(name));
            if (input == inputs.end()) continue;
            text = "The file " + name + ", which the run writes or removes as a temporary file "
                   "for micrograph " + micrograph + ", is the input " + input->second + ".\n";
            refuse_overwrite(text.c_str());
        }

        for (int k = 0; k < OUT_KINDS; ++k) {
            if (!output_is_written(static_cast<Output_Kind>(k), para)) continue;
            const std::string& name = set.final_name[k];
            const std::string id = identity.of(name);
            auto input = inputs.find(id);
            if (input != inputs.end()) {
                text = "The output file " + name + " of micrograph " + micrograph +
                       " would overwrite the input " + input->second + ".\n";
                refuse_overwrite(text.c_str());
            }
            auto other = outputs.emplace(id, Owner{micrograph, name});
            if (!other.second) {
                const Owner& o = other.first->second;
                text = "The output file " + name + " of micrograph " + micrograph +
                       " would overwrite the output file " + o.output + " of micrograph " +
                       o.micrograph + ".\n";
                refuse_overwrite(text.c_str());
            }
        }
    }
}
