// Temporary names beside final names: short whatever the final name, stable
// from run to run, distinct per final name, in the final file's directory
// with its extension; and their removal on every path that ends the run
// through exit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <fstream>
#include <string>

#include "files/temp_files.h"
#include "test_support.h"

namespace {

TEST(TempNames, ShortStableAndBesideTheFinalFile)
{
    struct Case {
        std::string final_name, dir, extension;
    };
    const std::string longest(251, 'n');  // + ".box": a 255-character name
    const Case cases[] = {
        {"a_pellimark.box", "", ".box"},
        {"data/mic_001_pellimark.star", "data/", ".star"},
        {"/abs/dir.d/x_particles.mrcs", "/abs/dir.d/", ".mrcs"},
        {"dir/" + longest + ".box", "dir/", ".box"},
        {"dir/noextension", "dir/", ".tmp"},
        {"dir/.hidden", "dir/", ".tmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.final_name);
        const std::string temp = temp_name_of(c.final_name.c_str());
        ASSERT_EQ(temp.substr(0, c.dir.size()), c.dir);
        const std::string leaf = temp.substr(c.dir.size());
        EXPECT_EQ(leaf.size(), 9 + 16 + c.extension.size());
        EXPECT_EQ(leaf.substr(0, 9), ".corvane-");
        EXPECT_EQ(leaf.substr(25), c.extension);
        EXPECT_EQ(temp_name_of(c.final_name.c_str()), temp);  // the same in every run
    }
    // Other final names, even one character apart, get other names.
    EXPECT_NE(temp_name_of("a_pellimark.box"), temp_name_of("b_pellimark.box"));
    // The hash is of the file's own name: its directory only precedes it.
    EXPECT_EQ(temp_name_of("d/a_pellimark.box"), "d/" + temp_name_of("a_pellimark.box"));
    EXPECT_NE(temp_name_of("a_mask.mrc"), temp_name_of("a_bgfree.mrc"));
}

TEST(TempFilesDeathTest, RemovedAtExitUnlessRenamedOrSettled)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string renamed = scratch_path("renamed.box");
    const std::string settled = scratch_path("settled.box");
    const std::string left = scratch_path("left.box");
    for (const std::string* name : {&renamed, &settled, &left})
        std::remove(temp_name_of(name->c_str()).c_str());
    EXPECT_EXIT(
        {
            for (const std::string* name : {&renamed, &settled, &left}) {
                const std::string temp = temp_name_of(name->c_str());
                temp_file_created(temp, name->c_str());
                std::ofstream(temp) << "complete\n";
            }
            rename_temp_into_place(temp_name_of(renamed.c_str()), renamed.c_str(), "test");
            temp_file_settled(temp_name_of(settled.c_str()));
            exit(1);
        },
        testing::ExitedWithCode(1), "");
    EXPECT_EQ(read_all(renamed), "complete\n");
    EXPECT_EQ(access(temp_name_of(renamed.c_str()).c_str(), F_OK), -1);
    EXPECT_EQ(access(temp_name_of(settled.c_str()).c_str(), F_OK), 0);
    EXPECT_EQ(access(temp_name_of(left.c_str()).c_str(), F_OK), -1);
    std::remove(temp_name_of(settled.c_str()).c_str());
}

// A run stopped from outside removes what it has not finished and still ends
// by the signal that stopped it.
TEST(TempFilesDeathTest, RemovedWhenAStopSignalEndsTheRun)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const std::string name = scratch_path("stopped.box");
        const std::string temp = temp_name_of(name.c_str());
        std::remove(temp.c_str());
        EXPECT_EXIT(
            {
                temp_file_created(temp, name.c_str());
                std::ofstream(temp) << "half";
                raise(sig);
            },
            testing::KilledBySignal(sig), "");
        EXPECT_EQ(access(temp.c_str(), F_OK), -1);
    }
}

}  // namespace
