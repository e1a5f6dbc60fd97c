// Runs that share a folder, as on-the-fly processing and hostile users of a
// shared folder meet them: two runs over the same micrographs started at
// several offsets leave every set as a lone run does; a micrograph another
// live run holds is skipped and left for later, also while its run stands
// between two renames of its set; a link placed at a name a run uses is never
// written through; a run cut off by a closed pipe or an ending signal leaves
// no temporary file, and one started with that signal ignored goes on
// undisturbed; a full disk is reported with the output's name and the
// system's reason. Runs that start while others re-pick the same
// micrographs are never refused for outputs that were one file only across
// another run's renames, and a real clash is still refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>

#include "program_runs.h"

using namespace program_runs;

namespace {

// 512 x 512 micrographs at 2 A per pixel with 100 A particles, every output.
const std::vector<std::string> kArgs = {
    "--diameter",       "100",              "--apixM",           "2",
    "--extract_raw",    "--write_mic_mask", "--write_bgfree_mic", "--write_ccmax_mic",
    "--write_lave_mic", "--write_lsigma_mic"};
const std::vector<std::string> kMicrographs = {"a.mrc", "b.mrc", "c.mrc", "d.mrc"};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

void write_micrographs(const fs::path& dir)
{
    for (size_t i = 0; i < kMicrographs.size(); ++i)
        write_micrograph(dir / kMicrographs[i], 512, 512,
                         {{100, 100}, {300, 200}, {200, 400}, {420, 380}},
                         static_cast<unsigned>(11 + i));
}

// The program at the same time as another one: the second starts delay
// seconds after the first. Runs go straight from this process (the launcher
// takes one run at a time).
std::pair<ProgramRun, ProgramRun> two_runs(const fs::path& dir, const std::vector<std::string>& args,
                                           double delay)
{
    ProgramRun first;
    std::thread t([&] { first = run_directly(dir.string(), args, Limits()); });
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    const ProgramRun second = run_directly(dir.string(), args, Limits());
    t.join();
    return {first, second};
}

// Occurrences of text in console.
int occurrences(const std::string& console, const std::string& text)
{
    int n = 0;
    for (size_t at = 0; (at = console.find(text, at)) != std::string::npos; at += text.size()) ++n;
    return n;
}

// What a run's summary must count, from its own lines: the micrographs it
// finished, with the final picks a lone run wrote for each, and its two kinds
// of skip.
RunCounts counts_from_lines(const ProgramRun& r, const fs::path& lone_dir)
{
    RunCounts c;
    c.picked = 0;
    c.final_picks = 0;
    for (const std::string& m : kMicrographs) {
        const int finished = occurrences(r.console, "File " + m + " finished.\n");
        c.picked += finished;
        c.final_picks += finished * picks_in(lone_dir / (m.substr(0, 1) + "_pellimark.box"));
    }
    c.skipped_done = occurrences(r.console, "has already been processed. Automatically skipped.\n");
    c.skipped_held = occurrences(r.console, "is being processed by another run. Skipped.\n");
    return c;
}

TEST(SharedFolder, TwoRunsAtAnyOffsetLeaveWhatALoneRunLeaves)
{
    const fs::path lone_dir = fresh_scratch_dir("lone");
    write_micrographs(lone_dir);
    const std::vector<std::string> args = with(kArgs, kMicrographs);
    const ProgramRun lone = run_program(lone_dir, args);
    ASSERT_EQ(lone.status, 0) << lone.console;
    const auto want = dir_contents(lone_dir);
    const RunCounts lone_counts = counts_from_lines(lone, lone_dir);
    EXPECT_EQ(lone_counts.picked, 4);
    EXPECT_GT(lone_counts.final_picks, 0);
    EXPECT_EQ(counts_of(lone.console), lone_counts) << lone.console;
    // The offsets are fractions of one micrograph's time, as measured.
    const double micrograph_seconds = lone.seconds / static_cast<double>(kMicrographs.size());
    int skips = 0;
    for (bool do_unfinished : {false, true}) {
        for (double offset : {0.0, 0.3, 0.7, 1.3, 2.1}) {
            SCOPED_TRACE((do_unfinished ? "--do_unfinished, offset " : "offset ") +
                         std::to_string(offset) + " micrographs");
            const fs::path dir = fresh_scratch_dir("shared");
            write_micrographs(dir);
            const auto [first, second] =
                two_runs(dir, do_unfinished ? with({"--do_unfinished"}, args) : args,
                         offset * micrograph_seconds);
            EXPECT_EQ(first.status, 0) << first.console;
            EXPECT_EQ(second.status, 0) << second.console;
            EXPECT_EQ(differences(dir_contents(dir), want), "");
            EXPECT_EQ(temp_files_in(dir), std::vector<std::string>());
            // Each run's summary counts what it did; every micrograph is
            // picked, skipped as done or held by the other run. With
            // --do_unfinished the two runs share the work: each micrograph is
            // picked once; without, some may be picked by both.
            int picked = 0;
            for (const ProgramRun* r : {&first, &second}) {
                const RunCounts c = counts_of(r->console);
                EXPECT_EQ(c, counts_from_lines(*r, lone_dir)) << r->console;
                EXPECT_EQ(c.picked + c.skipped_done + c.skipped_held, 4) << r->console;
                if (!do_unfinished) {
                    EXPECT_EQ(c.skipped_done, 0);
                }
                picked += c.picked;
                skips += c.skipped_held;
            }
            if (do_unfinished)
                EXPECT_EQ(picked, 4);
            else
                EXPECT_GE(picked, 4);
            fs::remove_all(dir);
        }
    }
    std::printf("micrograph %.3f s, %d micrographs skipped as held by the other run\n",
                micrograph_seconds, skips);
}

// A lock held by a live process (here this test) keeps the micrograph from
// the run, which says so and goes on; a lock file whose holder has gone
// does not count, and the next --do_unfinished run takes the micrograph up.
TEST(SharedFolder, AMicrographHeldByAnotherRunIsSkippedAndLeftForLater)
{
    const fs::path dir = fresh_scratch_dir("held");
    write_micrographs(dir);
    const std::vector<std::string> args = with(kArgs, {"a.mrc", "b.mrc"});
    const std::string lock = lock_name_of((dir / "a_pellimark.box").c_str());
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const ProgramRun held = run_program(dir, args);
    EXPECT_EQ(held.status, 0) << held.console;
    EXPECT_NE(held.console.find("Micrograph a.mrc is being processed by another run. Skipped.\n"),
              std::string::npos)
        << held.console;
    EXPECT_NE(held.console.find("All 2 files finished successfully"), std::string::npos);
    RunCounts held_counts;
    held_counts.picked = 1;
    held_counts.final_picks = picks_in(dir / "b_pellimark.box");
    held_counts.skipped_done = 0;
    held_counts.skipped_held = 1;
    EXPECT_GT(held_counts.final_picks, 0);
    EXPECT_EQ(counts_of(held.console), held_counts) << held.console;
    EXPECT_FALSE(fs::exists(dir / "a_pellimark.box"));
    EXPECT_TRUE(fs::exists(dir / "b_pellimark.box"));
    close(fd);  // the holder is gone; its lock file stays

    const ProgramRun later = run_program(dir, with({"--do_unfinished"}, args));
    EXPECT_EQ(later.status, 0) << later.console;
    EXPECT_EQ(later.console.find("Micrograph a.mrc has already been processed."), std::string::npos)
        << later.console;
    EXPECT_NE(later.console.find("Micrograph b.mrc has already been processed."), std::string::npos)
        << later.console;
    EXPECT_TRUE(fs::exists(dir / "a_pellimark.box"));
    EXPECT_EQ(temp_files_in(dir), std::vector<std::string>());
    RunCounts later_counts = held_counts;
    later_counts.final_picks = picks_in(dir / "a_pellimark.box");
    later_counts.skipped_done = 1;
    later_counts.skipped_held = 0;
    EXPECT_EQ(counts_of(later.console), later_counts) << later.console;
}

// A run stopped just before any rename of its set, with the set half in
// place, still holds the micrograph: a second run over the same folder and
// micrograph (with --do_unfinished or without) says so and leaves it alone,
// and once the first goes on, both end well and the folder is a lone run's.
TEST(SharedFolder, ASetBetweenTwoRenamesIsLeftToItsRun)
{
    const std::vector<std::string> args = with(kArgs, {"a.mrc"});
    const fs::path lone_dir = fresh_scratch_dir("lone_set");
    write_micrographs(lone_dir);
    const ProgramRun lone = run_program(lone_dir, args);
    ASSERT_EQ(lone.status, 0) << lone.console;
    const auto want = dir_contents(lone_dir);
    int stops = 0;
    for (int k = 1; k < 100; ++k) {
        SCOPED_TRACE("the first run stopped at rename " + std::to_string(k));
        const fs::path dir = fresh_scratch_dir("between_renames");
        write_micrographs(dir);
        const std::vector<std::string> second_args =
            k % 2 == 1 ? with({"--do_unfinished"}, args) : args;
        ProgramRun second;
        bool stopped = false;
        const ProgramRun first = run_stopped_at_rename(
            dir, args, k,
            [&](pid_t) { second = run_directly(dir.string(), second_args, Limits()); }, &stopped);
        EXPECT_EQ(first.status, 0) << first.console;
        EXPECT_EQ(differences(dir_contents(dir), want), "");
        EXPECT_EQ(temp_files_in(dir), std::vector<std::string>());
        fs::remove_all(dir);
        if (!stopped) break;  // the run made fewer renames than k
        ++stops;
        EXPECT_EQ(second.status, 0) << second.console;
        EXPECT_NE(second.console.find("Micrograph a.mrc is being processed by another run. "
                                      "Skipped.\n"),
                  std::string::npos)
            << second.console;
    }
    // Every output of the set is renamed into place.
    EXPECT_GE(stops, 10);
    std::printf("the first run stopped at %d renames of its set\n", stops);
}

// An ending signal that arrives mid-run (here while the run stands at its
// first rename, temporary files about) ends it by that signal and leaves no
// temporary file; a run started with that signal ignored (under nohup, by a
// batch system) keeps it ignored and finishes as an undisturbed run.
TEST(SharedFolder, AnEndingSignalIgnoredAtTheStartStaysIgnored)
{
    const std::vector<std::string> args = with(kArgs, {"a.mrc", "b.mrc"});
    const fs::path lone_dir = fresh_scratch_dir("undisturbed");
    write_micrographs(lone_dir);
    const ProgramRun lone = run_program(lone_dir, args);
    ASSERT_EQ(lone.status, 0) << lone.console;
    const auto want = dir_contents(lone_dir);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        for (bool ignored : {true, false}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (ignored ? ", ignored" : ", not ignored"));
            const fs::path dir = fresh_scratch_dir("signalled");
            write_micrographs(dir);
            bool stopped = false;
            const ProgramRun r = run_stopped_at_rename(
                dir, args, 1, [&](pid_t pid) { kill(pid, sig); }, &stopped, [&] {
                    no_core_dumps();  // SIGQUIT's default action dumps one
                    if (ignored) signal(sig, SIG_IGN);
                });
            ASSERT_TRUE(stopped) << r.console;
            EXPECT_EQ(temp_files_in(dir), std::vector<std::string>());
            if (ignored) {
                EXPECT_EQ(r.signal, 0) << strsignal(r.signal);
                EXPECT_EQ(r.status, 0) << r.console;
                EXPECT_EQ(differences(dir_contents(dir), want), "");
            } else {
                EXPECT_EQ(r.signal, sig) << r.console;
            }
            fs::remove_all(dir);
        }
    }
}

// Links to a file outside the folder, placed where a run writes or removes:
// the lock file's name (the one name a run can be known to open), the fixed
// temporary name earlier versions used, a final name. The file they lead to
// is never written.
TEST(SharedFolder, ALinkAtANameARunUsesIsNeverFollowed)
{
    struct Case {
        const char* name;
        std::function<std::string(const fs::path&)> link_at;
        int status;
    };
    const std::vector<Case> cases = {
        {"the lock file", [](const fs::path& d) { return lock_name_of((d / "a_pellimark.box").c_str()); },
         1},
        {"an earlier version's temporary box file",
         [](const fs::path& d) {
             return lock_name_of((d / "a_pellimark.box").c_str()).substr(0, (d.string() + "/").size() + 25) +
                    ".box";
         },
         0},
        {"the final rejected-area file", [](const fs::path& d) { return (d / "a_rejected.box").string(); },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fresh_scratch_dir("links");
        const fs::path victim_dir = fresh_scratch_dir("links_victim");
        write_micrograph(dir / "a.mrc", 512, 512, {{100, 100}});
        std::ofstream(victim_dir / "victim") << "precious\n";
        const std::string link = c.link_at(dir);
        fs::create_symlink(victim_dir / "victim", link);
        const ProgramRun r = run_program(dir, with(kArgs, {"a.mrc"}));
        EXPECT_EQ(r.status, c.status) << r.console;
        EXPECT_EQ(read_all(victim_dir / "victim"), "precious\n");
        if (c.status == 1) {
            EXPECT_NE(r.console.find("Cannot lock file"), std::string::npos) << r.console;
            EXPECT_TRUE(fs::is_symlink(link));
        } else {
            EXPECT_FALSE(fs::is_symlink(link));  // removed as a leftover, or replaced
        }
        fs::remove_all(dir);
        fs::remove_all(victim_dir);
    }
}

// A run whose console goes to `head -n 1` ends by SIGPIPE once head has gone,
// and removes its temporary files as for any ending signal.
TEST(SharedFolder, APipeClosedByHeadLeavesNoTemporaryFile)
{
    const fs::path dir = fresh_scratch_dir("head");
    write_micrographs(dir);
    std::string command = "cd '" + dir.string() + "' && '" CORVANE_CPU "'";
    for (const std::string& a : with(kArgs, kMicrographs)) command += " " + a;
    command += " | head -n 1 > /dev/null; echo \"status ${PIPESTATUS[0]}\"";
    const RunResult r = run_process({"/bin/bash", "-c", command}, "", true);
    EXPECT_EQ(r.out, "status 141\n");
    EXPECT_EQ(temp_files_in(dir), std::vector<std::string>());
}

// A file system that fills while an image is written (a small tmpfs in a
// mount namespace of its own; skipped where none can be made): the message
// names the output and says the disk is full.
TEST(SharedFolder, AFullDiskNamesTheOutputAndTheCause)
{
    const fs::path dir = fresh_scratch_dir("full_disk");
    const fs::path source = fresh_scratch_dir("full_disk_source");
    write_micrograph(source / "a.mrc", 256, 256, {{60, 60}});
    // Room for the micrograph and two pages: the first image (the 64 x 64
    // local averages) does not fit.
    const long pages = static_cast<long>((fs::file_size(source / "a.mrc") + 4095) / 4096) + 2;
    std::string command = "mount -t tmpfs -o size=" + std::to_string(pages * 4096) + " tmpfs '" +
                          dir.string() + "' || exit 99; cp '" + (source / "a.mrc").string() +
                          "' '" + dir.string() + "' && cd '" + dir.string() + "' && exec '" +
                          CORVANE_CPU "' --diameter 100 --apixM 2 --write_lave_mic a.mrc";
    const bool root = geteuid() == 0;
    std::vector<std::string> argv = {"/usr/bin/unshare", root ? "-m" : "-Urm", "/bin/sh", "-c",
                                     command};
    const RunResult r = run_process(argv, "", true);
    if (r.status == 99 || r.out.find("unshare:") != std::string::npos)
        GTEST_SKIP() << "no mount namespace here: " << r.out;
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Writing file a_lave.mrc failed: No space left on device.\n"
                         "Cannot write to file a_lave.mrc. Permission denied or no space left!\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find(".corvane-"), std::string::npos) << r.out;
    fs::remove_all(source);
}

// What a writer that renames its new files into place leaves where the file
// system hands the inode it frees to its next file (as ext4 does at once):
// name gets the file that earlier had (a link to it renamed over name), and
// earlier a new file.
void hand_on(const fs::path& dir, const std::string& earlier, const std::string& name)
{
    ASSERT_EQ(link((dir / earlier).c_str(), (dir / "handed_on").c_str()), 0);
    fs::rename(dir / "handed_on", dir / name);
    std::ofstream(dir / "new_file") << "new\n";
    fs::rename(dir / "new_file", dir / earlier);
}

// Runs started over a folder where other runs re-pick the same micrographs:
// their renames free inodes that the file system (ext4 at once) hands to their
// next files, so that one name may have, at a second look, the inode that
// another name had at the first. The start-up check is stopped between the
// two looks while a_rejected.box's file goes on under b_nonunique.box, which
// is no clash; a link from b_nonunique.box to a_rejected.box is one at every
// look and is refused before any work, also where a_rejected.box is given
// a_nonunique.box's file between the looks (a name of the identity that
// a_rejected.box had must not hide it). Then runs start again and again while
// two others re-pick the folder: none is refused.
TEST(SharedFolder, RunsStartingWhileOthersRepickTheFolderAreRefusedOnlyForARealClash)
{
    const std::vector<std::string> settings = {"--diameter", "100", "--apixM", "2"};
    const std::vector<std::string> args = with(settings, {"--do_unfinished", "a.mrc", "b.mrc"});
    const auto picked_folder = [&](const std::string& name) {
        const fs::path dir = fresh_scratch_dir(name);
        write_micrograph(dir / "a.mrc", 256, 256, {{60, 60}, {180, 90}}, 3);
        write_micrograph(dir / "b.mrc", 256, 256, {{90, 60}, {180, 180}}, 4);
        const ProgramRun r = run_directly(dir.string(), with(settings, {"a.mrc", "b.mrc"}), Limits());
        EXPECT_EQ(r.status, 0) << r.console;
        return dir;
    };
    const std::string clash = "would overwrite";
    const std::string a_and_b_clash = "The output file b_nonunique.box of micrograph b.mrc would "
                                      "overwrite the output file a_rejected.box of micrograph "
                                      "a.mrc.\n";
    struct Case {
        const char* name;
        std::vector<std::string> micrographs;
        std::function<void(const fs::path&)> before;
        const char* stop_at;  // the run stops before its first look at this name
        std::function<void(const fs::path&)> between_looks;
        std::string refusal;  // "" for none
    };
    const auto nothing = [](const fs::path&) {};
    const std::vector<Case> cases = {
        {"a_rejected.box's file handed on to b_nonunique.box between two looks", {"a.mrc", "b.mrc"},
         nothing, "b_nonunique.box",
         [](const fs::path& d) { hand_on(d, "a_rejected.box", "b_nonunique.box"); }, ""},
        {"b_nonunique.box a link to a_rejected.box", {"a.mrc", "b.mrc"},
         [](const fs::path& d) {
             fs::remove(d / "b_nonunique.box");
             fs::create_symlink("a_rejected.box", d / "b_nonunique.box");
         },
         "b_nonunique.box", nothing, a_and_b_clash},
        {"b_nonunique.box a link to a_rejected.box, which gets a_nonunique.box's file between "
         "two looks",
         {"a.mrc", "b.mrc"},
         [](const fs::path& d) {
             fs::remove(d / "b_nonunique.box");
             fs::create_symlink("a_rejected.box", d / "b_nonunique.box");
         },
         "a_rejected.box",
         [](const fs::path& d) { hand_on(d, "a_nonunique.box", "a_rejected.box"); }, a_and_b_clash},
        {"two micrographs of one stem, their output made between two looks", {"c.mrc", "c.mrcs"},
         [](const fs::path& d) { fs::copy_file(d / "a.mrc", d / "c.mrc"); fs::copy_file(d / "a.mrc", d / "c.mrcs"); },
         "c_rejected.box", [](const fs::path& d) { std::ofstream(d / "c_nonunique.box") << "new\n"; },
         "The output file c_nonunique.box of micrograph c.mrcs would overwrite the output file "
         "c_nonunique.box of micrograph c.mrc.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = picked_folder("start_check");
        c.before(dir);
        bool stopped = false;
        const ProgramRun r = run_probed(with({CORVANE_CPU}, with(settings, with({"--do_unfinished"}, c.micrographs))),
                                        dir, {std::string("CORVANE_TEST_STOP_AT_STAT=") + c.stop_at}, {},
                                        [&](pid_t) { c.between_looks(dir); }, &stopped);
        ASSERT_TRUE(stopped) << r.console;
        if (c.refusal.empty()) {
            EXPECT_EQ(r.status, 0) << r.console;
            EXPECT_EQ(r.console.find(clash), std::string::npos) << r.console;
        } else {
            EXPECT_EQ(r.status, 1) << r.console;
            EXPECT_NE(r.console.find(c.refusal), std::string::npos) << r.console;
            EXPECT_EQ(r.console.find("Template 001"), std::string::npos) << r.console;
        }
        fs::remove_all(dir);
    }

    const fs::path dir = picked_folder("busy_starts");
    std::atomic<bool> starting{true};
    std::atomic<int> repicks{0};
    std::vector<std::thread> others;
    for (int t = 0; t < 2; ++t)
        others.emplace_back([&] {
            while (starting) {
                const ProgramRun o = run_directly(dir.string(), with(settings, {"a.mrc", "b.mrc"}), Limits());
                EXPECT_EQ(o.status, 0) << o.console;
                ++repicks;
            }
        });
    const int starts = 30;
    for (int i = 0; i < starts; ++i) {
        const ProgramRun r = run_directly(dir.string(), args, Limits());
        EXPECT_EQ(r.status, 0) << r.console;
        EXPECT_EQ(r.console.find(clash), std::string::npos) << r.console;
    }
    starting = false;
    for (std::thread& t : others) t.join();
    EXPECT_EQ(temp_files_in(dir), std::vector<std::string>());
    std::printf("%d runs started while other runs re-picked the folder %d times\n", starts,
                repicks.load());
    fs::remove_all(dir);
}

// A writer re-picks micrographs while a run starts, and a name of the run
// leads at every look of the start-up check to the file that an earlier name
// had at its own look: the check is stopped before each of its looks at that
// name, which is then handed the earlier name's file (hand_on). The two are
// never one file at one moment. After that name come c.mrc and c.mrcs, which
// share a stem and so write the same files: the run is refused with the
// "would overwrite" line before any work, wherever the replaced name stands
// (in the first, second or last micrograph before them, or c.mrcs's own
// clashing name, whose path must clash at once). Without c.mrcs the run is
// not refused and picks c.mrc.
TEST(SharedFolder, ARealClashAfterANameReplacedAtEveryLookIsRefused)
{
    const std::vector<std::string> settings = {"--diameter", "100", "--apixM", "2",
                                               "--do_unfinished"};
    const fs::path model = fresh_scratch_dir("replaced_model");
    for (int i = 0; i < 3; ++i)
        write_micrograph(model / ("m_00" + std::to_string(i) + ".mrc"), 256, 256,
                         {{60, 60}, {180, 90}}, static_cast<unsigned>(20 + i));
    const ProgramRun picked =
        run_program(model, with(settings, {"m_000.mrc", "m_001.mrc", "m_002.mrc"}));
    ASSERT_EQ(picked.status, 0) << picked.console;
    write_micrograph(model / "c.mrc", 256, 256, {{90, 60}, {180, 180}}, 23);
    fs::copy_file(model / "c.mrc", model / "c.mrcs");
    const auto folder = dir_contents(model);
    fs::remove_all(model);

    const std::vector<std::string> micrographs = {"m_000.mrc", "m_001.mrc", "m_002.mrc", "c.mrc",
                                                  "c.mrcs"};
    const std::string clash = "The output file c_nonunique.box of micrograph c.mrcs would "
                              "overwrite the output file c_nonunique.box of micrograph c.mrc.\n";
    struct Case {
        const char* name;
        const char* earlier;   // whose file the replaced name is handed
        const char* replaced;  // the name the check is stopped at, before every look
        bool every_second;     // handed on at every second stop only (c.mrcs's look, not c.mrc's)
        bool with_clash;
    };
    const Case cases[] = {
        {"in the first micrograph", "m_000_nonunique.box", "m_000_rejected.box", false, true},
        {"in the second micrograph", "m_001_nonunique.box", "m_001_rejected.box", false, true},
        {"in the last micrograph before the clash", "m_002_nonunique.box", "m_002_rejected.box",
         false, true},
        {"at the clashing name itself", "m_002_pellimark.box", "c_nonunique.box", true, true},
        {"in the second micrograph, no clash", "m_001_nonunique.box", "m_001_rejected.box", false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = fresh_scratch_dir("replaced_name");
        for (const auto& [name, bytes] : folder)
            std::ofstream(dir / name, std::ios::binary) << bytes;
        std::vector<std::string> names = micrographs;
        if (!c.with_clash) names.pop_back();
        int stops = 0;
        const ProgramRun r = run_probed(
            with({CORVANE_CPU}, with(settings, names)), dir,
            {std::string("CORVANE_TEST_STOP_AT_STAT=") + c.replaced, "CORVANE_TEST_STAT_STOPS=12"},
            {},
            [&](pid_t) {
                if (!c.every_second || ++stops % 2 == 0) hand_on(dir, c.earlier, c.replaced);
            });
        EXPECT_NE(r.console.find("probe: stopped before stat"), std::string::npos) << r.console;
        if (c.with_clash) {
            EXPECT_EQ(r.status, 1) << r.console;
            EXPECT_NE(r.console.find(clash), std::string::npos) << r.console;
            EXPECT_EQ(r.console.find("Template 001"), std::string::npos) << r.console;
        } else {
            EXPECT_EQ(r.status, 0) << r.console;
            EXPECT_EQ(r.console.find("would overwrite"), std::string::npos) << r.console;
            EXPECT_NE(r.console.find("File c.mrc finished."), std::string::npos) << r.console;
        }
        fs::remove_all(dir);
    }
}

// A pair whose identities match at the look but that are two files once both
// are open is looked at again after the other names: a_rejected.box is handed
// a_nonunique.box's file before its look (an unsure pair), and by the look at
// sub/a_rejected.box, later, it is a link to a_nonunique.box's file, one file
// from then on. The run is refused for that pair.
TEST(SharedFolder, AnUnsurePairThatIsOneFileWhenLookedAtAgainIsAClash)
{
    const fs::path dir = fresh_scratch_dir("unsure_pair");
    fs::create_directory(dir / "sub");
    write_micrograph(dir / "a.mrc", 256, 256, {{60, 60}, {180, 90}}, 3);
    write_micrograph(dir / "sub/a.mrc", 256, 256, {{90, 60}, {180, 180}}, 4);
    const std::vector<std::string> args = {"--diameter", "100", "--apixM", "2", "--do_unfinished",
                                           "a.mrc", "sub/a.mrc"};
    const ProgramRun picked = run_program(dir, args);
    ASSERT_EQ(picked.status, 0) << picked.console;
    int stops = 0;
    const ProgramRun r = run_probed(
        with({CORVANE_CPU}, args), dir,
        {"CORVANE_TEST_STOP_AT_STAT=a_rejected.box", "CORVANE_TEST_STAT_STOPS=2"}, {},
        [&](pid_t) {
            if (++stops == 1) {
                hand_on(dir, "a_nonunique.box", "a_rejected.box");
                return;
            }
            fs::remove(dir / "a_rejected.box");
            fs::create_hard_link(dir / "a_nonunique.box", dir / "a_rejected.box");
        });
    EXPECT_EQ(stops, 2) << r.console;
    EXPECT_EQ(r.status, 1) << r.console;
    EXPECT_NE(r.console.find("The output file a_rejected.box of micrograph a.mrc would overwrite "
                             "the output file a_nonunique.box of micrograph a.mrc.\n"),
              std::string::npos)
        << r.console;
    fs::remove_all(dir);
}

}  // namespace
