// STAR header reader: label lines and where a header ends, the label index,
// data-row positioning and counting, micrograph lists, the particle writer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_support.h"
#include "files/host_arrays.h"
#include "files/starfile.h"

namespace {

const char* const kPickStar =
    "\ndata_\n\nloop_\n_rlnCoordinateX #1\n_rlnCoordinateY #2\n_rlnClassNumber #3\n"
    "_rlnAnglePsi #4\n_rlnAutopickFigureOfMerit #5\n"
    "400     200     0       12.500000\t0.750000\n"
    "600     600     1       3.000000\t0.500000\n";

class StarFiles : public ScratchTest {
protected:
    void TearDown() override
    {
        free(head_);
        free(index_);
        ScratchTest::TearDown();
    }
    // Reads the header of text written to a file; the file stays open in fp_.
    void read_head(const std::string& text)
    {
        const std::string name = write("h.star", text);
        fp_ = fopen(name.c_str(), "r");
        ASSERT_NE(fp_, nullptr);
        star_read_head(fp_, head_);
        set_info_index_from_star_head(head_, index_);
    }
    std::string rest_of_line()
    {
        char line[STAR_LINE_SIZE] = {0};
        if (fgets(line, sizeof(line), fp_) == nullptr) return "<eof>";
        return line;
    }
    StarHead* head_ = star_head_new();
    ParticleInfoIndex* index_ = particle_info_index_new();
    FILE* fp_ = nullptr;
};

TEST_F(StarFiles, PickFileLabelsAndFirstRow)
{
    read_head(kPickStar);
    EXPECT_EQ(head_->count, 5);
    EXPECT_EQ(index_->rlnCoordinateX, 1);
    EXPECT_EQ(index_->rlnCoordinateY, 2);
    EXPECT_EQ(index_->rlnClassNumber, 3);
    EXPECT_EQ(index_->rlnAnglePsi, 4);
    EXPECT_EQ(index_->rlnAutopickFigureOfMerit, 5);
    EXPECT_EQ(get_info_index_from_keyword("_rlnAnglePsi", index_), 4);
    EXPECT_EQ(get_info_index_from_keyword("_rlnVoltage", index_), 0);
    EXPECT_EQ(get_info_index_from_keyword("_rlnNoSuchLabel", index_), 0);
    EXPECT_STREQ(head_->label[4], "_rlnAutopickFigureOfMerit");

    star_set_pointer(fp_, 0);
    EXPECT_EQ(rest_of_line(), "400     200     0       12.500000\t0.750000\n");
    star_set_pointer(fp_, 1);
    EXPECT_EQ(rest_of_line(), "600     600     1       3.000000\t0.500000\n");
    star_set_pointer(fp_, 5);  // fewer rows: the end after the final newline
    EXPECT_EQ(rest_of_line(), "<eof>");
    EXPECT_EQ(get_lineN_from_star(fp_), 2);
    fclose(fp_);
}

TEST_F(StarFiles, LabelsMapByTheNumberWritten)
{
    read_head("data_\nloop_\n_rlnCoordinateY #1\n_rlnCoordinateX #2 a comment\n"
              "_rlnCoordinateX #7\n1 2\n");
    EXPECT_EQ(head_->count, 3);
    EXPECT_EQ(index_->rlnCoordinateY, 1);
    EXPECT_EQ(index_->rlnCoordinateX, 7);  // the later line wins
    EXPECT_EQ(head_->column[1], 2);
    fclose(fp_);
}

struct HeaderEnd {
    const char* what;
    const char* text;
    int count;
    const char* next_line;  // the line after the one that ended the header
};

TEST_F(StarFiles, WhereTheHeaderEnds)
{
    const HeaderEnd cases[] = {
        {"unknown label", "data_\nloop_\n_rlnCoordinateX #1\n_rlnNoSuchThing #2\n_rlnCoordinateY #3\n",
         1, "_rlnCoordinateY #3\n"},
        {"wrong letter case", "loop_\n_rlnCoordinateX #1\n_rlncoordinatey #2\nafter\n", 1, "after\n"},
        {"comment before labels", "data_\nloop_\n# c\n_rlnCoordinateX #1\n", 0,
         "_rlnCoordinateX #1\n"},
        {"label without number", "data_\n_rlnCoordinateX #1\n_rlnCoordinateY 2\nafter\n", 1,
         "after\n"},
        {"blank lines and blocks pass", "\n  \t\n\ndata_x\n\nloop_\n_rlnCoordinateX #1\n", 1, "<eof>"},
    };
    for (const HeaderEnd& c : cases) {
        SCOPED_TRACE(c.what);
        read_head(c.text);
        EXPECT_EQ(head_->count, c.count);
        EXPECT_EQ(rest_of_line(), c.next_line);
        fclose(fp_);
    }
}

TEST_F(StarFiles, NoDataRowsLeavesTheFileAtItsEnd)
{
    read_head("data_\nloop_\n_rlnCoordinateX #1\n");
    star_set_pointer(fp_, 0);
    EXPECT_EQ(rest_of_line(), "<eof>");
    star_set_pointer(fp_, -1);
    EXPECT_EQ(rest_of_line(), "<eof>");
    EXPECT_EQ(get_lineN_from_star(fp_), 0);
    fclose(fp_);
}

TEST_F(StarFiles, RowCountsAndMicrographLists)
{
    const std::string name = write("ctf.star",
                                   "data_\nloop_\n_rlnMicrographName #1\n_rlnDefocusU #2\n"
                                   "a.mrc 1.0\n\nb.mrc 2.0\nshort\nc.mrc 3.0\n");
    EXPECT_EQ(get_lineN_from_starf(name.c_str()), 4);  // every line holding a word
    char** list = get_all_micrographs_from_ctfstar(name.c_str());
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list[0], "a.mrc");
    EXPECT_STREQ(list[1], "b.mrc");
    EXPECT_STREQ(list[2], "c.mrc");
    EXPECT_STREQ(list[3], "");
    EXPECT_STREQ(list[4], "");
    free2d(list);

    // One label: every line but an empty one counts, blanks included.
    EXPECT_EQ(get_lineN_from_starf(write("one.star", "loop_\n_rlnMicrographName #1\na\n  \n\nb").c_str()),
              3);
}

TEST_F(StarFiles, MicrographListNeverRunsPastItsRows)
{
    // Label lines with a third word look like rows to the list builder but
    // not to the row counter: the list is sized for one row here.
    const std::string name = write("odd.star",
                                   "data_\nloop_\n_rlnMicrographName #1 c\n_rlnDefocusU #2 c\n"
                                   "_rlnDefocusV #3 c\na.mrc 1 2\n");
    char** list = get_all_micrographs_from_ctfstar(name.c_str());
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list[0], "_rlnMicrographName");
    EXPECT_STREQ(list[1], "");  // the closing empty row stays
    free2d(list);

    // A name column beyond the labels gives rows without names.
    list = get_all_micrographs_from_ctfstar(
        write("far.star", "loop_\n_rlnMicrographName #5\n_rlnDefocusU #2\na.mrc 1\n").c_str());
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list[0], "");
    free2d(list);
}

TEST(StarLabels, KeywordTableAndTests)
{
    int n = 0;
    while (STAR_HEAD_KEYWORDS[n][0] != '\0') ++n;
    EXPECT_EQ(n, 225);
    EXPECT_STREQ(STAR_HEAD_KEYWORDS[0], "_rlnComment");
    EXPECT_STREQ(STAR_HEAD_KEYWORDS[31], "_rlnCoordinateX");
    EXPECT_STREQ(STAR_HEAD_KEYWORDS[224], "_rlnSpectralIndex");
    EXPECT_EQ(is_star_head_keyword("_rlnMatrix_3_3"), 1);
    EXPECT_EQ(is_star_head_keyword("_rlnmicrographname"), 0);
    EXPECT_EQ(is_star_head_keyword(""), 0);

    char w0[] = "_rlnVoltage", w1[] = "#3", w2[] = "x", data[] = "data_images", num[] = "12";
    char* two[] = {w0, w1};
    char* three[] = {w0, w1, w2};
    char* block[] = {data, w2, w2};
    char* row[] = {num, w1};
    EXPECT_EQ(is_words_starhead(two, 0), 1);
    EXPECT_EQ(is_words_starhead(two, 2), 1);
    EXPECT_EQ(is_words_starhead(three, 3), 0);
    EXPECT_EQ(is_words_starhead(block, 3), 1);
    EXPECT_EQ(is_words_starhead(row, 2), 0);

    EXPECT_EQ(get_starf_suffixn(".star"), 5);
    EXPECT_EQ(get_starf_suffixn("a.star"), 5);
    EXPECT_EQ(get_starf_suffixn("star"), 0);
    EXPECT_EQ(get_starf_suffixn("a.STAR"), 0);
}

TEST(StarParticles, DefaultsAndWriter)
{
    ParticleInfo info;
    particle_info_init(&info);
    EXPECT_EQ(info.rlnMagnification, 78652.0f);
    EXPECT_EQ(info.rlnNrOfSignificantSamples, 100);
    EXPECT_EQ(info.rlnClassNumber, 1);
    EXPECT_EQ(info.rlnCtfFigureOfMerit, 0.15f);
    EXPECT_STREQ(info.rlnMicrographName, "");

    char* buf = nullptr;
    size_t len = 0;
    FILE* fp = open_memstream(&buf, &len);
    particle_star_write_head(fp);
    particle_star_write_oneline(fp, "m.mrc", 10, 20, 1.0f, 2.0f, 3.0f, 300.0f, 2.7f, 0.1f,
                                78652.0f, 14.0f, 0.15f, 0.3f);
    fclose(fp);
    const std::string text(buf, len);
    free(buf);
    EXPECT_EQ(text.substr(0, 36), "\ndata_\n\nloop_\n_rlnMicrographName #1\n");
    EXPECT_NE(text.find("_rlnAutopickFigureOfMerit #13\nm.mrc    10.000000    20.000000   "
                        "300.000000     1.000000     2.000000     3.000000     2.700000    "
                        "14.000000     0.150000 78652.000000     0.100000     0.300000\n"),
              std::string::npos)
        << text;
}

TEST(HostArrays, LayoutOfOneAllocation)
{
    char** text = strmalloc2d(3, 1024);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text[2] - reinterpret_cast<char*>(text), 24 + 2048);
    free2d(text);

    void*** cube = malloc3d(2, 3, 4, 4);
    ASSERT_NE(cube, nullptr);
    const char* base = reinterpret_cast<const char*>(cube);
    EXPECT_EQ(reinterpret_cast<const char*>(cube[1]) - base, 16 + 24);
    EXPECT_EQ(static_cast<const char*>(cube[1][2]) - base, 144);
    EXPECT_EQ(static_cast<const char*>(cube[0][0]) - base, 64);

    float flat[24], back[24] = {0};
    for (int i = 0; i < 24; ++i) flat[i] = static_cast<float>(i) + 0.5f;
    memcpy_1d_to_3d(cube, flat, 2, 3, 4, 4);
    EXPECT_EQ(static_cast<float*>(cube[1][2])[3], 23.5f);
    memcpy_3d_to_1d(back, cube, 2, 3, 4, 4);
    EXPECT_EQ(memcmp(flat, back, sizeof(flat)), 0);
    free3d(cube);

    void** rows = malloc2d(4, 6, 4);
    memcpy_1d_to_2d(rows, flat, 4, 6, 4);
    EXPECT_EQ(static_cast<float*>(rows[3])[5], 23.5f);
    float back2[24];
    memcpy_2d_to_1d(back2, rows, 4, 6, 4);
    EXPECT_EQ(memcmp(flat, back2, sizeof(flat)), 0);
    empty2d_array(rows, 4, 6, 4);
    EXPECT_EQ(static_cast<float*>(rows[3])[5], 0.0f);
    free2d(rows);

    testing::internal::CaptureStdout();
    EXPECT_EQ(malloc2d(SIZE_MAX / 2, 4, 4), nullptr);  // the size overflows
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Function 'malloc()' error in 'malloc2d()' ! Not enough memory!\n");
}

}  // namespace
