// A micrograph's outputs as one set: names, the skip test, stale temporary
// files, renaming into place, and the check that no output overwrites an
// input or another micrograph's output.
#include "picker/pellimark50_output_set.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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
        set.temp_name[k] = temp_name_of(name);
        set.begun[k] = false;
    }
}

bool micrograph_outputs_done(const Micrograph_Outputs& set)
{
    const bool final_picks = is_file_pellimark_done(set.final_name[OUT_BOX].c_str()) ||
                             is_file_pellimark_done(set.final_name[OUT_STAR].c_str());
    if (!final_picks) return false;
    return !exists(set.temp_name[OUT_BOX]) &&
           !exists(legacy_part_name(set.final_name[OUT_BOX])) &&
           !exists(legacy_part_name(set.final_name[OUT_STAR]));
}

void micrograph_outputs_remove_stale(const Micrograph_Outputs& set)
{
    for (int k = 0; k < OUT_KINDS; ++k) {
        // Also the temporary file of the box filter's own output.
        remove(temp_name_of(set.temp_name[k].c_str()).c_str());
        remove(set.temp_name[k].c_str());
    }
    remove(legacy_part_name(set.final_name[OUT_BOX]).c_str());
    remove(legacy_part_name(set.final_name[OUT_STAR]).c_str());
}

const char* micrograph_output_begin(Micrograph_Outputs& set, Output_Kind kind)
{
    set.begun[kind] = true;
    temp_file_created(set.temp_name[kind], set.final_name[kind].c_str());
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

        // Files the run may remove or write for this micrograph.
        std::vector<std::string> touched;
        for (int k = 0; k < OUT_KINDS; ++k) {
            touched.push_back(set.temp_name[k]);
            touched.push_back(temp_name_of(set.temp_name[k].c_str()));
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
