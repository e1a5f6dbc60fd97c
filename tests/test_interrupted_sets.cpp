// Sets of outputs after runs interrupted in any order, as a batch system's
// stops, Ctrl-C, full disks and users running the same command again make
// them: whatever a run killed while renaming its set and a second run
// stopped or failing before its own set is in place leave, the next
// --do_unfinished run never takes the micrograph for done and leaves what a
// lone run leaves. Runs that meet on one lock file while it is created or
// removed keep apart: a run that created a lock file another run has held
// since reads the folder again, and of a run that locked a removed file and
// a run that made a new one, only one works on the set. A run that takes a
// killed run's lock file and stops, fails or skips before its own set is in
// place leaves that lock file, so that a run which read the folder before
// still reads it again; a lock file that goes between a run's exclusive
// creation and its opening is made again. A run that looks at the folder
// through a read-only mount, while runs write it through another, decides
// from what it finds once it holds the lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>

#include "other_user.h"
#include "program_runs.h"

using namespace program_runs;

namespace {

// Tiny micrographs, and a STAR file beside the box file: a set half renamed
// into place then has final picks without its box file.
const std::vector<std::string> kSettings = {"--diameter", "100", "--apixM", "2", "--write_star"};
// An older complete set, of another box size, so that its files differ
// from the new set's.
const std::vector<std::string> kOlderSettings = {"--diameter", "100", "--apixM",
                                                 "2",          "--write_star", "--boxsize",
                                                 "64"};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

bool has(const ProgramRun& r, const std::string& text)
{
    return r.console.find(text) != std::string::npos;
}

void add_micrograph(const fs::path& dir, const std::string& name, unsigned seed)
{
    write_micrograph(dir / (name + ".mrc"), 256, 256, {{60, 60}, {180, 90}}, seed);
}

std::vector<std::string> program(const std::vector<std::string>& args)
{
    return with({CORVANE_CPU}, args);
}

// The steps a traced run printed ("probe: step <n> <call>(<name>)"), in order.
struct Step {
    std::string call, name;
};
std::vector<Step> steps_of(const std::string& console)
{
    std::vector<Step> steps;
    const std::string head = "probe: step ";
    for (size_t at = console.find(head); at != std::string::npos;
         at = console.find(head, at + 1)) {
        const size_t call = console.find(' ', at + head.size()) + 1;
        const size_t open = console.find('(', call);
        const size_t close = console.find(")\n", open);
        if (open == std::string::npos || close == std::string::npos) break;
        steps.push_back({console.substr(call, open - call), console.substr(open + 1, close - open - 1)});
    }
    return steps;
}

// Whether a step renames a file onto a final name (the set's own renames).
bool renames_into_place(const Step& s)
{
    return s.call == "rename" && fs::path(s.name).filename().string().rfind(".corvane-", 0) != 0;
}

// The probe's variable that raises sig before step n (of every kind, or of
// one kind of call).
std::string signal_at(int n, int sig, const std::string& call = "")
{
    return "CORVANE_TEST_SIGNAL_AT=" + std::to_string(n) + ":" + std::to_string(sig) +
           (call.empty() ? "" : ":" + call);
}

void restore(const fs::path& dir, const std::map<std::string, std::string>& files)
{
    for (const auto& [name, bytes] : files) std::ofstream(dir / name, std::ios::binary) << bytes;
}

// Runs work(i) for i < n on a few threads at once (each case is a chain of
// runs of its own).
void in_parallel(int n, const std::function<void(int)>& work)
{
    const int threads = std::max(2, std::min(4, static_cast<int>(std::thread::hardware_concurrency()) / 2));
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int i; (i = next++) < n;) work(i);
        });
    for (std::thread& t : pool) t.join();
}

// Run K killed at each rename of its set (and of the box filter before it),
// over a bare micrograph and over an older complete set; then a run R1
// (plain or --do_unfinished) ended at each step from its lock to its first
// rename into place, by SIGTERM, SIGINT or SIGKILL in turn, and once by a
// write that fails; then a --do_unfinished run. R1 never takes the set for
// done, nor does the last run, which leaves the folder as a lone run does.
TEST(InterruptedSets, NoSetCountsAsDoneUntilOneRunHasCompletedIt)
{
    const std::vector<std::string> args = with(kSettings, {"a.mrc"});
    const fs::path lone_dir = fresh_scratch_dir("interrupted_lone");
    add_micrograph(lone_dir, "a", 5);
    const ProgramRun lone = run_probed(program(args), lone_dir, {"CORVANE_TEST_TRACE_STEPS"});
    ASSERT_EQ(lone.status, 0) << lone.console;
    int renames = 0;
    for (const Step& s : steps_of(lone.console)) renames += s.call == "rename";
    ASSERT_GE(renames, 3) << lone.console;
    const auto want = dir_contents(lone_dir);

    struct Case {
        int kill_at;  // K's rename
        bool older;   // an older complete set in the folder
    };
    std::vector<Case> cases;
    for (bool older : {false, true})
        for (int k = 1; k <= renames; ++k) cases.push_back({k, older});
    const int signals[] = {SIGTERM, SIGINT, SIGKILL};
    std::mutex count_lock;
    int r1_runs = 0;
    in_parallel(static_cast<int>(cases.size()), [&](int i) {
        const Case c = cases[static_cast<size_t>(i)];
        const std::string name = "interrupted_" + std::to_string(i);
        SCOPED_TRACE(std::string(c.older ? "older set, " : "bare, ") + "K killed at rename " +
                     std::to_string(c.kill_at));
        const fs::path k_dir = fresh_scratch_dir(name + "_k");
        add_micrograph(k_dir, "a", 5);
        if (c.older) {
            const ProgramRun older = run_directly(k_dir.string(), with(kOlderSettings, {"a.mrc"}), Limits());
            ASSERT_EQ(older.status, 0) << older.console;
        }
        const ProgramRun k = run_probed(program(args), k_dir, {signal_at(c.kill_at, SIGKILL, "rename")});
        ASSERT_EQ(k.signal, SIGKILL) << k.console;
        const auto left = dir_contents(k_dir);
        fs::remove_all(k_dir);

        // R1's steps from this state, from a traced run, up to its first
        // rename into place.
        const fs::path dir = fresh_scratch_dir(name);
        restore(dir, left);
        const ProgramRun traced = run_probed(program(with({"--do_unfinished"}, args)), dir,
                                             {"CORVANE_TEST_TRACE_STEPS"});
        EXPECT_FALSE(has(traced, "has already been processed")) << traced.console;
        const std::vector<Step> steps = steps_of(traced.console);
        int last = 0;
        while (last < static_cast<int>(steps.size()) && !renames_into_place(steps[last])) ++last;
        ASSERT_LT(last, static_cast<int>(steps.size())) << traced.console;

        // Step last + 1 is the first rename into place; the extra case (n = 0)
        // is the failing write.
        for (int n = 0; n <= last + 1; ++n) {
            const int sig = signals[(n + c.kill_at) % 3];
            const bool do_unfinished = n % 2 == 1;
            SCOPED_TRACE(n == 0 ? std::string("R1 failing to write")
                                : "R1 ended by signal " + std::to_string(sig) + " before " +
                                      steps[n - 1].call + "(" + steps[n - 1].name + ")");
            fs::remove_all(dir);
            fs::create_directories(dir);
            restore(dir, left);
            const std::vector<std::string> r1_args =
                do_unfinished ? with({"--do_unfinished"}, args) : args;
            const ProgramRun r1 = n == 0 ? run_directly(dir.string(), r1_args, Limits{200, 0, 0})
                                         : run_probed(program(r1_args), dir, {signal_at(n, sig)});
            if (n == 0) {
                EXPECT_EQ(r1.status, 1) << r1.console;
            } else {
                EXPECT_EQ(r1.signal, sig) << r1.console;
            }
            EXPECT_FALSE(has(r1, "has already been processed")) << r1.console;
            const ProgramRun last_run =
                run_directly(dir.string(), with({"--do_unfinished"}, args), Limits());
            EXPECT_EQ(last_run.status, 0) << last_run.console;
            EXPECT_FALSE(has(last_run, "has already been processed")) << last_run.console;
            EXPECT_EQ(differences(dir_contents(dir), want), "");
            std::lock_guard<std::mutex> hold(count_lock);
            ++r1_runs;
        }
        fs::remove_all(dir);
    });
    std::printf("%zu states of run K, %d runs R1 ended before their set was in place\n",
                cases.size(), r1_runs);
}

// The renames of a lone run over a.mrc in a fresh folder, from a traced run:
// how many there are, and the number (among renames) of the first rename
// into place.
struct Renames {
    int count = 0, first_into_place = 0;
};
Renames renames_of_a_lone_run(const std::vector<std::string>& args)
{
    const fs::path dir = fresh_scratch_dir("interrupted_renames");
    add_micrograph(dir, "a", 5);
    const ProgramRun traced = run_probed(program(args), dir, {"CORVANE_TEST_TRACE_STEPS"});
    EXPECT_EQ(traced.status, 0) << traced.console;
    Renames r;
    for (const Step& s : steps_of(traced.console)) {
        if (s.call != "rename") continue;
        ++r.count;
        if (r.first_into_place == 0 && renames_into_place(s)) r.first_into_place = r.count;
    }
    fs::remove_all(dir);
    return r;
}

// Three runs on one lock file: B has created a's lock file and not yet
// locked it (it read the folder at b before); A opens that file, locks it,
// works on a and is killed while renaming a's set (the STAR file in place,
// the box file not). B then takes the lock: the file is not new, so B reads
// the folder again and picks a instead of taking it for done.
TEST(InterruptedSets, ALockFileHeldByAnotherRunSinceItsCreationIsNotNew)
{
    const Renames renames = renames_of_a_lone_run(with(kSettings, {"a.mrc"}));
    ASSERT_GE(renames.count, 3);
    const fs::path lone_dir = fresh_scratch_dir("three_runs_lone");
    const fs::path dir = fresh_scratch_dir("three_runs");
    for (const fs::path& d : {lone_dir, dir}) {
        add_micrograph(d, "a", 5);
        add_micrograph(d, "b", 6);
        const ProgramRun b = run_directly(d.string(), with(kSettings, {"b.mrc"}), Limits());
        ASSERT_EQ(b.status, 0) << b.console;
    }
    ASSERT_EQ(run_directly(lone_dir.string(), with(kSettings, {"a.mrc"}), Limits()).status, 0);
    const auto want = dir_contents(lone_dir);

    ProgramRun a_run;
    bool half_renamed = false, stopped = false;
    const ProgramRun b_run = run_probed(
        program(with(kSettings, {"--do_unfinished", "b.mrc", "a.mrc"})), dir,
        {signal_at(2, SIGSTOP, "flock")}, {},
        [&](pid_t) {
            // The last rename is the box file's.
            a_run = run_probed(program(with(kSettings, {"a.mrc"})), dir,
                               {signal_at(renames.count, SIGKILL, "rename")});
            half_renamed = fs::exists(dir / "a_pellimark.star") && !fs::exists(dir / "a_pellimark.box");
        },
        &stopped);
    ASSERT_TRUE(stopped) << b_run.console;
    EXPECT_EQ(a_run.signal, SIGKILL) << a_run.console;
    EXPECT_TRUE(half_renamed);
    EXPECT_EQ(b_run.status, 0) << b_run.console;
    EXPECT_TRUE(has(b_run, "Micrograph b.mrc has already been processed.")) << b_run.console;
    EXPECT_FALSE(has(b_run, "Micrograph a.mrc has already been processed.")) << b_run.console;
    EXPECT_TRUE(has(b_run, "File a.mrc finished.")) << b_run.console;
    EXPECT_EQ(differences(dir_contents(dir), want), "");
    EXPECT_EQ(temp_files_in(dir), std::vector<std::string>());
}

// A run P opens a's lock file just before its holder removes it; a run Q
// then makes a new lock file and works on a. When P locks the removed file,
// its name leads to Q's file: P tries that one, finds it held, and skips a.
// Only Q works on the set.
TEST(InterruptedSets, OfARunThatLockedARemovedFileAndOneThatMadeANewOneOnlyOneWorks)
{
    const Renames renames = renames_of_a_lone_run(with(kSettings, {"a.mrc"}));
    ASSERT_GT(renames.first_into_place, 0);
    const fs::path lone_dir = fresh_scratch_dir("removed_lock_lone");
    add_micrograph(lone_dir, "a", 5);
    ASSERT_EQ(run_directly(lone_dir.string(), with(kSettings, {"a.mrc"}), Limits()).status, 0);
    const auto want = dir_contents(lone_dir);

    const fs::path dir = fresh_scratch_dir("removed_lock");
    add_micrograph(dir, "a", 5);
    const std::string lock = lock_name_of((dir / "a_pellimark.box").c_str());
    // Not inherited by the runs: they must not share its lock.
    const int holder = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    const std::vector<std::string> argv = program(with(kSettings, {"a.mrc"}));
    ProgramRun q;
    bool p_stopped = false, q_stopped = false;
    const ProgramRun p = run_probed(
        argv, dir, {signal_at(1, SIGSTOP, "flock")}, {},
        [&](pid_t p_pid) {
            // P has opened the holder's file; the holder is done with it.
            unlink(lock.c_str());
            close(holder);
            q = run_probed(argv, dir, {signal_at(renames.first_into_place, SIGSTOP, "rename")}, {},
                           [&](pid_t) {
                               // Q holds its new lock file and is about to
                               // rename its set into place: P goes on and ends.
                               kill(p_pid, SIGCONT);
                               siginfo_t info = {};
                               waitid(P_PID, static_cast<id_t>(p_pid), &info, WEXITED | WNOWAIT);
                           },
                           &q_stopped);
        },
        &p_stopped);
    ASSERT_TRUE(p_stopped) << p.console;
    ASSERT_TRUE(q_stopped) << q.console;
    EXPECT_EQ(p.status, 0) << p.console;
    EXPECT_EQ(q.status, 0) << q.console;
    EXPECT_TRUE(has(p, "Micrograph a.mrc is being processed by another run. Skipped.\n"))
        << p.console;
    EXPECT_FALSE(has(p, "Template 001")) << p.console;
    EXPECT_TRUE(has(q, "File a.mrc finished.")) << q.console;
    EXPECT_EQ(differences(dir_contents(dir), want), "");
    EXPECT_EQ(temp_files_in(dir), std::vector<std::string>());
}

// Run R (--do_unfinished over b, finished, then a) has read the folder and
// stands at b's end; run K0 is then killed while renaming a's set (the STAR
// file in place, the box file not), and run K takes K0's lock file and ends
// before its clean-up: stopped by SIGTERM or SIGINT, failing on a final name
// that is a FIFO, or skipping a in a folder with the sticky bit where one of
// a's files is another user's. K leaves the lock file, so R, going on, takes
// it as left behind, reads the folder again and redoes a instead of taking
// it for done; the folder ends as a lone run leaves it.
TEST(InterruptedSets, ARunThatTakesAKilledRunsLockFileLeavesItUntilItsSetIsWhole)
{
    const std::vector<std::string> a_args = with(kSettings, {"a.mrc"});
    const Renames renames = renames_of_a_lone_run(a_args);
    ASSERT_GE(renames.count, 3);
    const fs::path lone_dir = fresh_scratch_dir("taker_lone");
    add_micrograph(lone_dir, "a", 5);
    add_micrograph(lone_dir, "b", 6);
    ASSERT_EQ(run_directly(lone_dir.string(), with(kSettings, {"b.mrc", "a.mrc"}), Limits()).status, 0);
    const auto want = dir_contents(lone_dir);

    struct Case {
        const char* name;
        bool other_user;  // K0 and K run as another user, in a folder with the sticky bit
        std::function<void(const fs::path&)> before_k, after_k;
        std::vector<std::string> k_probe;
        int k_status, k_signal;
    };
    const auto nothing = [](const fs::path&) {};
    const std::vector<Case> cases = {
        {"K stopped by SIGTERM", false, nothing, nothing, {signal_at(1, SIGTERM, "remove")}, -1,
         SIGTERM},
        {"K stopped by SIGINT", false, nothing, nothing, {signal_at(1, SIGINT, "remove")}, -1,
         SIGINT},
        {"K failing on a FIFO at a final name", false,
         [](const fs::path& d) {
             fs::remove(d / "a_nonunique.box");
             ASSERT_EQ(mkfifo((d / "a_nonunique.box").c_str(), 0644), 0);
         },
         [](const fs::path& d) { fs::remove(d / "a_nonunique.box"); }, {}, 1, 0},
        {"K skipping a for another user's file in a sticky folder", true,
         [](const fs::path& d) {
             fs::remove(d / "a_nonunique.box");
             std::ofstream(d / "a_nonunique.box") << "root's\n";
         },
         nothing, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other_user && !other_user::why_no_other_user().empty()) {
            std::printf("skipped (%s): %s\n", c.name, other_user::why_no_other_user().c_str());
            continue;
        }
        const fs::path dir =
            other_user::folder_for_users("taker", fs::perms(c.other_user ? 01777 : 0755));
        add_micrograph(dir, "a", 5);
        add_micrograph(dir, "b", 6);
        ASSERT_EQ(run_directly(dir.string(), with(kSettings, {"b.mrc"}), Limits()).status, 0);
        const auto run_as = [&](const std::vector<std::string>& probe) {
            return c.other_user ? other_user::run_as_other_user(dir, a_args, probe)
                                : run_probed(program(a_args), dir, probe);
        };
        ProgramRun k;
        bool lock_left = false, stopped = false;
        const ProgramRun r = run_probed(
            program(with(kSettings, {"--do_unfinished", "b.mrc", "a.mrc"})), dir,
            {signal_at(1, SIGSTOP, "remove")}, {},  // the removal of b's lock file
            [&](pid_t) {
                const ProgramRun k0 = run_as({signal_at(renames.count, SIGKILL, "rename")});
                EXPECT_EQ(k0.signal, SIGKILL) << k0.console;
                c.before_k(dir);
                k = run_as(c.k_probe);
                lock_left = fs::exists(lock_name_of((dir / "a_pellimark.box").c_str()));
                c.after_k(dir);
            },
            &stopped);
        ASSERT_TRUE(stopped) << r.console;
        EXPECT_EQ(k.status, c.k_status) << k.console;
        EXPECT_EQ(k.signal, c.k_signal) << k.console;
        EXPECT_FALSE(has(k, "File a.mrc finished.")) << k.console;
        EXPECT_TRUE(lock_left) << "K removed the lock file of a set it left unfinished";
        EXPECT_EQ(r.status, 0) << r.console;
        EXPECT_FALSE(has(r, "Micrograph a.mrc has already been processed.")) << r.console;
        EXPECT_TRUE(has(r, "File a.mrc finished.")) << r.console;
        EXPECT_EQ(differences(dir_contents(dir), want), "");
        EXPECT_EQ(temp_files_in(dir), std::vector<std::string>());
        fs::remove_all(dir);
    }
}

// The lock file that a run's exclusive creation finds goes before the run
// opens it (its holder finished just then): the run makes it again and
// picks the micrograph.
TEST(InterruptedSets, ALockFileThatGoesBetweenItsCreationAndItsOpeningIsMadeAgain)
{
    const std::vector<std::string> args = with(kSettings, {"a.mrc"});
    const fs::path lone_dir = fresh_scratch_dir("vanishing_lock_lone");
    add_micrograph(lone_dir, "a", 5);
    ASSERT_EQ(run_directly(lone_dir.string(), args, Limits()).status, 0);
    const auto want = dir_contents(lone_dir);
    const fs::path dir = fresh_scratch_dir("vanishing_lock");
    add_micrograph(dir, "a", 5);
    const std::string lock = lock_name_of((dir / "a_pellimark.box").c_str());
    close(open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    const ProgramRun r = run_probed(program(args), dir, {"CORVANE_TEST_REMOVE_AFTER_EXCL"});
    EXPECT_TRUE(has(r, "probe: removed " + fs::path(lock).filename().string() +
                           " after its exclusive creation failed\n"))
        << r.console;
    EXPECT_EQ(r.status, 0) << r.console;
    EXPECT_TRUE(has(r, "File a.mrc finished.")) << r.console;
    EXPECT_EQ(differences(dir_contents(dir), want), "");
    EXPECT_EQ(temp_files_in(dir), std::vector<std::string>());
}

// A run killed while it makes its lock file leaves that file beside the
// older finished set, but no mark of an unfinished set: the next
// --do_unfinished run takes the lock file, finds the set done and removes
// the lock file, so that later runs need not read the folder again for it.
TEST(InterruptedSets, AKilledRunsLockFileGoesWhenNoMarkOfAnUnfinishedSetRemains)
{
    const std::vector<std::string> args = with(kSettings, {"a.mrc"});
    const fs::path dir = fresh_scratch_dir("unmarked_lock");
    add_micrograph(dir, "a", 5);
    ASSERT_EQ(run_directly(dir.string(), args, Limits()).status, 0);
    const auto finished = dir_contents(dir);
    const ProgramRun killed =
        run_probed(program(args), dir, {signal_at(1, SIGKILL, "fchmod")});
    ASSERT_EQ(killed.signal, SIGKILL) << killed.console;
    ASSERT_TRUE(fs::exists(lock_name_of((dir / "a_pellimark.box").c_str())));
    const ProgramRun r = run_directly(dir.string(), with({"--do_unfinished"}, args), Limits());
    EXPECT_EQ(r.status, 0) << r.console;
    EXPECT_TRUE(has(r, "Micrograph a.mrc has already been processed.")) << r.console;
    EXPECT_EQ(temp_files_in(dir), std::vector<std::string>());
    EXPECT_EQ(differences(dir_contents(dir), finished), "");
}

// A folder that a run R reads through a read-only mount while a run K writes
// it through a writable one: R (--do_unfinished over b, finished, then a)
// has read the folder at b when K is killed working on a, between its
// renames (the STAR file in place, the box file not), over a bare micrograph
// or an older set, or while it makes its lock file beside an older set and
// a raw pick file that another killed run left behind. K's
// lock file stays, without a byte in it, and R cannot write its byte into
// it: R holds the lock all the same, reads the folder again and decides from
// that. It never says a half-renamed set is processed: it refuses as in a
// folder the user cannot write, status 1. It skips a whole set as done. It
// changes nothing in the folder and prints no line about files it cannot
// remove. The read-only mount is a bind mount remounted read-only in a mount
// namespace of its own (root only; skipped where none can be made); the
// probe's mark that fails with EROFS stands in for it anywhere.
TEST(InterruptedSets, AReadOnlyViewDecidesFromWhatItFindsOnceItHoldsTheLock)
{
    const std::vector<std::string> a_args = with(kSettings, {"a.mrc"});
    const Renames renames = renames_of_a_lone_run(a_args);
    ASSERT_GE(renames.count, 3);
    const std::string folder_line =
        "Cannot write in the folder .: the outputs of a micrograph are written beside it; run "
        "where you can write, for example in a folder of links to the micrographs.\n"
        "Error while processing micrograph a.mrc:\n";
    struct Case {
        const char* name;
        bool older;          // an older complete set of a
        std::string k_probe;  // where K is killed
        bool whole;          // a's set is whole after K
    };
    const std::vector<Case> cases = {
        {"K killed between its renames, a bare", false, signal_at(renames.count, SIGKILL, "rename"),
         false},
        {"K killed between its renames over an older set", true,
         signal_at(renames.count, SIGKILL, "rename"), false},
        {"K killed while it makes its lock file beside an older set and a raw pick file that "
         "another killed run left",
         true, signal_at(1, SIGKILL, "fchmod"), true},
    };
    const std::vector<std::string> r_args = with(kSettings, {"--do_unfinished", "b.mrc", "a.mrc"});
    for (bool mount : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mount ? "read-only mount, " : "mark failing with EROFS, ") +
                         c.name);
            if (mount && geteuid() != 0) {
                std::printf("skipped (%s): not root, no mount\n", c.name);
                continue;
            }
            const fs::path dir = fresh_scratch_dir("read_only_view");
            const fs::path view = fresh_scratch_dir("read_only_view_mount");
            add_micrograph(dir, "a", 5);
            add_micrograph(dir, "b", 6);
            ASSERT_EQ(run_directly(dir.string(), with(kSettings, {"b.mrc"}), Limits()).status, 0);
            if (c.older) {
                const ProgramRun older =
                    run_directly(dir.string(), with(kOlderSettings, {"a.mrc"}), Limits());
                ASSERT_EQ(older.status, 0) << older.console;
            }
            std::vector<std::string> argv = program(r_args);
            std::vector<std::string> probe = {"CORVANE_TEST_STOP_AFTER_FOLDER_READ=1"};
            if (mount) {
                // The mounts without the probe: only the program is stopped.
                std::string command = "env -u LD_PRELOAD mount --bind '" + dir.string() + "' '" +
                                      view.string() + "' && env -u LD_PRELOAD mount -o " +
                                      "remount,bind,ro '" + view.string() + "' || exit 99; cd '" +
                                      view.string() + "' && exec";
                for (const std::string& word : argv) command += " '" + word + "'";
                argv = {"/usr/bin/unshare", "-m", "/bin/sh", "-c", command};
            } else {
                probe.push_back("CORVANE_TEST_PWRITE_FAILS=EROFS");
            }
            std::map<std::string, std::string> after_k;
            bool stopped = false;
            const ProgramRun r = run_probed(argv, mount ? view : dir, probe, {}, [&](pid_t) {
                const ProgramRun k = run_probed(program(a_args), dir, {c.k_probe});
                EXPECT_EQ(k.signal, SIGKILL) << k.console;
                EXPECT_EQ(fs::exists(dir / "a_pellimark.star"), !c.whole || c.older);
                // A leftover that marks no set as unfinished, which a run that
                // can write removes.
                if (c.whole) std::ofstream(temp_name_of((dir / "a_nonunique.box").c_str())) << "raw\n";
                after_k = dir_contents(dir);
                // Where R can write, it holds b's lock file of its own just then.
                after_k.erase(fs::path(lock_name_of((dir / "b_pellimark.box").c_str())).filename());
            }, &stopped);
            if (mount && r.status == 99) {
                std::printf("skipped (%s): no read-only bind mount here: %s\n", c.name,
                            r.console.c_str());
                fs::remove_all(dir);
                continue;
            }
            ASSERT_TRUE(stopped) << r.console;
            EXPECT_TRUE(has(r, "Micrograph b.mrc has already been processed.")) << r.console;
            EXPECT_EQ(has(r, "Micrograph a.mrc has already been processed."), c.whole) << r.console;
            if (c.whole) {
                EXPECT_EQ(r.status, 0) << r.console;
            } else {
                EXPECT_EQ(r.status, 1) << r.console;
                EXPECT_TRUE(has(r, folder_line)) << r.console;
            }
            EXPECT_FALSE(has(r, "Cannot remove")) << r.console;
            EXPECT_FALSE(has(r, "Template 001")) << r.console;
            EXPECT_EQ(differences(dir_contents(dir), after_k), "");
            EXPECT_TRUE(fs::exists(lock_name_of((dir / "a_pellimark.box").c_str())));
            fs::remove_all(dir);
            fs::remove_all(view);
        }
    }
}

}  // namespace
