// A micrograph's outputs as one set: names, the skip test, stale temporary
// files, renaming into place, and the check that no output overwrites an
// input or another micrograph's output.
#include "picker/pellimark50_output_set.h"

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "files/file_io.h"
#include "files/str_utils.h"
#include "files/temp_files.h"
#include "files/temp_listing.h"
#include "platform/report.h"

namespace {

const char* const kEndings[OUT_KINDS] = {
    "_nonunique.box", "_rejected.box", "_lave.mrc",       "_lsigma.mrc",     "_mask.mrc",
    "_bgfree.mrc",    "_ccmax.mrc",    "_particles.mrcs", "_pellimark.star", "_pellimark.box",
};

// The directory part of path with its slash ("" for none), and the rest.
std::string dir_part(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}
std::string leaf_part(const std::string& path) { return path.substr(dir_part(path).size()); }

// A folder as a user names it: "." for the current one, no trailing slash.
std::string folder_shown(const std::string& dir)
{
    if (dir.empty()) return ".";
    return dir.size() > 1 ? dir.substr(0, dir.size() - 1) : dir;
}

// The user name of uid, or its number.
std::string user_name(uid_t uid)
{
    const struct passwd* pw = getpwuid(uid);
    if (pw != nullptr) return pw->pw_name;
    return std::to_string(static_cast<unsigned long>(uid));
}

// Removes the leftover leaf of dir; one that cannot be removed is named once
// per run with its owner. unfinished: it marks the set as unfinished, so the
// micrograph is picked again while it stays.
void remove_leftover(const std::string& dir, const std::string& leaf, bool unfinished,
                     const std::string& micrograph)
{
    const std::string path = dir + leaf;
    struct stat st;
    const bool known = lstat(path.c_str(), &st) == 0;
    if (remove(path.c_str()) == 0 || errno == ENOENT) {
        temp_listing_forget(dir, leaf);
        return;
    }
    const int cause = errno;
    static std::unordered_set<std::string>* told = new std::unordered_set<std::string>();
    if (!told->insert(path).second) return;
    const std::string owner = known ? user_name(st.st_uid) : "unknown";
    if (unfinished)
        printf("Cannot remove %s, left behind by a run of user %s: %s; micrograph %s is picked "
               "again by every --do_unfinished run until it is removed.\n",
               path.c_str(), owner.c_str(), strerror(cause), micrograph.c_str());
    else
        printf("Cannot remove %s, left behind by a run of user %s: %s; it stays.\n", path.c_str(),
               owner.c_str(), strerror(cause));
}

// The ".part" file an earlier version wrote beside a final pick file.
std::string legacy_part_name(const std::string& final_name) { return final_name + ".part"; }

// Names as the file system sees them: the path with its directory resolved
// (the directory as given when it does not exist), the same for every
// spelling of one name whatever happens to its file, and the device and
// inode of the file a name leads to at the moment of the look. A path is
// written with the number of its folder among those met, which keeps the
// keys of the check's tables short.
class File_Identity {
public:
    // "<device>:<inode>" of the file name leads to now, "" where it leads to
    // none.
    static std::string of(const std::string& name)
    {
        struct stat st;
        if (stat(name.c_str(), &st) != 0) return "";
        return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
               std::to_string(static_cast<unsigned long long>(st.st_ino));
    }
    std::string path_of(const std::string& name)
    {
        const size_t slash = name.rfind('/');
        const size_t leaf = slash == std::string::npos ? 0 : slash + 1;
        return std::to_string(folder_of(name.substr(0, leaf))) + "/" + name.substr(leaf);
    }
    // The number of the folder dir (a directory part: "" or ending in a
    // slash) once resolved.
    size_t folder_of(const std::string& dir)
    {
        auto found = dirs_.find(dir);
        if (found != dirs_.end()) return found->second;
        char* real = realpath(dir.empty() ? "." : dir.c_str(), nullptr);
        const std::string resolved = real != nullptr ? std::string(real) : dir;
        free(real);
        const size_t number = folders_.emplace(resolved, folders_.size()).first->second;
        dirs_[dir] = number;
        return number;
    }

private:
    std::unordered_map<std::string, size_t> dirs_;     // as written -> number
    std::unordered_map<std::string, size_t> folders_;  // resolved -> number
};

// Whether names a and b are one file now: both open at once, so that
// neither's inode can be freed and handed to the other between the two looks
// (another run renaming in the folder frees inodes that the file system
// gives at once to its next files). A name that leads to no file is no file
// now.
bool same_file_now(const std::string& a, const std::string& b)
{
    const int fa = open(a.c_str(), O_PATH | O_CLOEXEC);
    const int fb = open(b.c_str(), O_PATH | O_CLOEXEC);
    struct stat sa, sb;
    const bool same = fa >= 0 && fb >= 0 && fstat(fa, &sa) == 0 && fstat(fb, &sb) == 0 &&
                      sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    return same;
}

// One name of the run as the check looked at it.
struct Looked {
    const std::string& name;  // the caller's, which outlives the look
    std::string path;
    std::string identity;  // "" where the name leads to no file
};

// A name met by the check: an input, or an output of a micrograph.
struct Met_Name {
    std::string name;
    std::string micrograph;   // "" for an input
    size_t same_identity;     // the name met before it with its identity, or kNone
};

const size_t kNone = static_cast<size_t>(-1);

// The names met so far: every one by its path, and every one that leads to a
// file by its identity, all names of one identity kept (a name whose file
// another run has replaced since its look stays under its old identity and
// must not hide the true partner of a later name).
struct Met_Names {
    std::vector<Met_Name> names;
    std::unordered_map<std::string, size_t> by_path;      // -> the name of that path
    std::unordered_map<std::string, size_t> by_identity;  // -> the last name of that identity

    void add(const Looked& looked, const std::string& micrograph)
    {
        if (!by_path.emplace(looked.path, names.size()).second) return;
        names.push_back({looked.name, micrograph, kNone});
        if (looked.identity.empty()) return;
        const auto last = by_identity.emplace(looked.identity, names.size() - 1);
        if (last.second) return;
        names.back().same_identity = last.first->second;
        last.first->second = names.size() - 1;
    }

    // The name met that looked is one file with: one of its path at once
    // (one path is one file, whatever happens to it meanwhile), else one of
    // its identity that is one file with it at one moment; nullptr for none.
    // Names of its identity that are two files at that moment go to unsure.
    const Met_Name* partner_of(const Looked& looked, std::vector<const Met_Name*>& unsure) const
    {
        const auto at_path = by_path.find(looked.path);
        if (at_path != by_path.end()) return &names[at_path->second];
        if (looked.identity.empty()) return nullptr;
        const auto of_identity = by_identity.find(looked.identity);
        if (of_identity == by_identity.end()) return nullptr;
        for (size_t i = of_identity->second; i != kNone; i = names[i].same_identity) {
            if (same_file_now(looked.name, names[i].name)) return &names[i];
            unsure.push_back(&names[i]);
        }
        return nullptr;
    }
};

// Two names whose identities matched at their looks, and which were two
// files at the moment both were open.
struct Unsure_Pair {
    std::string name, other;
    std::string clash;  // what the refusal says should they be one file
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
    struct stat st;
    if (stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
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
    set.micrograph = micrograph;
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
    const std::string name = micrograph_outputs_lock_name(set);
    const Lock_Result result = take_file_lock(set.lock, name.c_str(), "main");
    if (result == LOCK_HELD) {
        printf("Micrograph %s is being processed by another run. Skipped.\n",
               set.micrograph.c_str());
        return false;
    }
    if (result == LOCK_NOT_OPENED || result == LOCK_NOT_MARKED) {
        // Only the lock file's owner can tell whether a run of theirs is at
        // work, or remove it.
        struct stat st;
        const std::string owner = lstat(name.c_str(), &st) == 0 ? user_name(st.st_uid) : "unknown";
        printf("Micrograph %s is skipped, not done: its lock file %s belongs to user %s, and this "
               "run %s: %s.\n",
               set.micrograph.c_str(), name.c_str(), owner.c_str(),
               result == LOCK_NOT_OPENED ? "may not open it" : "cannot write into it",
               strerror(set.lock.cause));
        return false;
    }
    set.decisive = true;
    if (result == LOCK_NO_WRITE) return true;
    // A run that ended before its set was in place leaves its lock file; it
    // may have left files here since this run read the folder.
    if (set.lock.found) {
        temp_listing_reread(dir_part(set.final_name[OUT_BOX]));
        set.lock_stays = true;
    }
    return true;
}

void micrograph_outputs_check_kinds(const Micrograph_Outputs& set, const Corvane_Para& para)
{
    for (int k = 0; k < OUT_KINDS; ++k) {
        if (k != OUT_STAR && !output_is_written(static_cast<Output_Kind>(k), para)) continue;
        const std::string& name = set.final_name[k];
        struct stat st;
        if (stat(name.c_str(), &st) != 0 || S_ISREG(st.st_mode)) continue;
        printf("The output file %s of micrograph %s is %s, not a regular file: move it aside.\n",
               name.c_str(), set.micrograph.c_str(), file_kind_text(st.st_mode));
        CV_FATAL("main", "output file is not a regular file");
    }
}

namespace {

// The leftovers in the listing of dir that mark the set as unfinished and
// are still there: temporary files of the final box file (a run stopped
// while renaming its set, or before) and the ".part" files that earlier
// versions left beside an unfinished box or STAR file. Listed ones that
// another run has removed since (having redone the set) are forgotten.
std::vector<std::string> unfinished_marks(const Micrograph_Outputs& set, const std::string& dir)
{
    std::vector<std::string> listed = listed_temp_files_of(dir, leaf_part(set.final_name[OUT_BOX]));
    for (int k : {OUT_BOX, OUT_STAR}) {
        const std::string part = leaf_part(legacy_part_name(set.final_name[k]));
        if (listed_part_file(dir, part)) listed.push_back(part);
    }
    std::vector<std::string> marks;
    for (const std::string& leaf : listed) {
        struct stat st;
        if (lstat((dir + leaf).c_str(), &st) != 0 && errno == ENOENT)
            temp_listing_forget(dir, leaf);
        else
            marks.push_back(leaf);
    }
    return marks;
}

// The final names a run that redoes the set replaces or removes: those it
// writes, and the two final pick files, which tell the skip test that the
// set is done.
bool replaced_by_run(int kind, const Corvane_Para& para)
{
    return kind == OUT_BOX || kind == OUT_STAR ||
           output_is_written(static_cast<Output_Kind>(kind), para);
}

// A lock file that stays while the set may be unfinished may go once no
// mark of an unfinished set remains in dir: at exit too from now on.
bool let_lock_file_go_when_unmarked(Micrograph_Outputs& set, const std::string& dir)
{
    if (!set.lock_stays) return true;
    if (temp_listing_read(dir) != 0 || !unfinished_marks(set, dir).empty()) return false;
    set.lock_stays = false;
    remove_at_exit(set.lock.name);
    return true;
}

}  // namespace

void micrograph_outputs_unlock(Micrograph_Outputs& set)
{
    // A lock file on a file system that cannot be written cannot go.
    if (set.lock.fd >= 0 &&
        (set.lock.read_only ||
         !let_lock_file_go_when_unmarked(set, dir_part(set.final_name[OUT_BOX]))))
        leave_file_lock(set.lock);
    else
        release_file_lock(set.lock);
}

bool micrograph_outputs_done(const Micrograph_Outputs& set)
{
    const std::string dir = dir_part(set.final_name[OUT_BOX]);
    const int cause = temp_listing_read(dir);
    if (cause != 0) {
        if (!set.decisive) return false;
        printf("Cannot list the folder %s: %s; without its listing a complete set of outputs "
               "cannot be told from a half-written one.\n",
               folder_shown(dir).c_str(), strerror(cause));
        CV_FATAL("main", "list folder failed.");
    }
    const bool final_picks = is_file_pellimark_done(set.final_name[OUT_BOX].c_str()) ||
                             is_file_pellimark_done(set.final_name[OUT_STAR].c_str());
    return final_picks && unfinished_marks(set, dir).empty();
}

void micrograph_outputs_remove_stale(Micrograph_Outputs& set)
{
    // Nothing can be removed where the file system cannot be written.
    if (set.lock.fd < 0 || set.lock.read_only) return;
    const std::string dir = dir_part(set.final_name[OUT_BOX]);
    if (temp_listing_read(dir) != 0) return;  // nothing of it can be found
    // A set marked as unfinished is not one run's complete set: its final
    // pick files go before the marks do, so that a run stopped from here on
    // (or failing) before its own set is in place leaves nothing that the
    // skip test takes for done. The marks stay where they cannot go.
    bool marks_stay = false;
    if (!unfinished_marks(set, dir).empty())
        for (int k : {OUT_BOX, OUT_STAR})
            if (remove(set.final_name[k].c_str()) != 0 && errno != ENOENT) marks_stay = true;
    // Also the temporary files of the box filter's own output, which carry
    // the box file's hash.
    for (int k = 0; k < OUT_KINDS; ++k) {
        if (k == OUT_BOX && marks_stay) continue;
        for (const std::string& leaf : listed_temp_files_of(dir, leaf_part(set.final_name[k])))
            remove_leftover(dir, leaf, k == OUT_BOX, set.micrograph);
    }
    if (marks_stay) return;
    for (int k : {OUT_BOX, OUT_STAR}) {
        const std::string leaf = leaf_part(legacy_part_name(set.final_name[k]));
        if (listed_part_file(dir, leaf)) remove_leftover(dir, leaf, true, set.micrograph);
    }
    let_lock_file_go_when_unmarked(set, dir);
}

bool micrograph_outputs_replaceable(const Micrograph_Outputs& set, const Corvane_Para& para)
{
    const uid_t me = geteuid();
    const std::string dir = dir_part(set.final_name[OUT_BOX]);
    struct stat folder;
    // The superuser, the folder's owner, and everyone in a folder without
    // the sticky bit may replace any file there (a folder this user cannot
    // write is told apart before).
    if (me == 0 || stat(dir.empty() ? "." : dir.c_str(), &folder) != 0 ||
        (folder.st_mode & S_ISVTX) == 0 || folder.st_uid == me)
        return true;
    std::vector<std::string> names;
    for (int k = 0; k < OUT_KINDS; ++k)
        if (replaced_by_run(k, para)) names.push_back(set.final_name[k]);
    if (temp_listing_read(dir) == 0)
        for (const std::string& leaf : unfinished_marks(set, dir)) names.push_back(dir + leaf);
    for (const std::string& name : names) {
        struct stat st;
        if (lstat(name.c_str(), &st) != 0 || st.st_uid == me) continue;
        printf("Micrograph %s is skipped, not done: %s belongs to user %s, and only its owner may "
               "replace or remove it in this folder (sticky bit).\n",
               set.micrograph.c_str(), name.c_str(), user_name(st.st_uid).c_str());
        return false;
    }
    return true;
}

void micrograph_outputs_writable(const Micrograph_Outputs& set)
{
    const std::string dir = dir_part(set.final_name[OUT_BOX]);
    // A lock file left in the folder (by a run of a user who could write
    // there) may be taken where nothing can be written: the folder itself
    // tells, or the file system, where it is read-only.
    const bool can_write = set.lock.cause == 0 && !set.lock.read_only &&
                           faccessat(AT_FDCWD, dir.empty() ? "." : dir.c_str(), W_OK | X_OK,
                                     AT_EACCESS) == 0;
    if (can_write) return;
    // The lock file's line alone does not tell the user where to run instead.
    printf("Cannot write in the folder %s: the outputs of a micrograph are written beside it; run "
           "where you can write, for example in a folder of links to the micrographs.\n",
           folder_shown(dir).c_str());
    if (set.lock.cause != 0)
        fail_file_lock(micrograph_outputs_lock_name(set).c_str(), set.lock.cause, "main");
    CV_FATAL("main", "cannot write in the folder of the outputs");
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
    // So does the lock file: a run that read the folder before finds it and
    // reads the folder again.
    if (set.begun[OUT_BOX]) temp_file_settled(set.temp_name[OUT_BOX]);
    if (set.lock.fd >= 0) temp_file_settled(set.lock.name);
    for (int k = 0; k < OUT_KINDS; ++k) {
        if (!set.begun[k]) continue;
        rename_temp_into_place(set.temp_name[k], set.final_name[k].c_str(), "main");
        set.begun[k] = false;
    }
    set.lock_stays = false;  // the set is whole
}

namespace {

// A look at every name of the run for an output that is an input or another
// micrograph's output: the text of the first clash found, or "" for none.
// Names of one path clash at once; names of one identity clash where they are
// one file at one moment, and are unsure pairs where they are not (the look
// goes on with the rest).
std::string clash_at_one_look(const Corvane_Para& para, std::vector<Unsure_Pair>& unsure_pairs)
{
    File_Identity identity;
    const auto look = [&identity](const std::string& name) {
        return Looked{name, identity.path_of(name), File_Identity::of(name)};
    };
    std::vector<std::string> input_names(para.files, para.files + para.nfiles);
    if (strcasecmp(para.T, "NULL") != 0 && strcasecmp(para.T, "NONE") != 0)
        input_names.push_back(para.T);
    Met_Names inputs, outputs;
    for (const std::string& name : input_names) inputs.add(look(name), "");
    // Inputs that a run would take for its own leftovers (rare: checked
    // against every micrograph's set).
    std::vector<std::string> inputs_named_as_temp;
    for (const std::string& name : input_names)
        if (leaf_part(name).rfind(".corvane-", 0) == 0) inputs_named_as_temp.push_back(name);
    // The clash of looked with a name met, in the words of text; names of its
    // identity that are two files now become unsure pairs.
    const auto clash_with = [&unsure_pairs](const Met_Names& met, const Looked& looked,
                                            const auto& text) {
        std::vector<const Met_Name*> unsure;
        const Met_Name* partner = met.partner_of(looked, unsure);
        for (const Met_Name* other : unsure)
            unsure_pairs.push_back({looked.name, other->name, text(*other)});
        return partner != nullptr ? text(*partner) : std::string();
    };

    std::unordered_map<std::string, std::string> sets;  // path of a set's box file -> micrograph
    for (int i = 0; i < para.nfiles; ++i) {
        const std::string micrograph = para.files[i];
        Micrograph_Outputs set;
        micrograph_outputs_init(set, micrograph.c_str());
        // A micrograph named again (the same path, or the same file at one
        // moment) writes the same set again.
        const auto seen = sets.emplace(identity.path_of(set.final_name[OUT_BOX]), micrograph);
        const std::string& before = seen.first->second;
        if (!seen.second && (identity.path_of(before) == identity.path_of(micrograph) ||
                             same_file_now(before, micrograph)))
            continue;

        // Files the run may remove or write for this micrograph: its lock
        // file, leftovers named as a temporary file of the set, ".part" files.
        std::vector<std::string> touched;
        touched.push_back(micrograph_outputs_lock_name(set));
        const size_t set_folder = identity.folder_of(dir_part(set.final_name[OUT_BOX]));
        for (const std::string& input : inputs_named_as_temp) {
            if (identity.folder_of(dir_part(input)) != set_folder) continue;
            for (int k = 0; k < OUT_KINDS; ++k)
                if (is_temp_name_for(leaf_part(input), leaf_part(set.final_name[k])))
                    touched.push_back(input);
        }
        touched.push_back(legacy_part_name(set.final_name[OUT_BOX]));
        touched.push_back(legacy_part_name(set.final_name[OUT_STAR]));
        for (const std::string& name : touched) {
            const std::string clash = clash_with(inputs, look(name), [&](const Met_Name& input) {
                return "The file " + name + ", which the run writes or removes as a temporary " +
                       "file for micrograph " + micrograph + ", is the input " + input.name + ".\n";
            });
            if (!clash.empty()) return clash;
        }

        for (int k = 0; k < OUT_KINDS; ++k) {
            if (!output_is_written(static_cast<Output_Kind>(k), para)) continue;
            const std::string& name = set.final_name[k];
            const Looked looked = look(name);
            std::string clash = clash_with(inputs, looked, [&](const Met_Name& input) {
                return "The output file " + name + " of micrograph " + micrograph +
                       " would overwrite the input " + input.name + ".\n";
            });
            if (clash.empty())
                clash = clash_with(outputs, looked, [&](const Met_Name& output) {
                    return "The output file " + name + " of micrograph " + micrograph +
                           " would overwrite the output file " + output.name + " of micrograph " +
                           output.micrograph + ".\n";
                });
            if (!clash.empty()) return clash;
            outputs.add(looked, micrograph);
        }
    }
    return "";
}

}  // namespace

void check_outputs_spare_inputs(const Corvane_Para& para)
{
    std::vector<Unsure_Pair> unsure_pairs;
    const std::string clash = clash_at_one_look(para, unsure_pairs);
    if (!clash.empty()) refuse_overwrite(clash.c_str());
    // Two names are one file only where they are at one moment. A pair whose
    // identities matched at the look but which were two files once both were
    // open is looked at again by itself: a name that leads to another run's
    // file being renamed into place may be between two files just then, and
    // a real clash is one file at every moment after that. A pair never one
    // file at one moment came from other runs renaming in the folder.
    const int kPairLooks = 3;
    for (const Unsure_Pair& pair : unsure_pairs)
        for (int look = 0; look < kPairLooks; ++look)
            if (same_file_now(pair.name, pair.other)) refuse_overwrite(pair.clash.c_str());
}

void check_output_name_limits(const Corvane_Para& para)
{
    std::unordered_map<std::string, long> limits;  // folder -> longest name it takes
    for (int i = 0; i < para.nfiles; ++i) {
        Micrograph_Outputs set;
        micrograph_outputs_init(set, para.files[i]);
        const std::string dir = dir_part(set.final_name[OUT_BOX]);
        auto limit = limits.find(dir);
        if (limit == limits.end()) {
            const long most = pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
            limit = limits.emplace(dir, most).first;
        }
        if (limit->second < 0) continue;  // no limit known (or no folder: the read fails later)
        std::string longest;
        for (int k = 0; k < OUT_KINDS; ++k) {
            const std::string leaf = leaf_part(set.final_name[k]);
            const bool written = output_is_written(static_cast<Output_Kind>(k), para);
            if (written && leaf.size() > longest.size()) longest = leaf;
        }
        if (static_cast<long>(longest.size()) <= limit->second) continue;
        printf("The output file %s%s of micrograph %s has a name of %zu bytes; the file "
               "system of its folder takes names of at most %ld.\n",
               dir.c_str(), longest.c_str(), para.files[i], longest.size(), limit->second);
        CV_FATAL("check_output_name_limits", "output file name too long");
    }
}
