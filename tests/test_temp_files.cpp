// Temporary names beside final names: short whatever the final name, new and
// unguessable on every call, recognisable as a given output's, in the final
// file's directory with its extension; their exclusive creation, never through
// a symbolic link; the final name shown for them; and their removal on every
// path that ends the run through exit or an ending signal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "files/file_io.h"
#include "files/temp_files.h"
#include "files/temp_listing.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

TEST(TempNames, ShortNewAndRecognisableBesideTheFinalFile)
{
    struct Case {
        std::string final_name, dir, leaf, extension;
    };
    const std::string longest(251, 'n');  // + ".box": a 255-character name
    const Case cases[] = {
        {"a_pellimark.box", "", "a_pellimark.box", ".box"},
        {"data/mic_001_pellimark.star", "data/", "mic_001_pellimark.star", ".star"},
        {"/abs/dir.d/x_particles.mrcs", "/abs/dir.d/", "x_particles.mrcs", ".mrcs"},
        {"dir/" + longest + ".box", "dir/", longest + ".box", ".box"},
        {"dir/noextension", "dir/", "noextension", ".tmp"},
        {"dir/.hidden", "dir/", ".hidden", ".tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.final_name);
        const std::string temp = temp_name_of(c.final_name.c_str());
        ASSERT_EQ(temp.substr(0, c.dir.size()), c.dir);
        const std::string leaf = temp.substr(c.dir.size());
        EXPECT_EQ(leaf.size(), 9 + 16 + 16 + c.extension.size());
        EXPECT_EQ(leaf.substr(0, 9), ".corvane-");
        EXPECT_EQ(leaf.substr(41), c.extension);
        EXPECT_TRUE(is_temp_name_for(leaf, c.leaf));
        // Another call gives another name with the same hash: two runs never
        // meet at one name, and no one can place a file at the next name.
        const std::string again = temp_name_of(c.final_name.c_str());
        EXPECT_NE(again, temp);
        EXPECT_EQ(again.substr(0, c.dir.size() + 25), temp.substr(0, c.dir.size() + 25));
    }
    struct Match {
        std::string leaf, final_leaf;
        bool is_temp;
    };
    const std::string a_box = temp_name_of("a_pellimark.box");
    const Match matches[] = {
        // Other final names, even one character apart, are not matched.
        {a_box, "b_pellimark.box", false},
        {temp_name_of("a_mask.mrc"), "a_bgfree.mrc", false},
        // Another ending, a shorter random part, capital hex digits.
        {a_box.substr(0, 41) + ".star", "a_pellimark.box", false},
        {a_box.substr(0, 40) + ".box", "a_pellimark.box", false},
        {a_box.substr(0, 30) + "ABCDEF0123" + a_box.substr(40), "a_pellimark.box", false},
        // The name earlier versions gave (hash and extension only) is one.
        {a_box.substr(0, 25) + ".box", "a_pellimark.box", true},
        // The lock file of an output is not its temporary file.
        {lock_name_of("a_pellimark.box"), "a_pellimark.box", false},
    };
    for (const Match& m : matches) {
        SCOPED_TRACE(m.leaf + " of " + m.final_leaf);
        EXPECT_EQ(is_temp_name_for(m.leaf, m.final_leaf), m.is_temp);
    }
    EXPECT_EQ(lock_name_of("d/a_pellimark.box"), "d/" + a_box.substr(0, 25) + ".lock");
}

// A folder's leftovers come from one reading of it: each final name finds its
// own temporary files (also the fixed name of earlier versions) and no other
// file's or lock; what the run removes is forgotten; files made later are
// seen only once the folder is read again; a folder that cannot be read
// gives the reason.
TEST(TempListing, LeftoversOfAFinalNameComeFromOneReading)
{
    ScratchDir scratch("listing");
    const std::string dir = scratch.path().string() + "/";
    const std::string a_box = fs::path(temp_name_of((dir + "a_pellimark.box").c_str())).filename();
    const std::string a_old = a_box.substr(0, 25) + ".box";
    const std::string b_box = fs::path(temp_name_of((dir + "b_pellimark.box").c_str())).filename();
    const std::string a_lock = fs::path(lock_name_of((dir + "a_pellimark.box").c_str())).filename();
    const std::string others[] = {b_box, a_lock, "a_pellimark.box.part", "a_pellimark.box"};
    for (const std::string& name : {a_box, a_old}) std::ofstream(dir + name) << "x";
    for (const std::string& name : others) std::ofstream(dir + name) << "x";
    ASSERT_EQ(temp_listing_read(dir), 0);
    auto listed = [&](const char* final_leaf) {
        std::vector<std::string> found = listed_temp_files_of(dir, final_leaf);
        return std::set<std::string>(found.begin(), found.end());
    };
    EXPECT_EQ(listed("a_pellimark.box"), (std::set<std::string>{a_box, a_old}));
    EXPECT_EQ(listed("b_pellimark.box"), std::set<std::string>{b_box});
    EXPECT_EQ(listed("a_pellimark.star"), std::set<std::string>());
    EXPECT_TRUE(listed_part_file(dir, "a_pellimark.box.part"));
    EXPECT_FALSE(listed_part_file(dir, "a_pellimark.star.part"));

    temp_listing_forget(dir, a_old);
    temp_listing_forget(dir, "a_pellimark.box.part");
    EXPECT_EQ(listed("a_pellimark.box"), std::set<std::string>{a_box});
    EXPECT_FALSE(listed_part_file(dir, "a_pellimark.box.part"));

    const std::string later = fs::path(temp_name_of((dir + "a_pellimark.box").c_str())).filename();
    std::ofstream(dir + later) << "x";
    ASSERT_EQ(temp_listing_read(dir), 0);  // already read: not again
    EXPECT_EQ(listed("a_pellimark.box"), std::set<std::string>{a_box});
    ASSERT_EQ(temp_listing_reread(dir), 0);
    EXPECT_EQ(listed("a_pellimark.box"), (std::set<std::string>{a_box, a_old, later}));

    EXPECT_EQ(temp_listing_read(dir + "missing/"), ENOENT);
}

// A temporary file of a registered temporary file (the box filter writing the
// set's box file) carries the hash of the output both stand for, and either
// is shown to the user as that output, also by the path of its open stream.
TEST(TempNames, ATemporaryFileOfATemporaryFileStandsForTheOutput)
{
    ScratchDir dir("temp_of_temp");
    // Under another path than the stream's own (which has no "/./").
    const std::string final_name = (dir.path() / "." / "m_pellimark.box").string();
    const std::string outer = temp_name_of(final_name.c_str());
    temp_file_register(outer, final_name.c_str());
    const std::string inner = temp_name_of(outer.c_str());
    temp_file_register(inner, outer.c_str());
    EXPECT_TRUE(is_temp_name_for(fs::path(inner).filename().string(), "m_pellimark.box"));
    EXPECT_EQ(shown_output_name(inner.c_str()), final_name);
    FILE* fp = open_output_file(inner.c_str(), "w+");
    ASSERT_NE(fp, nullptr) << strerror(errno);
    EXPECT_EQ(shown_output_name(stream_path(fp).c_str()), final_name);
    fclose(fp);
    temp_file_discard(inner);
    temp_file_settled(outer);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>());
}

// Whatever is at a temporary file's name before the run creates it (a
// symbolic link to a victim, a file) makes the creation fail: nothing is
// written through it, and it is not removed as the run's own.
TEST(TempFilesDeathTest, CreatedExclusivelyNeverThroughALink)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path dir = fresh_scratch_dir("exclusive");
    std::ofstream(dir / "victim") << "precious\n";
    EXPECT_EXIT(
        {
            for (const char* what : {"link", "file"}) {
                const std::string final_name = (dir / (std::string(what) + ".box")).string();
                const std::string temp = temp_name_of(final_name.c_str());
                temp_file_register(temp, final_name.c_str());
                if (std::string(what) == "link")
                    fs::create_symlink(dir / "victim", temp);
                else
                    std::ofstream(temp) << "someone's\n";
                errno = 0;
                FILE* fp = open_output_file(temp.c_str(), "w");
                if (fp != nullptr || errno != EEXIST) {
                    fprintf(stderr, "the %s at the temporary name: %s\n", what,
                            fp != nullptr ? "opened for writing" : strerror(errno));
                    exit(2);
                }
            }
            exit(1);
        },
        testing::ExitedWithCode(1), "");
    EXPECT_EQ(read_all((dir / "victim").string()), "precious\n");
    EXPECT_EQ(names_in(dir).size(), 3u);  // the victim, the link and the file stay
}

TEST(TempFilesDeathTest, RemovedAtExitUnlessRenamedOrSettled)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path dir = fresh_scratch_dir("at_exit");
    EXPECT_EXIT(
        {
            std::vector<std::string> temps;
            for (const char* name : {"renamed.box", "settled.box", "left.box"}) {
                const std::string final_name = (dir / name).string();
                temps.push_back(temp_name_of(final_name.c_str()));
                temp_file_register(temps.back(), final_name.c_str());
                FILE* fp = open_output_file(temps.back().c_str(), "w");
                fputs("complete\n", fp);
                fclose(fp);
            }
            // Registered, never created: nothing of it to remove.
            temp_file_register(temp_name_of((dir / "never.box").c_str()),
                               (dir / "never.box").c_str());
            rename_temp_into_place(temps[0], (dir / "renamed.box").c_str(), "test");
            temp_file_settled(temps[1]);
            exit(1);
        },
        testing::ExitedWithCode(1), "");
    const std::set<std::string> names = names_in(dir);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(read_all((dir / "renamed.box").string()), "complete\n");
    // The one left is the settled one's.
    for (const std::string& n : names) {
        if (n == "renamed.box") continue;
        EXPECT_TRUE(is_temp_name_for(n, "settled.box")) << n;
    }
}

// A run stopped from outside, or whose output's reader has gone (SIGPIPE),
// removes what it has not finished and still ends by that signal.
TEST(TempFilesDeathTest, RemovedWhenAnEndingSignalEndsTheRun)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        SCOPED_TRACE(strsignal(sig));
        const fs::path dir = fresh_scratch_dir("stopped");
        EXPECT_EXIT(
            {
                no_core_dumps();  // SIGQUIT's default action dumps one
                const std::string name = (dir / "stopped.box").string();
                const std::string temp = temp_name_of(name.c_str());
                temp_file_register(temp, name.c_str());
                FILE* fp = open_output_file(temp.c_str(), "w");
                fputs("half", fp);
                fflush(fp);
                remove_at_exit((dir / "held.lock").string());
                std::ofstream(dir / "held.lock");
                raise(sig);
            },
            testing::KilledBySignal(sig), "");
        EXPECT_EQ(names_in(dir), std::set<std::string>());
    }
}

}  // namespace
