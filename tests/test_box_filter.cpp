// Final pick filter: best pick per cell, neighbour suppression, cutoff, edge
// test, scaling, and the exact bytes of the final box and STAR files.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <string>
#include <vector>

#include "test_support.h"
#include "files/boxfile.h"

namespace {

struct RawPick {
    int x, y;  // the pick's own pixel, shrunk
    float score;
    int templ;
    float angle;
};

// Raw pick lines as the pick output writes them: corner = centre - b/2.
std::string raw_lines(const std::vector<RawPick>& picks, int b = 5)
{
    std::string text;
    char line[256];
    for (const RawPick& p : picks) {
        snprintf(line, sizeof(line), "%-8d%-8d%-8d%-8d%-8.6f\t%-8d\t%-8.3f\n", p.x - b / 2,
                 p.y - b / 2, b, b, p.score, p.templ, p.angle);
        text += line;
    }
    return text;
}

std::string box_line(int x, int y, int w, int h, float cc, int t, float psi)
{
    char line[256];
    snprintf(line, sizeof(line), "%-8d%-8d%-8d%-8d%-8.6f\t%-8d%-8.6f\n", x, y, w, h, cc, t, psi);
    return line;
}

// 100 x 100 shrunk image, cells of side 10 (radius^2 200), scale 1, 4 x 4 boxes.
constexpr float kDistance = 14.2f;
constexpr float kCutoff = 0.25f;

class BoxFilter : public ScratchTest {
protected:
    std::string run(const std::string& raw_text, int mode, float scale = 1.0f, int box = 4,
                    float distance = kDistance, int width = 100, int height = 100)
    {
        const std::string raw = write("mic_nonunique.box", raw_text);
        const std::string out = path(mode == 1 ? "mic_pellimark.star" : "mic_pellimark.box");
        EXPECT_EQ(box_filter(width, height, distance, kCutoff, scale, box, box, raw.c_str(),
                             out.c_str(), mode),
                  0);
        return read_all(out);
    }

    // Final box lines of picks given by their centres (scale 1, 4 x 4 boxes).
    static std::string expected(const std::vector<RawPick>& kept)
    {
        std::string text;
        for (const RawPick& p : kept)
            text += box_line(p.x - 2, p.y - 2, 4, 4, p.score, p.templ, p.angle);
        return text;
    }
};

struct SuppressionCase {
    const char* what;
    std::vector<RawPick> picks;
    std::vector<RawPick> kept;  // in cell order
};

TEST_F(BoxFilter, SuppressionTable)
{
    const RawPick a5{18, 15, 0.5f, 0, 0}, b4{22, 15, 0.4f, 0, 0};
    const RawPick a4{18, 15, 0.4f, 0, 0}, b5{22, 15, 0.5f, 0, 0}, a5eq{18, 15, 0.5f, 1, 0};
    const RawPick l3{9, 45, 0.3f, 0, 0}, m4{15, 45, 0.4f, 0, 0}, r5{21, 45, 0.5f, 0, 0};
    const RawPick l5{9, 45, 0.5f, 0, 0}, m3{15, 45, 0.3f, 0, 0}, r4{21, 45, 0.4f, 0, 0};
    const RawPick far{42, 15, 0.3f, 0, 0};  // two cells from b: never compared
    const RawPick t0{55, 55, 0.3f, 0, 10.0f}, t1{57, 53, 0.6f, 1, 20.0f}, t2{52, 58, 0.5f, 2, 30.0f};
    const RawPick at_cut{55, 75, 0.25f, 3, 1.5f}, below{75, 75, 0.249f, 3, 1.5f};
    const RawPick corner_lo{5, 5, 0.9f, 0, 0}, corner_hi{95, 95, 0.9f, 0, 0};
    const RawPick first_read{35, 35, 0.5f, 1, 7.0f}, same_score{36, 36, 0.5f, 2, 8.0f};
    // (5,5) is dropped by (3,17) below it; (10,3) beside it lies within the
    // radius of the corner (0,0), where a cleared position would read.
    const RawPick corner_dropped{5, 5, 0.5f, 0, 0}, dropper{3, 17, 0.6f, 0, 0},
                  beside{10, 3, 0.4f, 0, 0};
    // Adjacent cells (1,4) and (2,4), 17 apart: 289 >= 200, never near.
    const RawPick far_l{11, 45, 0.5f, 0, 0}, far_r{28, 45, 0.4f, 0, 0};
    // Cells (1,7) and (2,7) at squared distance 14^2 + 2^2 = 200: not within.
    const RawPick on_l{14, 75, 0.5f, 0, 0}, on_r{28, 77, 0.4f, 0, 0};
    // Cells (7,1) and (7,2) at squared distance 1^2 + 14^2 = 197: within.
    const RawPick in_a{75, 15, 0.4f, 0, 0}, in_b{76, 29, 0.5f, 0, 0};
    const std::vector<SuppressionCase> cases = {
        {"weaker later neighbour goes", {a5, b4}, {a5}},
        {"weaker earlier neighbour goes", {a4, b5}, {b5}},
        {"equal scores: earlier cell goes", {a5eq, b5}, {b5}},
        {"not adjacent cells both stay", {b5, far}, {b5, far}},
        {"rising row keeps the best only", {l3, m4, r5}, {r5}},
        {"dropped middle no longer suppresses", {l5, m3, r4}, {l5, r4}},
        {"best template of a cell wins", {t0, t1, t2}, {t1}},
        {"equal scores in one cell: the first read stays", {first_read, same_score}, {first_read}},
        {"a dropped pick suppresses nothing, even near the corner", {corner_dropped, dropper, beside},
         {beside, dropper}},
        {"score at the cutoff stays, below goes", {at_cut, below}, {at_cut}},
        {"first and last grid cells", {corner_lo, corner_hi}, {corner_lo, corner_hi}},
        {"adjacent cells but farther than the radius", {far_l, far_r}, {far_l, far_r}},
        {"squared distance exactly 2 g^2 is not within", {on_l, on_r}, {on_l, on_r}},
        {"squared distance below 2 g^2", {in_a, in_b}, {in_b}},
    };
    for (const SuppressionCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(run(raw_lines(c.picks), 2), expected(c.kept));
    }
}

// A pick beside a stronger one in each of its eight neighbour cells in turn:
// every direction is tested, and only the stronger pick stays.
TEST_F(BoxFilter, StrongerPickInAnyOfTheEightNeighbourCellsSuppresses)
{
    const RawPick weak{55, 55, 0.4f, 0, 0};  // cell (5,5)
    struct Direction {
        const char* what;
        int dx, dy;
    };
    const Direction directions[] = {{"below", 0, 1},       {"above", 0, -1},
                                    {"left", -1, 0},       {"right", 1, 0},
                                    {"below-left", -1, 1}, {"below-right", 1, 1},
                                    {"above-left", -1, -1}, {"above-right", 1, -1}};
    for (const Direction& d : directions) {
        SCOPED_TRACE(d.what);
        // 6 pixels over the cell border in each axis: squared distance 36 or 72.
        const RawPick strong{55 + 6 * d.dx, 55 + 6 * d.dy, 0.5f, 1, 0};
        EXPECT_EQ(run(raw_lines({weak, strong}), 2), expected({strong}));
    }
}

TEST_F(BoxFilter, EdgeTestIsStrictAtHalfABox)
{
    const RawPick left_out{2, 50, 0.9f, 0, 0}, left_in{3, 70, 0.9f, 0, 0};
    const RawPick right_out{98, 30, 0.9f, 0, 0}, right_in{97, 90, 0.9f, 0, 0};
    const RawPick top_out{50, 2, 0.9f, 0, 0}, bottom_in{30, 97, 0.9f, 0, 0};
    const RawPick bottom_out{70, 98, 0.9f, 0, 0};
    // Cell order: (3,70) is cell 70, (97,90) cell 99, (30,97) cell 93.
    EXPECT_EQ(run(raw_lines({left_out, left_in, right_out, right_in, top_out, bottom_in, bottom_out}), 2),
              expected({left_in, bottom_in, right_in}));
}

TEST_F(BoxFilter, SingleCellGridComparesWithNothing)
{
    const RawPick only{50, 50, 0.3f, 2, 7.0f}, weaker{52, 52, 0.2f, 1, 0};
    EXPECT_EQ(run(raw_lines({only, weaker}), 2, 1.0f, 4, 1000.0f), expected({only}));
}

TEST_F(BoxFilter, GoldenBytesScaledToFullSize)
{
    // Shrink 4, box 180: shrunk centre (100, 50) is corner (310, 110) and centre (400, 200).
    const std::string raw = raw_lines({{100, 50, 0.75f, 0, 12.5f}}, 45);
    EXPECT_EQ(run(raw, 2, 4.0f, 180, kDistance, 200, 200),
              "310     110     180     180     0.750000\t0       12.500000\n");
    EXPECT_EQ(run(raw, 1, 4.0f, 180, kDistance, 200, 200),
              "\ndata_\n\nloop_\n_rlnCoordinateX #1\n_rlnCoordinateY #2\n_rlnClassNumber #3\n"
              "_rlnAnglePsi #4\n_rlnAutopickFigureOfMerit #5\n"
              "400     200     0       12.500000\t0.750000\n");
}

TEST_F(BoxFilter, NoPicksGiveEmptyBoxFileAndHeaderOnlyStar)
{
    EXPECT_EQ(run("", 2), "");
    EXPECT_EQ(run("", 1),
              "\ndata_\n\nloop_\n_rlnCoordinateX #1\n_rlnCoordinateY #2\n_rlnClassNumber #3\n"
              "_rlnAnglePsi #4\n_rlnAutopickFigureOfMerit #5\n");
    EXPECT_FALSE(exists(path("mic_pellimark.box.part")));
}

TEST_F(BoxFilter, ShortLinesAndCentresOutsideTheImageAreSkipped)
{
    // (100, 50) lies just past the right edge; read as a pick it would take
    // the first cell of the next row and suppress (5, 52) there.
    const RawPick good{50, 50, 0.5f, 0, 0}, beside_next_row{5, 52, 0.5f, 0, 0};
    const std::string raw = "\n   \n1 2 3\n40 40 5 5 0.9 0\n" +
                            raw_lines({{150, 50, 0.9f, 0, 0}, {50, -30, 0.9f, 0, 0},
                                       {-3, 10, 0.9f, 0, 0}, {50, 100, 0.9f, 0, 0},
                                       {100, 50, 0.9f, 0, 0}}) +
                            "2147483647 2147483647 9 9 0.9 0 0\n" + raw_lines({good, beside_next_row});
    EXPECT_EQ(run(raw, 2), expected({beside_next_row, good}));
}

// A 105 x 63 image: 11 x 7 cells, the last column and row narrower. One pick
// in every other cell (checkerboard, diagonal neighbours at exactly 2 g^2):
// each is kept in its own cell, in cell order (scale 4).
TEST_F(BoxFilter, RectangularImageWithNarrowLastColumnAndRow)
{
    std::vector<RawPick> picks;
    std::string want;
    for (int cy = 0; cy < 7; ++cy)
        for (int cx = 0; cx < 11; ++cx) {
            if ((cx + cy) % 2 != 0) continue;
            const RawPick p{cx * 10 + 1, cy * 10 + 1, 0.3f + 0.01f * float(picks.size()), cx % 3, 0};
            picks.push_back(p);
            want += box_line(4 * p.x - 2, 4 * p.y - 2, 4, 4, p.score, p.templ, p.angle);
        }
    // Read in reverse: the order of the output is the cells'. A centre on the
    // bottom edge (y = 63) lies outside the image; taken in, it would beat the
    // pick (41, 61) of its cell.
    std::vector<RawPick> input(picks.rbegin(), picks.rend());
    input.push_back({41, 63, 0.99f, 0, 0});
    EXPECT_EQ(run(raw_lines(input), 2, 4.0f, 4, kDistance, 105, 63), want);

    // 30 x 20: cells (0,1) and (2,0) are not adjacent, though their picks lie
    // within the radius and the cells follow each other across the row end.
    const RawPick a{9, 13, 0.5f, 0, 0}, b{20, 8, 0.4f, 0, 0};
    EXPECT_EQ(run(raw_lines({a, b}), 2, 1.0f, 4, kDistance, 30, 20), expected({b, a}));
    // The bottom edge is the height's: (15, 19) lies within half a box of it.
    EXPECT_EQ(run(raw_lines({{15, 19, 0.5f, 0, 0}}), 2, 1.0f, 4, kDistance, 30, 20), "");
}

// Console output goes to standard output; death tests match standard error.
int filter_to_stderr(int size, float distance, const std::string& raw, const std::string& out)
{
    dup2(fileno(stderr), fileno(stdout));
    return box_filter(size, size, distance, 0.1f, 1.0f, 4, 4, raw.c_str(), out.c_str(), 2);
}

TEST_F(BoxFilter, RefusesACellSideBelowOnePixel)
{
    const std::string raw = write("r_nonunique.box", raw_lines({{50, 50, 0.5f, 0, 0}}));
    const std::string out = path("r_pellimark.box");
    for (float distance : {1.4142f, 0.0f, -5.0f, std::nanf("")}) {
        SCOPED_TRACE(distance);
        EXPECT_EXIT(filter_to_stderr(100, distance, raw, out), ::testing::ExitedWithCode(1),
                    "box_filter\\(\\).*cell side below 1 pixel");
    }
    EXPECT_FALSE(exists(out));
    // The smallest distance that gives a cell side of 1 is accepted.
    EXPECT_EQ(box_filter(100, 100, 1.4142137f, 0.1f, 1.0f, 4, 4, raw.c_str(), out.c_str(), 2), 0);
}

TEST_F(BoxFilter, FullSizeCoordinatesBeyondTheIntRangeAreRefused)
{
    // Scale 2^25: the pick at shrunk x = 64 lies at full-size 2^31, the first
    // value no int of a pick file holds; at x = 63 it is written as it is.
    // Nothing is written under the final name of a refused file.
    const float scale = 33554432.0f;
    const std::string raw = write("s_nonunique.box", raw_lines({{64, 10, 0.5f, 0, 0}}));
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        const std::string out = path(mode == 1 ? "s_pellimark.star" : "s_pellimark.box");
        EXPECT_EXIT(
            {
                dup2(fileno(stderr), fileno(stdout));
                box_filter(100, 100, kDistance, 0.1f, scale, 4, 4, raw.c_str(), out.c_str(), mode);
                exit(0);
            },
            ::testing::ExitedWithCode(1),
            "A pick of .*s_nonunique.box at full-size position \\(2\\.14748e\\+09, "
            "3\\.35544e\\+08\\).*\nError in function box_filter.*pick coordinate beyond the "
            "int range");
        EXPECT_FALSE(exists(out));
    }
    EXPECT_EQ(run(raw_lines({{63, 10, 0.5f, 0, 0}}), 1, scale),
              "\ndata_\n\nloop_\n_rlnCoordinateX #1\n_rlnCoordinateY #2\n_rlnClassNumber #3\n"
              "_rlnAnglePsi #4\n_rlnAutopickFigureOfMerit #5\n"
              "21139292163355443200       0.000000\t0.500000\n");
    EXPECT_EQ(run(raw_lines({{63, 10, 0.5f, 0, 0}}), 2, scale),
              box_line(2113929216, 335544320, 4, 4, 0.5f, 0, 0.0f));
}

TEST_F(BoxFilter, OpenFailuresAreFatal)
{
    const std::string raw = write("o_nonunique.box", raw_lines({{50, 50, 0.5f, 0, 0}}));
    EXPECT_EXIT(filter_to_stderr(100, kDistance, raw, path("no/such/dir/o_pellimark.box")),
                ::testing::ExitedWithCode(1),
                "Cannot write to file .*/no/such/dir/o_pellimark.box. Permission denied or no "
                "space left!\n.*box_filter.*open file failed.! Exit now!");
    EXPECT_EXIT(filter_to_stderr(100, kDistance, path("missing_nonunique.box"),
                                 path("m_pellimark.box")),
                ::testing::ExitedWithCode(1),
                "Cannot open file .*missing_nonunique.box. Permission denied or wrong file "
                "name.\n.*box_filter.*open file failed.! Exit now!");
    EXPECT_FALSE(exists(path("m_pellimark.box")));
}

// Runs box_filter with the file size limited, as on a full disk; prints what
// the run printed to stderr so the death test can match it.
void run_with_full_disk(const std::string& raw, const std::string& out)
{
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    dup2(fileno(stderr), fileno(stdout));
    box_filter(1000, 1000, kDistance, 0.1f, 1.0f, 4, 4, raw.c_str(), out.c_str(), 2);
    exit(0);
}

TEST_F(BoxFilter, FullDiskIsFatalAndKeepsThePreviousFinalFile)
{
    std::vector<RawPick> picks;
    for (int y = 15; y < 1000; y += 30)
        for (int x = 15; x < 1000; x += 30) picks.push_back({x, y, 0.9f, 0, 0});
    const std::string raw = write("f_nonunique.box", raw_lines(picks));
    const std::string out = write("f_pellimark.box", "previous complete file\n");
    EXPECT_EXIT(run_with_full_disk(raw, out), ::testing::ExitedWithCode(1),
                "Cannot write to file .*f_pellimark.box. Permission denied or no space left!\n"
                "Error in function box_filter\\(\\), file boxfile_filter.cu on line [0-9]+: "
                "write file failed.! Exit now!");
    EXPECT_EQ(read_all(out), "previous complete file\n");
    EXPECT_FALSE(exists(out + ".part"));
}

}  // namespace
