// Text helpers: output names, buffer copies, option words, splitting.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "files/str_utils.h"

namespace {

struct NameCase {
    std::string name;
    const char* ending;
    std::string expected;
};

TEST(OutputNames, EndingReplacesOnlyATrailingMrcOrMrcs)
{
    const NameCase cases[] = {
        {"a.mrc", "_mask.mrc", "a_mask.mrc"},
        {"a.mrcs", "_particles.mrcs", "a_particles.mrcs"},
        {"a.MRC", "_mask.mrc", "a.MRC_mask.mrc"},
        {"mrc", "_mask.mrc", "mrc_mask.mrc"},
        {".mrc", "_mask.mrc", "_mask.mrc"},
        {"dir/x.mrc", "_pellimark.box", "dir/x_pellimark.box"},
        {"data/mic_001.mrc", "_pellimark.star", "data/mic_001_pellimark.star"},
        {"a.mrc.tif", "_rejected.box", "a.mrc.tif_rejected.box"},
        {"run.d/a", "_nonunique.box", "run.d/a_nonunique.box"},
    };
    std::vector<char> out(CV_TEXT_BUFFER_SIZE + 16, 'z');
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(set_outname_by_suffix(out.data(), c.name.c_str(), c.ending), 0);
        EXPECT_EQ(std::string(out.data()), c.expected);
        // The whole buffer is cleared, and nothing is written past it.
        for (int i = static_cast<int>(c.expected.size()); i < CV_TEXT_BUFFER_SIZE; ++i)
            ASSERT_EQ(out[i], 0) << i;
        EXPECT_EQ(out[CV_TEXT_BUFFER_SIZE], 'z');
    }
}

TEST(OutputNames, ANameThatDoesNotFitIsReportedAndCutInsideTheBuffer)
{
    std::vector<char> out(CV_TEXT_BUFFER_SIZE + 16, 'z');
    const std::string ending = "_pellimark.star";  // 15 characters
    // Stem plus ending of exactly 1023 characters fits; one more does not.
    const std::string fits = std::string(1023 - ending.size(), 'm') + ".mrc";
    EXPECT_EQ(set_outname_by_suffix(out.data(), fits.c_str(), ending.c_str()), 0);
    EXPECT_EQ(strlen(out.data()), 1023u);
    EXPECT_EQ(longest_outname_length(fits.c_str()), 1023);

    const std::string too_long = "m" + fits;
    EXPECT_EQ(set_outname_by_suffix(out.data(), too_long.c_str(), ending.c_str()), -1);
    EXPECT_EQ(strlen(out.data()), 1023u);
    EXPECT_EQ(out[CV_TEXT_BUFFER_SIZE], 'z');
    EXPECT_EQ(longest_outname_length(too_long.c_str()), 1024);

    const std::string huge(5000, 'q');
    EXPECT_EQ(set_outname_by_suffix(out.data(), huge.c_str(), "_mask.mrc"), -1);
    EXPECT_EQ(strlen(out.data()), 1023u);
    EXPECT_EQ(out[CV_TEXT_BUFFER_SIZE], 'z');
}

TEST(OutputNames, SuffixLengths)
{
    const std::pair<const char*, int> micrograph[] = {
        {"x.mrcs", 5}, {"x.mrc", 4}, {".mrc", 4}, {"mrcs", 0}, {"abc", 0}, {"", 0}, {"x.MRC", 0}};
    for (const auto& c : micrograph) EXPECT_EQ(get_micrograph_suffixn(c.first), c.second) << c.first;

    EXPECT_EQ(get_file_suffixn("a.box", ".box"), 4);
    EXPECT_EQ(get_file_suffixn(".box", ".box"), 0);
    EXPECT_EQ(get_file_suffixn("a.star", ".box"), 0);

    char out[CV_TEXT_BUFFER_SIZE];
    EXPECT_EQ(replace_file_suffix(out, ".star", "dir/a.box", ".box"), 0);
    EXPECT_STREQ(out, "dir/a.star");
    EXPECT_EQ(replace_file_suffix(out, "_x.box", ".box", ".box"), 0);
    EXPECT_STREQ(out, ".box_x.box");
}

TEST(Strlcpy, ClearsTheWholeBufferAndNeverOverflows)
{
    std::vector<char> buf(CV_TEXT_BUFFER_SIZE + 8, 'x');
    buf[CV_TEXT_BUFFER_SIZE - 1] = '\0';
    EXPECT_EQ(corvane::strlcpy(buf.data(), "abc"), 3);
    EXPECT_STREQ(buf.data(), "abc");
    for (int i = 3; i < CV_TEXT_BUFFER_SIZE; ++i) ASSERT_EQ(buf[i], 0) << i;

    const std::string long_text(3000, 'L');
    EXPECT_EQ(corvane::strlcpy(buf.data(), long_text.c_str()), 1023);
    EXPECT_EQ(buf[CV_TEXT_BUFFER_SIZE - 1], 0);
    EXPECT_EQ(buf[CV_TEXT_BUFFER_SIZE], 'x');

    corvane::strlempty(buf.data());
    for (int i = 0; i < CV_TEXT_BUFFER_SIZE; ++i) ASSERT_EQ(buf[i], 0) << i;
}

TEST(OptionWords, MatchingIgnoresCaseAndNeedsOneOrTwoDashes)
{
    struct Case {
        const char* word;
        const char* name;
        int expected;
    } cases[] = {
        {"--BoxSize", "boxsize", 1}, {"-boxsize", "boxsize", 1}, {"-KV", "kv", 1},
        {"---boxsize", "boxsize", 0}, {"boxsize", "boxsize", 0}, {"--boxsize2", "boxsize", 0},
        {"--box", "boxsize", 0},     {"-", "", 1},               {"--diameter=300", "diameter", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(keywd_cmp(c.word, c.name), c.expected) << c.word;

    const std::pair<const char*, int> help[] = {{"-H", 1},     {"--HELP", 1}, {"-help", 1},
                                                 {"--h", 1},    {"-he", 0},    {"help", 0},
                                                 {"---help", 0}, {"", 0}};
    for (const auto& c : help) EXPECT_EQ(is_keywd_help(c.first), c.second) << c.first;
}

TEST(TextTests, FloatNumbersAndNullTexts)
{
    const std::pair<const char*, int> numbers[] = {
        {"-1.5", 1}, {"+3", 1},  {"42", 1},  {"", 1},   {"-", 1},
        {".", 1},    {"1.2.3", 0}, {"1e5", 0}, {" 1", 0}, {"1-", 0}};
    for (const auto& c : numbers) EXPECT_EQ(is_float_number(c.first), c.second) << c.first;

    const std::pair<const char*, int> nulls[] = {{"null", 1}, {"None", 1}, {"", 1},
                                                 {"\nx", 1},  {"NULLS", 0}, {"x", 0}};
    for (const auto& c : nulls) EXPECT_EQ(is_str_null(c.first), c.second) << c.first;
    EXPECT_EQ(is_str_null(nullptr), 1);
}

TEST(Splitting, InPlaceMembersCutTheTextAndStopAfterNWords)
{
    char line[] = "  12 34\t56\n";
    char* words[8] = {};
    EXPECT_EQ(strnsplit_inplace_byspace(line, words, 2), 2);
    EXPECT_STREQ(words[0], "12");
    EXPECT_STREQ(words[1], "34");
    // Beyond the second word's terminating byte the text is untouched.
    EXPECT_EQ(std::string(line + 8, 3), "56\n");

    char line2[] = "  12 34\t56\n";
    EXPECT_EQ(strnsplit_inplace_byspace(line2, words, 7), 3);
    EXPECT_STREQ(words[2], "56");

    char star[] = "_rlnCoordinateX #1\n";
    EXPECT_EQ(strnsplit_inplace(star, " \t\n\r", words, 2), 2);
    EXPECT_STREQ(words[0], "_rlnCoordinateX");
    EXPECT_STREQ(words[1], "#1");

    char csv[] = ",,a,,b,";
    EXPECT_EQ(strsplit_inplace(csv, ",", words), 2);
    EXPECT_STREQ(words[1], "b");

    char all_space[] = " \v\f\r ";
    EXPECT_EQ(strsplit_inplace_byspace(all_space, words), 0);
    EXPECT_EQ(strnsplit_inplace(csv, "", words, 3), 0);
    EXPECT_EQ(strnsplit_inplace(nullptr, ",", words, 3), 0);
}

TEST(Splitting, CopyingMembersLeaveTheTextIntact)
{
    const char text[] = "a b\tc";
    char* words[4] = {};
    EXPECT_EQ(strsplit_byspace(text, words), 3);
    EXPECT_STREQ(text, "a b\tc");
    EXPECT_STREQ(words[2], "c");
    free(words[0]);  // the private copy begins with the first word

    EXPECT_EQ(strnsplit(text, " ", words, 1), 1);
    EXPECT_STREQ(words[0], "a");
    free(words[0]);
}

TEST(Splitting, MissingWordArrayIsReported)
{
    char text[] = "a b";
    testing::internal::CaptureStdout();
    EXPECT_EQ(strsplit_inplace(text, " ", nullptr), 0);
    EXPECT_EQ(strsplit_byspace("a b", nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error in function strnsplit()!Memory for 'dest' not allocated.\n"
              "Error in function strsplit_byspace()!Memory for 'dest' not allocated.\n");
    EXPECT_EXIT(strnsplit_byspace("a b", nullptr, 2), testing::ExitedWithCode(1), "");
}

TEST(FindLine, ReturnsTheLineOffsetAndLeavesTheStreamThere)
{
    FILE* fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    fputs("data_\nloop_\n_rlnCoordinateX #1\n", fp);
    EXPECT_EQ(FILE_find_str_line(fp, "_rln"), 12);
    char line[64];
    ASSERT_NE(fgets(line, sizeof line, fp), nullptr);
    EXPECT_STREQ(line, "_rlnCoordinateX #1\n");
    EXPECT_EQ(FILE_find_str_line(fp, "data_"), 0);
    EXPECT_EQ(FILE_find_str_line(fp, "_rlnAngle"), -1);
    fclose(fp);
}

}  // namespace
