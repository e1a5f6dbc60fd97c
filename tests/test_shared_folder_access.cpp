// Folders as a facility shares them: thousands of finished micrographs that
// --do_unfinished passes over again and again, several users (other users'
// locks, a folder with the sticky bit), folders a user may not write or list,
// names that are not regular files, and names the file system cannot hold.
// Runs as another user go through setpriv as uid and gid 65534 where this
// process is root; such tests are skipped with the reason where it cannot
// change user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "other_user.h"
#include "program_runs.h"

using namespace other_user;
using namespace program_runs;

namespace {

const std::vector<std::string> kSettings = {"--diameter", "100", "--apixM", "2"};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

bool has(const ProgramRun& r, const std::string& text)
{
    return r.console.find(text) != std::string::npos;
}

// A micrograph, picked (its finished set beside it) unless bare.
void add_micrograph(const fs::path& dir, const std::string& name, bool finished,
                    unsigned seed = 7, int side = 256)
{
    write_micrograph(dir / (name + ".mrc"), side, side, {{60, 60}, {180, 90}}, seed);
    fs::permissions(dir / (name + ".mrc"), fs::perms(0644));
    if (!finished) return;
    const ProgramRun r = run_program(dir, with(kSettings, {name + ".mrc"}));
    ASSERT_EQ(r.status, 0) << r.console;
}

// The leftover temporary box file of micrograph name that a run killed while
// renaming its set leaves.
std::string plant_leftover_box(const fs::path& dir, const std::string& name)
{
    const std::string temp = temp_name_of((dir / (name + "_pellimark.box")).c_str());
    std::ofstream(temp) << "half\n";
    return temp;
}

std::string lock_of(const fs::path& dir, const std::string& name)
{
    return lock_name_of((dir / (name + "_pellimark.box")).c_str());
}

// Many finished micrographs in two folders, one unfinished first (so that the
// run picks it and looks ahead over all the others): each folder is read
// once, not once per micrograph.
TEST(FolderListing, SkippingReadsEachFolderOnce)
{
    const fs::path dir = fresh_scratch_dir("scale");
    fs::create_directory(dir / "sub");
    add_micrograph(dir, "model", true);
    std::vector<std::string> names = {"todo.mrc"};
    fs::copy_file(dir / "model.mrc", dir / "todo.mrc");
    for (int i = 0; i < 60; ++i) {
        const std::string name = (i % 3 == 0 ? "sub/m" : "m") + std::to_string(i);
        fs::create_hard_link(dir / "model.mrc", dir / (name + ".mrc"));
        for (const char* ending : {"_pellimark.box", "_pellimark.star", "_nonunique.box",
                                   "_rejected.box"})
            fs::copy_file(dir / (std::string("model") + ending), dir / (name + ending));
        names.push_back(name + ".mrc");
    }
    std::vector<std::string> argv = with({CORVANE_CPU, "--do_unfinished"}, kSettings);
    const RunResult r = run_process(with(argv, names), dir.string(), true,
                                    probing({"CORVANE_TEST_COUNT_FOLDER_READS"}));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("File todo.mrc finished."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Micrograph sub/m57.mrc has already been processed."), std::string::npos);
    EXPECT_NE(r.out.find("folder reads: 2\n"), std::string::npos)
        << r.out.substr(r.out.find("folder reads"));
}

// Lock files of other users and of runs that ended: the run (as another
// user) skips a micrograph whose lock a live process holds, takes every lock
// whose holder has gone (one it may only read once a run has marked it), and
// picks the micrograph; where flock needs write
// access (a network file system), another user's lock file cannot be locked,
// which the run says before it skips the micrograph as held.
TEST(SharedFolderUsers, OtherUsersLocksAreRespectedAndStaleOnesTaken)
{
    SKIP_WITHOUT_OTHER_USER();
    struct Case {
        const char* name;
        // Prepares a's lock in dir; returns a descriptor to hold, or -1.
        std::function<int(const fs::path&)> lock;
        bool held;
        bool locks_need_write = false;
    };
    const std::vector<Case> cases = {
        {"another user's live lock",
         [](const fs::path& d) {
             const int fd = open(lock_of(d, "a").c_str(), O_RDWR | O_CREAT, 0644);
             flock(fd, LOCK_EX);
             return fd;
         },
         true},
        {"another user's stale lock that a run has held since its creation",
         [](const fs::path& d) {
             std::ofstream(lock_of(d, "a")) << "h";
             fs::permissions(lock_of(d, "a"), fs::perms(0644));
             return -1;
         },
         false},
        {"our own stale lock",
         [](const fs::path& d) {
             close(open(lock_of(d, "a").c_str(), O_RDWR | O_CREAT, 0644));
             EXPECT_EQ(chown(lock_of(d, "a").c_str(), kOtherUser, kOtherUser), 0);
             return -1;
         },
         false},
        {"the lock and leftovers of a run killed while renaming",
         [](const fs::path& d) {
             const ProgramRun killed = run_program(d, with(kSettings, {"a.mrc"}), Limits{-1, 2});
             EXPECT_EQ(killed.signal, SIGKILL) << killed.console;
             struct stat st;
             EXPECT_EQ(stat(lock_of(d, "a").c_str(), &st), 0);
             // Made so that every user who may write the folder may lock it.
             EXPECT_EQ(st.st_mode & 0777, 0666u) << "mode " << std::oct << (st.st_mode & 0777);
             EXPECT_FALSE(temp_files_in(d).empty());
             return -1;
         },
         false},
        {"another user's stale lock where a lock needs write access",
         [](const fs::path& d) {
             close(open(lock_of(d, "a").c_str(), O_RDWR | O_CREAT, 0644));
             return -1;
         },
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = folder_for_users("users", fs::perms(0777));
        add_micrograph(dir, "a", false, 11);
        add_micrograph(dir, "b", false, 12);
        const int held = c.lock(dir);
        const ProgramRun r = run_as_other_user(
            dir, with(kSettings, {"--do_unfinished", "a.mrc", "b.mrc"}),
            c.locks_need_write ? std::vector<std::string>{"CORVANE_TEST_FLOCK_NEEDS_WRITE"}
                               : std::vector<std::string>{});
        EXPECT_EQ(r.status, 0) << r.console;
        const std::string cannot_lock =
            "Cannot lock file " + lock_of(fs::path(), "a") +
            ": Bad file descriptor; it is another user's, and this file system locks only files "
            "a run may write.\n";
        EXPECT_EQ(has(r, c.locks_need_write ? cannot_lock : "Cannot lock"), c.locks_need_write)
            << r.console;
        EXPECT_TRUE(has(r, "File b.mrc finished.")) << r.console;
        if (c.held) {
            EXPECT_TRUE(has(r, "Micrograph a.mrc is being processed by another run. Skipped.\n"))
                << r.console;
            EXPECT_FALSE(fs::exists(dir / "a_pellimark.box"));
            EXPECT_TRUE(fs::exists(lock_of(dir, "a")));  // never removed by a run not holding it
        } else {
            EXPECT_TRUE(has(r, "File a.mrc finished.")) << r.console;
            EXPECT_FALSE(fs::exists(lock_of(dir, "a")));
        }
        if (held >= 0) close(held);
        fs::remove(lock_of(dir, "a"));
        EXPECT_EQ(temp_files_in(dir), std::vector<std::string>());
        fs::remove_all(dir);
    }
}

// A read-only folder: finished micrographs are skipped as done without a
// lock; one that would have to be picked ends the run, before any work, with
// a line naming the folder and saying where the outputs go, then the lock
// file's line; or, where a run killed there earlier left its lock file
// (which anyone may lock), then the run's fatal line.
TEST(SharedFolderUsers, AReadOnlyFolderSkipsWhatIsDoneAndNamesTheFolderOtherwise)
{
    const bool root = geteuid() == 0;
    if (root) SKIP_WITHOUT_OTHER_USER();
    struct Case {
        const char* name;
        bool b_finished, stale_lock;
    };
    const Case cases[] = {
        {"all finished", true, false},
        {"b unfinished", false, false},
        {"b unfinished, its lock file left by a killed run", false, true},
    };
    const std::string folder_line =
        "Cannot write in the folder .: the outputs of a micrograph are written beside it; run "
        "where you can write, for example in a folder of links to the micrographs.\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = folder_for_users("read_only", fs::perms(0755));
        add_micrograph(dir, "a", true, 11);
        add_micrograph(dir, "b", c.b_finished, 12);
        if (c.stale_lock) {
            std::ofstream(lock_of(dir, "b")) << "h";
            fs::permissions(lock_of(dir, "b"), fs::perms(0666));
        }
        if (!root) fs::permissions(dir, fs::perms(0555));
        const auto before = dir_contents(dir);
        const std::vector<std::string> args =
            with(kSettings, {"--do_unfinished", "a.mrc", "b.mrc"});
        const ProgramRun r = root ? run_as_other_user(dir, args) : run_program(dir, args);
        EXPECT_TRUE(has(r, "Micrograph a.mrc has already been processed. Automatically skipped."))
            << r.console;
        if (c.b_finished) {
            EXPECT_EQ(r.status, 0) << r.console;
            EXPECT_TRUE(has(r, "Micrograph b.mrc has already been processed.")) << r.console;
        } else {
            EXPECT_EQ(r.status, 1) << r.console;
            const std::string after =
                c.stale_lock ? "Error while processing micrograph b.mrc:\nError in function main()"
                             : "Cannot lock file " + lock_of(fs::path(), "b") +
                                   ": Permission denied.\n";
            EXPECT_TRUE(has(r, folder_line + after)) << r.console;
            EXPECT_FALSE(has(r, "READING")) << r.console;
        }
        EXPECT_EQ(differences(dir_contents(dir), before), "");
        fs::permissions(dir, fs::perms(0755));
        fs::remove_all(dir);
    }
}

// A folder that can be written but not listed (mode 0333): a half-renamed set
// (a leftover temporary box file beside the old final one) cannot be told
// from a complete one, so the run ends before it decides.
TEST(SharedFolderUsers, AFolderThatCannotBeListedEndsTheRun)
{
    SKIP_WITHOUT_OTHER_USER();
    const fs::path dir = folder_for_users("unlisted", fs::perms(0755));
    add_micrograph(dir, "a", true);
    plant_leftover_box(dir, "a");
    fs::permissions(dir, fs::perms(0333));
    const ProgramRun r = run_as_other_user(dir, with(kSettings, {"--do_unfinished", "a.mrc"}));
    fs::permissions(dir, fs::perms(0755));
    EXPECT_EQ(r.status, 1) << r.console;
    EXPECT_TRUE(has(r, "Cannot list the folder .: Permission denied; without its listing a "
                       "complete set of outputs cannot be told from a half-written one.\n"))
        << r.console;
    EXPECT_FALSE(has(r, "already been processed")) << r.console;
    EXPECT_FALSE(has(r, "Template 001")) << r.console;
}

// A folder with the sticky bit (mode 1777), where only a file's owner may
// replace or remove it: a user who runs again what another user ran there,
// or whose finished set has another user's leftover beside it, is told so
// for each such micrograph before any work, leaves nothing behind and goes
// on; the sets stay as they were, and the owner's --do_unfinished run finds
// them done.
TEST(SharedFolderUsers, InAStickyFolderAnotherUsersFilesAreNamedBeforeAnyWork)
{
    SKIP_WITHOUT_OTHER_USER();
    struct Case {
        const char* name;
        // Prepares the folder; returns the file named for a.
        std::function<std::string(const fs::path&)> prepare;
        std::vector<std::string> args;
        int refused;
        bool owner_is_root;  // whose --do_unfinished run is tried after
    };
    const std::vector<Case> cases = {
        {"the same command run again by another user",
         [](const fs::path& d) {
             add_micrograph(d, "a", true, 11);
             add_micrograph(d, "b", true, 12);
             return std::string("a_nonunique.box");
         },
         with(kSettings, {"a.mrc", "b.mrc"}), 2, true},
        {"another user's leftover beside a finished set",
         [](const fs::path& d) {
             add_micrograph(d, "a", false, 11);
             const ProgramRun own =
                 run_as_other_user(d, with(kSettings, {"--do_unfinished", "a.mrc"}));
             EXPECT_EQ(own.status, 0) << own.console;
             return fs::path(plant_leftover_box(d, "a")).filename().string();
         },
         with(kSettings, {"--do_unfinished", "a.mrc"}), 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = folder_for_users("sticky", fs::perms(01777));
        const std::string named = c.prepare(dir);
        const auto before = dir_contents(dir);
        const ProgramRun r = run_as_other_user(dir, c.args);
        EXPECT_EQ(r.status, 0) << r.console;
        EXPECT_TRUE(has(r, "Micrograph a.mrc is skipped, not done: " + named +
                               " belongs to user root, and only its owner may replace or remove "
                               "it in this folder (sticky bit).\n"))
            << r.console;
        EXPECT_TRUE(has(r, "Micrographs skipped for files of other users that this run may not "
                           "replace, not done: " +
                               std::to_string(c.refused) + ".\nMicrographs picked by this run: 0 "))
            << r.console;
        EXPECT_FALSE(has(r, "Template 001")) << r.console;
        EXPECT_EQ(differences(dir_contents(dir), before), "");
        if (c.owner_is_root) {
            const ProgramRun owner = run_program(dir, with({"--do_unfinished"}, c.args));
            EXPECT_EQ(owner.status, 0) << owner.console;
            EXPECT_FALSE(has(owner, "Template 001")) << owner.console;
            for (const char* m : {"a", "b"})
                EXPECT_TRUE(has(owner, std::string("Micrograph ") + m +
                                           ".mrc has already been processed."))
                    << owner.console;
        }
        fs::remove_all(dir);
    }
}

// Lock files of a user whose umask keeps others out (027, 077), met by
// another user's run: the lock of a live run (standing before its set's
// renames, or while it makes its lock file) and the lock file left by a run
// killed there; a lock file the user cannot even open counts as held, named
// with its owner. The run goes on in every case: a is skipped as held or
// picked, b is picked.
TEST(SharedFolderUsers, UnderAnyUmaskAnotherUsersLockFilesLetTheRunGoOn)
{
    SKIP_WITHOUT_OTHER_USER();
    // Rename 3 is the set's first rename into place, after the box filter's two.
    struct Case {
        const char* name;
        std::string probe;  // where the first user's run stops (SIGSTOP) or is killed
        bool live;          // that run still holds a's lock when the other user's run meets it
    };
    const std::vector<Case> cases = {
        {"a run standing before its renames", "CORVANE_TEST_SIGNAL_AT=3:19:rename", true},
        {"a run killed before its renames", "CORVANE_TEST_SIGNAL_AT=3:9:rename", false},
        {"a run stopped while it makes its lock file", "CORVANE_TEST_SIGNAL_AT=1:19:fchmod", false},
        {"a run killed while it makes its lock file", "CORVANE_TEST_SIGNAL_AT=1:9:fchmod", false},
        {"a lock file this user cannot open", "", true},
    };
    const std::string held_line = "Micrograph a.mrc is being processed by another run. Skipped.\n";
    const std::string unopened_line = "Micrograph a.mrc is skipped, not done: its lock file " +
                                      lock_of(fs::path(), "a") +
                                      " belongs to user root, and this run may not open it: "
                                      "Permission denied.\n";
    for (mode_t mask : {027, 077}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (mask == 027 ? ", umask 027" : ", umask 077"));
            const fs::path dir = folder_for_users("umask", fs::perms(0777));
            add_micrograph(dir, "a", false, 11);
            add_micrograph(dir, "b", false, 12);
            const std::vector<std::string> args =
                with(kSettings, {"--do_unfinished", "a.mrc", "b.mrc"});
            ProgramRun other;
            if (c.probe.empty()) {
                const mode_t was = umask(mask);
                close(open(lock_of(dir, "a").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
                umask(was);
                other = run_as_other_user(dir, args);
            } else {
                bool stopped = false;
                const ProgramRun first = run_probed(
                    with({CORVANE_CPU}, with(kSettings, {"a.mrc"})), dir, {c.probe},
                    [mask] { umask(mask); }, [&](pid_t) { other = run_as_other_user(dir, args); },
                    &stopped);
                if (first.signal == SIGKILL) {
                    other = run_as_other_user(dir, args);
                } else {
                    EXPECT_TRUE(stopped) << first.console;
                    EXPECT_EQ(first.status, 0) << first.console;
                }
            }
            EXPECT_EQ(other.status, 0) << other.console;
            EXPECT_FALSE(has(other, "Cannot lock")) << other.console;
            EXPECT_TRUE(has(other, "File b.mrc finished.")) << other.console;
            EXPECT_EQ(has(other, c.probe.empty() ? unopened_line : held_line), c.live)
                << other.console;
            EXPECT_EQ(has(other, "File a.mrc finished."), !c.live) << other.console;
            if (c.probe.empty()) fs::remove(lock_of(dir, "a"));
            EXPECT_EQ(temp_files_in(dir), std::vector<std::string>());
            fs::remove_all(dir);
        }
    }
}

// Lock files of another user (root) that this user may not open, or may
// only read while they hold no run's mark: the run skips the micrograph, not
// done, with one line naming the lock file as the user would find it, its
// owner and the cause, leaves the lock file as it is and goes on.
TEST(SharedFolderUsers, ALockFileThatCannotBeOpenedOrMarkedIsNamedWithItsOwner)
{
    SKIP_WITHOUT_OTHER_USER();
    struct Case {
        const char* name;
        std::string folder;  // of the micrographs, under the run's folder
        fs::perms mode;      // of the lock file
        const char* why;
    };
    const Case cases[] = {
        {"unreadable", "", fs::perms(0600), "may not open it: Permission denied"},
        {"read-only", "", fs::perms(0644), "cannot write into it: Permission denied"},
        {"read-only, in a folder below", "sub/", fs::perms(0644),
         "cannot write into it: Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path top = folder_for_users("lock_lines", fs::perms(0777));
        const fs::path dir = top / c.folder;
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms(0777));
        add_micrograph(dir, "a", false, 11);
        add_micrograph(dir, "b", false, 12);
        close(open(lock_of(dir, "a").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        fs::permissions(lock_of(dir, "a"), c.mode);
        const ProgramRun r =
            run_as_other_user(top, with(kSettings, {c.folder + "a.mrc", c.folder + "b.mrc"}));
        EXPECT_EQ(r.status, 0) << r.console;
        EXPECT_TRUE(has(r, "Micrograph " + c.folder + "a.mrc is skipped, not done: its lock file " +
                               lock_of(fs::path(c.folder), "a") + " belongs to user root, and " +
                               "this run " + c.why + ".\n"))
            << r.console;
        EXPECT_TRUE(has(r, "File " + c.folder + "b.mrc finished.")) << r.console;
        RunCounts want;
        want.picked = 1;
        want.final_picks = picks_in(dir / "b_pellimark.box");
        want.skipped_done = 0;
        want.skipped_held = 1;
        EXPECT_EQ(counts_of(r.console), want) << r.console;
        EXPECT_FALSE(fs::exists(dir / "a_pellimark.box"));
        struct stat st = {};
        EXPECT_EQ(stat(lock_of(dir, "a").c_str(), &st), 0) << "the run removed the lock file";
        EXPECT_EQ(st.st_size, 0);  // never written into by a run that does not hold it
        EXPECT_EQ(st.st_uid, 0u);
        fs::remove(lock_of(dir, "a"));
        EXPECT_EQ(temp_files_in(dir), std::vector<std::string>());
        fs::remove_all(top);
    }
}

// A run T that takes a lock file its creator C has made and not yet locked
// marks it, so that C reads the folder again. Where T cannot (the file still
// read-only for T, as a folder's default ACL leaves it until C's change of
// mode; a write that fails), T leaves a alone: C then picks it. Where C's
// mode reaches the file before T's lock, T opens it again, writes its mark
// and picks a. Either way the folder ends as a lone run leaves it.
TEST(SharedFolderUsers, ARunThatCannotMarkALockFileLeavesTheMicrographToItsCreator)
{
    SKIP_WITHOUT_OTHER_USER();
    const std::vector<std::string> args = with(kSettings, {"a.mrc", "b.mrc"});
    const fs::path lone_dir = fresh_scratch_dir("mark_lone");
    add_micrograph(lone_dir, "a", false, 11);
    add_micrograph(lone_dir, "b", false, 12);
    ASSERT_EQ(run_program(lone_dir, args).status, 0);
    const auto want = dir_contents(lone_dir);
    const std::string stop = std::to_string(SIGSTOP);
    struct Case {
        const char* name;
        bool as_other_user;
        std::vector<std::string> probe;  // T's
        bool mode_before_lock;           // the file writable for T when T holds its lock
        const char* cause;               // nullptr: T picks a
    };
    const std::vector<Case> cases = {
        {"a read-only descriptor", true, {}, false, "Permission denied"},
        {"a read-only descriptor, the mode given before the lock", true,
         {"CORVANE_TEST_SIGNAL_AT=1:" + stop + ":flock"}, true, nullptr},
        {"a write that fails", false, {"CORVANE_TEST_PWRITE_FAILS"}, false,
         "No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = folder_for_users("mark", fs::perms(0777));
        add_micrograph(dir, "a", false, 11);
        add_micrograph(dir, "b", false, 12);
        const std::string lock = lock_of(dir, "a");
        const std::vector<std::string> t_argv =
            c.as_other_user ? as_other_user(args) : with({CORVANE_CPU}, args);
        ProgramRun t;
        bool c_stopped = false, t_stopped = false;
        const ProgramRun creator = run_probed(
            with({CORVANE_CPU}, with(kSettings, {"a.mrc"})), dir,
            {"CORVANE_TEST_SIGNAL_AT=1:" + stop + ":fchmod"}, {},
            [&](pid_t) {
                fs::permissions(lock, fs::perms(0644));
                if (!c.mode_before_lock) {
                    t = run_probed(t_argv, dir, c.probe);
                    return;
                }
                t = run_probed(t_argv, dir, c.probe, {},
                               [&](pid_t) { fs::permissions(lock, fs::perms(0666)); }, &t_stopped);
                EXPECT_TRUE(t_stopped) << t.console;
            },
            &c_stopped);
        ASSERT_TRUE(c_stopped) << creator.console;
        EXPECT_EQ(creator.status, 0) << creator.console;
        EXPECT_TRUE(has(creator, "File a.mrc finished.")) << creator.console;
        EXPECT_EQ(t.status, 0) << t.console;
        EXPECT_TRUE(has(t, "File b.mrc finished.")) << t.console;
        EXPECT_EQ(has(t, "File a.mrc finished."), c.cause == nullptr) << t.console;
        if (c.cause != nullptr) {
            EXPECT_TRUE(has(t, "Micrograph a.mrc is skipped, not done: its lock file " +
                                   lock_of(fs::path(), "a") + " belongs to user root, and this "
                                   "run cannot write into it: " + c.cause + ".\n"))
                << t.console;
        }
        EXPECT_EQ(differences(dir_contents(dir), want), "");
        EXPECT_EQ(temp_files_in(dir), std::vector<std::string>());
        fs::remove_all(dir);
    }
}

// Under a umask that keeps others out (077) or lets the group read (027),
// every file a run creates, while it is written under its temporary name and
// once in place, has the umask's mode; only the lock file is made with the
// umask cleared, so that every user who may write the folder may lock it.
TEST(SharedFolderUsers, UnderAUmaskEveryFileARunCreatesButItsLockFileHasTheUmasksMode)
{
    const std::vector<std::string> args =
        with(kSettings, {"--write_star", "--extract_raw", "--write_mic_mask", "--write_bgfree_mic",
                         "--write_ccmax_mic", "--write_lave_mic", "--write_lsigma_mic", "a.mrc"});
    const int outputs = 10;  // every kind of output
    for (mode_t mask : {077, 027}) {
        const mode_t want = 0666 & ~mask;
        SCOPED_TRACE("umask 0" + std::to_string(mask / 8) + std::to_string(mask % 8));
        const fs::path dir = fresh_scratch_dir("umask_modes");
        add_micrograph(dir, "a", false, 11);
        // Modes as the run's first rename into place finds them (renames 1
        // and 2 are the box filter's own), then as the run leaves them.
        std::map<std::string, mode_t> while_writing, after;
        const auto modes = [&dir](std::map<std::string, mode_t>& into) {
            for (const auto& entry : fs::directory_iterator(dir)) {
                const std::string name = entry.path().filename().string();
                struct stat st;
                if (name != "a.mrc" && lstat(entry.path().c_str(), &st) == 0)
                    into[name] = st.st_mode & 07777;
            }
        };
        bool stopped = false;
        const ProgramRun r = run_probed(
            with({CORVANE_CPU}, args), dir, {"CORVANE_TEST_SIGNAL_AT=3:" + std::to_string(SIGSTOP) + ":rename"},
            [mask] { umask(mask); }, [&](pid_t) { modes(while_writing); }, &stopped);
        ASSERT_TRUE(stopped) << r.console;
        ASSERT_EQ(r.status, 0) << r.console;
        modes(after);
        int temporary = 0;
        const std::string lock = fs::path(lock_of(dir, "a")).filename().string();
        for (const auto& [name, mode] : while_writing) {
            if (name == lock) {
                EXPECT_EQ(mode, 0666u) << name << " mode " << std::oct << mode;
                continue;
            }
            EXPECT_EQ(name.rfind(".corvane-", 0), 0u) << name << " in place before the renames";
            EXPECT_EQ(mode, want) << name << " mode " << std::oct << mode;
            ++temporary;
        }
        EXPECT_GE(temporary, outputs);
        EXPECT_EQ(after.size(), static_cast<size_t>(outputs));
        for (const auto& [name, mode] : after)
            EXPECT_EQ(mode, want) << name << " mode " << std::oct << mode;
        fs::remove_all(dir);
    }
}

// In a folder with the sticky bit, its owner may replace and remove every
// file there: a re-run of the owner (not root) over another user's (root's)
// finished set, or over the set a run of that user left half renamed, redoes
// it as root's re-run does, without a line about other users' files.
TEST(SharedFolderUsers, InAStickyFolderItsOwnersReRunRedoesOtherUsersSetsAsRootsDoes)
{
    SKIP_WITHOUT_OTHER_USER();
    const fs::path lone_dir = fresh_scratch_dir("sticky_owner_lone");
    add_micrograph(lone_dir, "a", true, 11);
    const auto want = dir_contents(lone_dir);
    for (bool owner : {false, true}) {
        for (bool half_renamed : {false, true}) {
            SCOPED_TRACE(std::string(owner ? "the folder's owner" : "root") +
                         (half_renamed ? ", a set left half renamed" : ", a finished set"));
            const fs::path dir = folder_for_users("sticky_owner", fs::perms(01777));
            ASSERT_EQ(chown(dir.c_str(), kOtherUser, kOtherUser), 0);
            add_micrograph(dir, "a", true, 11);
            if (half_renamed) plant_leftover_box(dir, "a");
            const std::vector<std::string> args =
                half_renamed ? with(kSettings, {"--do_unfinished", "a.mrc"})
                             : with(kSettings, {"a.mrc"});
            const ProgramRun r = owner ? run_as_other_user(dir, args) : run_program(dir, args);
            EXPECT_EQ(r.status, 0) << r.console;
            EXPECT_TRUE(has(r, "File a.mrc finished.")) << r.console;
            EXPECT_FALSE(has(r, "is skipped")) << r.console;
            EXPECT_FALSE(has(r, "Cannot remove")) << r.console;
            EXPECT_EQ(differences(dir_contents(dir), want), "");
            EXPECT_EQ(temp_files_in(dir), std::vector<std::string>());
            struct stat st;
            ASSERT_EQ(stat((dir / "a_pellimark.box").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, owner ? kOtherUser : 0u);
            fs::remove_all(dir);
        }
    }
}

// A final pick name taken by something that is not a regular file ends the
// run with --do_unfinished before any work on the micrograph, instead of
// counting the micrograph as done.
TEST(SharedFolderNames, AFinalNameThatIsNotARegularFileEndsTheRun)
{
    struct Case {
        const char* name;
        const char* ending;
        std::function<void(const fs::path&)> make;
        const char* kind;
    };
    const std::vector<Case> cases = {
        {"FIFO", "_pellimark.box", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
         "a FIFO"},
        {"directory", "_pellimark.box", [](const fs::path& p) { fs::create_directory(p); },
         "a directory"},
        {"link to /dev/null", "_pellimark.box",
         [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, "a character device"},
        {"directory at the STAR name", "_pellimark.star",
         [](const fs::path& p) { fs::create_directory(p); }, "a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fresh_scratch_dir("not_regular");
        add_micrograph(dir, "a", false);
        c.make(dir / (std::string("a") + c.ending));
        const FifoRun watched =
            run_watching_fifos(dir, with(kSettings, {"--do_unfinished", "a.mrc"}));
        const ProgramRun& r = watched.run;
        EXPECT_EQ(r.status, 1) << r.console;
        EXPECT_EQ(watched.fifos_opened, std::vector<std::string>()) << "the run opened the FIFO";
        const std::string line = std::string("The output file a") + c.ending +
                                 " of micrograph a.mrc is " + c.kind +
                                 ", not a regular file: move it aside.\n";
        EXPECT_TRUE(has(r, line)) << r.console;
        EXPECT_FALSE(has(r, "already been processed")) << r.console;
        EXPECT_FALSE(has(r, "READING")) << r.console;
        EXPECT_EQ(temp_files_in(dir), std::vector<std::string>());
        fs::remove_all(dir);
    }
}

// Output names longer than the folder's file system takes for a name are
// refused before anything is written, naming the micrograph and the longest
// output name.
TEST(SharedFolderNames, OutputNamesLongerThanTheFileSystemTakesAreRefusedFirst)
{
    // 241 and 251 bytes of ASCII; 125 two-byte characters (250 bytes).
    std::string two_byte_stem;
    for (int i = 0; i < 125; ++i) two_byte_stem += "\xc3\xa9";
    for (const std::string& stem : {std::string(241, 'm'), std::string(251, 'm'), two_byte_stem}) {
        const size_t stem_length = stem.size();
        SCOPED_TRACE(stem_length);
        const fs::path dir = fresh_scratch_dir("name_limit");
        write_micrograph(dir / (stem + ".mrc"), 256, 256, {{60, 60}});
        const auto before = dir_contents(dir);
        const ProgramRun r = run_program(dir, with(kSettings, {stem + ".mrc"}));
        EXPECT_EQ(r.status, 1) << r.console;
        EXPECT_TRUE(has(r, "The output file " + stem + "_pellimark.star of micrograph " + stem +
                               ".mrc has a name of " + std::to_string(stem_length + 15) +
                               " bytes; the file system of its folder takes names of at "
                               "most 255.\n"))
            << r.console;
        EXPECT_FALSE(has(r, "Template 001")) << r.console;
        EXPECT_EQ(differences(dir_contents(dir), before), "");
        EXPECT_EQ(temp_files_in(dir), std::vector<std::string>());
        fs::remove_all(dir);
    }
}

// The folder changes after the run has read it, while it picks a: a run
// killed while renaming b's set leaves a lock file and a leftover that the
// listing does not have (taking that lock makes the run read the folder
// again, and b is picked again instead of being taken as done); or another
// run removes b's leftover that the listing has, having redone b (b is done).
TEST(FolderListing, ChangesAfterTheFolderWasReadAreSeen)
{
    struct Case {
        const char* name;
        bool leftover_before, leftover_after, b_picked;
    };
    const Case cases[] = {
        {"a killed run's leftover and lock appear", false, true, true},
        {"a leftover listed goes", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fresh_scratch_dir("changed_folder");
        add_micrograph(dir, "a", false, 3, 512);
        add_micrograph(dir, "b", true, 4, 512);
        std::string leftover;
        if (c.leftover_before) leftover = plant_leftover_box(dir, "b");
        const std::vector<std::string> args =
            with(kSettings, {"--write_mic_mask", "--write_bgfree_mic", "--write_ccmax_mic",
                             "--ang_step", "1", "--do_unfinished", "a.mrc", "b.mrc"});
        ProgramRun r;
        std::thread run([&] { r = run_directly(dir.string(), args, Limits()); });
        // a's first temporary file shows that the run has read the folder.
        bool seen = false;
        for (int i = 0; i < 20000 && !seen; ++i) {
            for (const std::string& name : temp_files_in(dir))
                if (name.find(".lock") == std::string::npos && dir / name != fs::path(leftover))
                    seen = true;
            if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        if (seen && c.leftover_after) {
            plant_leftover_box(dir, "b");
            close(open(lock_of(dir, "b").c_str(), O_RDWR | O_CREAT, 0666));
        }
        if (seen && !c.leftover_after) fs::remove(leftover);
        // a's lock still there: the run has not yet come to b.
        const bool in_time = seen && fs::exists(lock_of(dir, "a"));
        run.join();
        if (!in_time) {
            std::printf("skipped: the run finished a before the folder was changed\n");
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.console;
        EXPECT_EQ(has(r, "Micrograph b.mrc has already been processed."), !c.b_picked)
            << r.console;
        EXPECT_EQ(has(r, "File b.mrc finished."), c.b_picked) << r.console;
        EXPECT_EQ(temp_files_in(dir), std::vector<std::string>());
        fs::remove_all(dir);
    }
}

// A run that fails while renaming its set into place leaves the box file's
// temporary file and keeps its lock file: a run that read the folder before
// takes that lock as left behind and reads the folder again. The next run
// picks the micrograph again and leaves nothing behind.
TEST(FolderListing, ARunThatFailsWhileRenamingKeepsItsLockFile)
{
    const fs::path dir = fresh_scratch_dir("failed_rename");
    add_micrograph(dir, "a", false);
    std::vector<std::string> argv = with({CORVANE_CPU}, with(kSettings, {"a.mrc"}));
    // Renames 1 and 2 are the box filter's own; 3 is the set's first.
    const RunResult failed =
        run_process(argv, dir.string(), true, probing({"CORVANE_TEST_FAIL_RENAME=3"}));
    EXPECT_EQ(failed.status, 1) << failed.out;
    EXPECT_NE(failed.out.find("Cannot rename"), std::string::npos) << failed.out;
    EXPECT_TRUE(fs::exists(lock_of(dir, "a")));
    const ProgramRun again = run_program(dir, with(kSettings, {"--do_unfinished", "a.mrc"}));
    EXPECT_EQ(again.status, 0) << again.console;
    EXPECT_TRUE(has(again, "File a.mrc finished.")) << again.console;
    EXPECT_EQ(temp_files_in(dir), std::vector<std::string>());
}

}  // namespace
