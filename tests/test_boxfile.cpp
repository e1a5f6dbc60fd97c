// Particle boxes: reading box and STAR coordinate files (and the final pick
// files back), hostile input, long lists, re-boxing, printing, neighbour boxes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "files/boxfile.h"
#include "files/starfile.h"
#include "test_support.h"

namespace {

bool same_box(const PTCL_BOX& a, const PTCL_BOX& b)
{
    return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h && a.cc == b.cc &&
           a.class_id == b.class_id && a.psi == b.psi;
}

std::string show(const PTCL_BOX& b)
{
    char t[200];
    snprintf(t, sizeof(t), "(%d %d %d %d %g %d %g)", b.x, b.y, b.w, b.h, b.cc, b.class_id, b.psi);
    return t;
}

// Death tests match standard error; the program reports on standard output.
int read_to_stderr(PTCL_BOX* list, const std::string& name)
{
    dup2(fileno(stderr), fileno(stdout));
    return read_all_ptcl_boxes(list, name.c_str());
}

class BoxFiles : public ScratchTest {
protected:
    void SetUp() override
    {
        ScratchTest::SetUp();
        list_.assign(PTCL_BOX_LIST_MAX, PTCL_BOX{7, 7, 7, 7, 7.0f, 7, 7.0f});
    }
    int read(const std::string& name) { return read_all_ptcl_boxes(list_.data(), name.c_str()); }
    std::vector<PTCL_BOX> list_;
};

TEST_F(BoxFiles, FinalPickFilesReadBackIntoTheSameBoxes)
{
    // Two picks far apart; shrink 4, box 180, image 200 x 200 shrunk.
    const std::string raw = write("m_nonunique.box",
                                  "78      28      45      45      0.750000\t2       \t12.500  \n"
                                  "128     128     45      45      0.500000\t0       \t-3.250  \n");
    const std::string box = path("m_pellimark.box"), star = path("m_pellimark.star");
    ASSERT_EQ(box_filter(200, 200, 14.2f, 0.1f, 4.0f, 180, 180, raw.c_str(), box.c_str(), 2), 0);
    ASSERT_EQ(box_filter(200, 200, 14.2f, 0.1f, 4.0f, 180, 180, raw.c_str(), star.c_str(), 1), 0);

    ASSERT_EQ(read(box), 2);
    EXPECT_TRUE(same_box(list_[0], PTCL_BOX{310, 110, 180, 180, 0.75f, 2, 12.5f})) << show(list_[0]);
    EXPECT_TRUE(same_box(list_[1], PTCL_BOX{510, 510, 180, 180, 0.5f, 0, -3.25f})) << show(list_[1]);
    EXPECT_TRUE(same_box(list_[2], PTCL_BOX{0, 0, 0, 0, 0.0f, 0, 0.0f})) << show(list_[2]);

    ASSERT_EQ(read(star), 2);
    EXPECT_TRUE(same_box(list_[0], PTCL_BOX{400, 200, 0, 0, 0.75f, 2, 12.5f})) << show(list_[0]);
    EXPECT_TRUE(same_box(list_[1], PTCL_BOX{600, 600, 0, 0, 0.5f, 0, -3.25f})) << show(list_[1]);
}

TEST_F(BoxFiles, ColumnCountsFourToSevenAndMore)
{
    const std::string name = write("cols.box",
                                   "1 2 3 4 0.5 6 7.5\n"
                                   "\n"
                                   "11 12 13 14 0.25 16\n"
                                   "  \t \r\n"
                                   "21\t22 23 24 0.125\n"
                                   "31 32 33 34\n"
                                   "41 42 43 44 0.5 46 47.5 48 49\n"
                                   "12.7 abc 5 6\n");
    ASSERT_EQ(read(name), 6);
    const PTCL_BOX expect[6] = {{1, 2, 3, 4, 0.5f, 6, 7.5f},      {11, 12, 13, 14, 0.25f, 16, 0},
                                {21, 22, 23, 24, 0.125f, 0, 0},   {31, 32, 33, 34, 0, 0, 0},
                                {41, 42, 43, 44, 0.5f, 46, 47.5f}, {12, 0, 5, 6, 0, 0, 0}};
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(same_box(list_[i], expect[i])) << i << show(list_[i]);
    EXPECT_EQ(get_ptcl_number_from_boxf(name.c_str()), 2);  // only seven-column lines
}

TEST_F(BoxFiles, OneToThreeWordsAreFatal)
{
    for (const char* line : {"# comment\n", "5\n", "1 2 3\n"}) {
        SCOPED_TRACE(line);
        const std::string name = write("bad.box", std::string("1 2 3 4\n") + line);
        EXPECT_EXIT(read_to_stderr(list_.data(), name), ::testing::ExitedWithCode(1),
                    "read_all_ptcl_boxes\\(\\).*unrecognized box format!! Exit now!");
    }
}

TEST_F(BoxFiles, NamesOfOtherKindsGiveAWarningAndNoBoxes)
{
    for (const char* name : {"X.BOX", "x.Star", "box", "x.txt"}) {
        SCOPED_TRACE(name);
        const std::string file = write(name, "1 2 3 4\n");
        testing::internal::CaptureStdout();
        EXPECT_EQ(read(file), 0);
        EXPECT_NE(testing::internal::GetCapturedStdout().find(
                      "Warning in function read_all_ptcl_boxes(), file boxfile.cu on line"),
                  std::string::npos);
        EXPECT_TRUE(same_box(list_[0], one_new_ptcl_box()));  // the list is cleared
    }
    EXPECT_EXIT(read_to_stderr(list_.data(), path("missing.box")), ::testing::ExitedWithCode(1),
                "Cannot open file .*missing.box. Permission denied or wrong file name.\n"
                ".*open file failed.! Exit now!");
    EXPECT_EQ(get_boxf_suffixf("a.star"), 1);
    EXPECT_EQ(get_boxf_suffixf("a.box"), 2);
    EXPECT_EQ(get_boxf_suffixf(".box"), 2);
    EXPECT_EQ(get_boxf_suffixf("box"), 0);
}

TEST_F(BoxFiles, StarRowsByTheirLabelledColumns)
{
    // Labels in another order than the pick file's; a short row is skipped.
    const std::string name = write("p.star",
                                   "data_\nloop_\n_rlnAnglePsi #1\n_rlnCoordinateY #2\n"
                                   "_rlnClassNumber #4\n_rlnCoordinateX #3\n"
                                   "45.5 200.9 400.2 3\n"
                                   "1 2\n"
                                   "-10 20 30 1 extra\n");
    ASSERT_EQ(read(name), 2);
    EXPECT_TRUE(same_box(list_[0], PTCL_BOX{400, 200, 0, 0, 0.0f, 3, 45.5f})) << show(list_[0]);
    EXPECT_TRUE(same_box(list_[1], PTCL_BOX{30, 20, 0, 0, 0.0f, 1, -10.0f})) << show(list_[1]);
}

TEST_F(BoxFiles, HostileStarFilesGiveNoBoxes)
{
    const std::vector<std::string> files = {
        "",                                                               // nothing at all
        "1 2 3\n4 5 6\n",                                                 // no labels
        "data_\nloop_\n# comment\n_rlnCoordinateX #1\n_rlnCoordinateY #2\n10 20\n",  // comment first
        "data_\nloop_\n_rlnCoordinateX #1\n10 20\n",                     // no Y label
        "data_\nloop_\n_rlnCoordinateY #1\n10 20\n",                     // no X label
        "data_\nloop_\n_rlnCoordinateX #1\n_rlnCoordinateY #9\n10 20\n",  // column past the words
        "data_\nloop_\n_rlnCoordinateX #-1\n_rlnCoordinateY #2\n10 20\n",  // column before them
        "data_\nloop_\n_rlnCoordinateX #0\n_rlnCoordinateY #2\n10 20\n",  // column 0
        "data_\nloop_\n_rlnCoordinateX #1\n_rlnCoordinateY #2\n_rlnAnglePsi #3000000000\n1 2 3\n",
        "data_\nloop_\n_rlnCoordinateX #1\n_rlnCoordinateY #2\n_rlnClassNumber #3\n1 2\n3 4\n",
    };
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        const std::string name = write("h" + std::to_string(i) + ".star", files[i]);
        testing::internal::CaptureStdout();
        EXPECT_EQ(read(name), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(same_box(list_[0], one_new_ptcl_box()));
    }
}

TEST_F(BoxFiles, LongFilesLoseNoBoxWithTheGrowingReader)
{
    std::string text;
    const int total = PTCL_BOX_LIST_MAX + 1;
    for (int i = 0; i < total; ++i) text += std::to_string(i) + " 1 64 64 0.5 0 0\n";
    const std::string name = write("many.box", text);

    int n = 0;
    PTCL_BOX* all = get_all_ptcl_boxes_from_boxf(name.c_str(), &n);
    ASSERT_EQ(n, total);
    EXPECT_EQ(all[total - 1].x, total - 1);
    free(all);

    // A fixed list keeps its 10240 boxes and says how many were dropped.
    testing::internal::CaptureStdout();
    EXPECT_EQ(read(name), PTCL_BOX_LIST_MAX);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("holds 10241 boxes; the list keeps the first 10240, 1 boxes dropped"),
              std::string::npos)
        << out;
    EXPECT_EQ(list_[PTCL_BOX_LIST_MAX - 1].x, PTCL_BOX_LIST_MAX - 1);

    // A short file still gives a list of at least 10240 cleared entries.
    all = get_all_ptcl_boxes_from_boxf(write("few.box", "1 2 3 4\n").c_str(), &n);
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(same_box(all[PTCL_BOX_LIST_MAX - 1], one_new_ptcl_box()));
    free(all);
}

TEST(PtclBoxes, ResizeKeepsCentres)
{
    PTCL_BOX list[3] = {{10, 20, 100, 100, 0.5f, 1, 2.0f}, {400, 200, 0, 0, 0, 0, 0},
                        {200, 300, 64, 64, 0, 0, 0}};
    resize_ptcl_boxes(list, 2, 90);
    EXPECT_TRUE(same_box(list[0], PTCL_BOX{15, 25, 90, 90, 0.5f, 1, 2.0f}));
    EXPECT_EQ(list[2].w, 64);  // beyond n: unchanged
    resize_ptcl_boxes(list + 1, 1, 180);
    EXPECT_TRUE(same_box(list[1], PTCL_BOX{310, 110, 180, 180, 0, 0, 0}));
    resize_ptcl_boxes(list + 2, 1, 100);
    EXPECT_TRUE(same_box(list[2], PTCL_BOX{182, 282, 100, 100, 0, 0, 0}));
}

TEST_F(BoxFiles, PrintWritesNonEmptyEntriesOnly)
{
    empty_all_ptcl_boxes(list_.data());
    list_[0] = {1, 2, 3, 4, 0.5f, 6, 7.5f};
    list_[1] = {9, 9, 0, 9, 0, 0, 0};  // w = 0: empty
    list_[5] = {-5, 6, 64, 64, 0.25f, 0, 0};
    const std::string name = path("print.box");
    fprint_all_ptcl_boxes(name.c_str(), list_.data());
    EXPECT_EQ(read_all(name),
              "1       2       3       4       0.500000        6       7.500000\n"
              "-5      6       64      64      0.250000        0       0.000000\n");
}

TEST(PtclBoxes, NeighbourLattice)
{
    std::vector<PTCL_BOX> out(PTCL_BOX_LIST_MAX);
    const PTCL_BOX centre{90, 190, 20, 20, 0, 0, 0};  // centre (100, 200)

    ASSERT_EQ(auto_generate_neighbor_boxes(out.data(), centre, 1.0f, 10, 3), 1);
    EXPECT_TRUE(same_box(out[0], PTCL_BOX{95, 195, 10, 10, 0.3989423f, 0, 0}));

    ASSERT_EQ(auto_generate_neighbor_boxes(out.data(), centre, 10.0f, 10, 5), 9);
    std::vector<std::pair<int, int>> offsets;
    for (int k = 0; k < 9; ++k) offsets.push_back({out[k].x + 5 - 100, out[k].y + 5 - 200});
    const std::vector<std::pair<int, int>> expect = {{0, 0},  {5, 0},  {-5, 0}, {0, 5},   {0, -5},
                                                     {5, 5}, {-5, 5}, {-5, -5}, {5, -5}};
    EXPECT_EQ(offsets, expect);
    EXPECT_FLOAT_EQ(out[1].cc, 0.3989423f * expf(-25.0f / (100.0f / 4.5f)));

    // A large radius stops at the list's end.
    EXPECT_EQ(auto_generate_neighbor_boxes(out.data(), centre, 1000.0f, 10, 1), PTCL_BOX_LIST_MAX);

    // A step that is not above 0 would never leave the lattice.
    testing::internal::CaptureStdout();
    EXPECT_EQ(auto_generate_neighbor_boxes(out.data(), centre, 10.0f, 10, 0), -1);
    EXPECT_EQ(auto_generate_neighbor_boxes(out.data(), centre, 10.0f, 10, -5), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("auto_generate_neighbor_boxes"),
              std::string::npos);
}

TEST_F(BoxFiles, NeighboursFromAFileAreWeightedByDistance)
{
    // The last box is not square: its centre is half its width across and
    // half its height down, (97, 211).
    const std::string name = write("n.box", "90 190 20 20\n120 195 10 10\n95 205 4 12\n");
    std::vector<PTCL_BOX> out(PTCL_BOX_LIST_MAX);
    ASSERT_EQ(generate_neighbor_boxes_from_boxf(out.data(), PTCL_BOX{100, 200, 0, 0, 0, 0, 0},
                                                30.0f, 8, name.c_str()),
              3);
    EXPECT_TRUE(same_box(out[0], PTCL_BOX{96, 196, 8, 8, 0.3989423f, 0, 0})) << show(out[0]);
    EXPECT_TRUE(same_box(out[1], PTCL_BOX{121, 196, 8, 8,
                                          0.3989423f * expf(-625.0f / (900.0f / 4.5f)), 0, 0}))
        << show(out[1]);
    EXPECT_TRUE(same_box(out[2], PTCL_BOX{93, 207, 8, 8,
                                          0.3989423f * expf(-130.0f / (900.0f / 4.5f)), 0, 0}))
        << show(out[2]);
}

// A read error (here: the name is a directory) ends every coordinate reader
// with a line naming the file; none of them loops on it.
TEST_F(BoxFiles, ReadErrorsEndTheReadersNamingTheFile)
{
    ASSERT_EQ(mkdir(path("d.box").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("d.star").c_str(), 0755), 0);
    const std::string box = path("d.box"), star = path("d.star");
    PTCL_BOX* list = list_.data();
    struct Reader {
        const char* func;
        std::function<void()> read;
    };
    const std::vector<Reader> readers = {
        {"read_all_ptcl_boxes", [&] { read_all_ptcl_boxes(list, box.c_str()); }},
        {"get_ptcl_number_from_boxf", [&] { get_ptcl_number_from_boxf(box.c_str()); }},
        {"star_read_head", [&] { read_all_ptcl_boxes(list, star.c_str()); }},
        {"star_read_head", [&] { get_lineN_from_starf(star.c_str()); }},
        {"star_read_head", [&] { get_all_micrographs_from_ctfstar(star.c_str()); }},
    };
    for (const Reader& r : readers) {
        SCOPED_TRACE(r.func);
        EXPECT_FATAL_STDOUT(
            {
                alarm(20);  // a reader that loops is killed, failing the test
                r.read();
            },
            "Cannot read file .*/d\\.(box|star): Is a directory.\nError in function " +
                std::string(r.func) + "\\(\\)");
    }
}

TEST_F(BoxFiles, PrintToAFullDiskIsFatal)
{
    empty_all_ptcl_boxes(list_.data());
    for (int i = 0; i < 5000; ++i) list_[i] = {i, i, 64, 64, 0.5f, 0, 0.0f};
    EXPECT_FATAL_STDOUT(fprint_all_ptcl_boxes("/dev/full", list_.data()),
                        "Cannot write to file /dev/full. Permission denied or no space left!\n"
                        "Error in function fprint_all_ptcl_boxes\\(\\), file boxfile.cu");
}

// Centres and distances of boxes at the ends of the int range are computed
// in 64 bits: corners that do not fit an int are held at its ends, and
// squared distances beyond 64 bits still give their weight.
TEST_F(BoxFiles, NeighbourBoxesAtTheEndsOfTheIntRange)
{
    std::vector<PTCL_BOX> out(PTCL_BOX_LIST_MAX);
    const PTCL_BOX far{INT_MAX - 10, INT_MAX - 10, 1000, 1000, 0, 0, 0};  // centre INT_MAX + 490
    ASSERT_EQ(auto_generate_neighbor_boxes(out.data(), far, 1.0f, 10, 3), 1);
    EXPECT_TRUE(same_box(out[0], PTCL_BOX{INT_MAX, INT_MAX, 10, 10, 0.3989423f, 0, 0}))
        << show(out[0]);

    // Lattice steps of INT_MAX along the first row: (j * step)^2 leaves 64
    // bits from j = 3 on; corners beyond the int range are held at INT_MAX.
    const PTCL_BOX origin{0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(auto_generate_neighbor_boxes(out.data(), origin, 1e30f, 10, INT_MAX),
              PTCL_BOX_LIST_MAX);
    EXPECT_EQ(out[1].x, INT_MAX - 5);  // (+1, 0)
    EXPECT_EQ(out[2].x, INT_MIN);      // (-1, 0): -INT_MAX - 5
    EXPECT_EQ(out[3].x, INT_MAX);      // (+2, 0)
    EXPECT_EQ(out[4].x, INT_MIN);      // (-2, 0)
    EXPECT_EQ(out[7].x, INT_MAX);      // (+4, 0)
    for (int k = 0; k < PTCL_BOX_LIST_MAX; ++k) ASSERT_EQ(out[k].cc, 0.3989423f) << k;

    const std::string name = write("far.box", "2147483647 2147483647 2147483647 2147483647\n");
    const PTCL_BOX low{INT_MIN, INT_MIN, 0, 0, 0, 0, 0};
    ASSERT_EQ(generate_neighbor_boxes_from_boxf(out.data(), low, 30.0f, 8, name.c_str()), 1);
    EXPECT_TRUE(same_box(out[0], PTCL_BOX{INT_MAX, INT_MAX, 8, 8, 0.0f, 0, 0})) << show(out[0]);
}

}  // namespace
