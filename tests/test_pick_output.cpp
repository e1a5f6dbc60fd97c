// Raw pick lines ("_nonunique.box") and the one-template STAR writer:
// exact bytes, the margin rule and write failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "picker/pellimark50_output.h"
#include "test_support.h"

namespace {

// Lines of one template written into a fresh file, returned as bytes.
std::string raw_lines(const std::vector<unsigned>& index, const std::vector<float>& value,
                      const std::vector<float>& angle, int t, int nx, int ny, int b)
{
    std::string path = scratch_path("raw_lines.box");
    FILE* fp = fopen(path.c_str(), "w+");
    EXPECT_NE(fp, nullptr);
    EXPECT_EQ(output_pellimark_coord_one_temp(fp, index.data(), value.data(), angle.data(), t,
                                              int(index.size()), nx, ny, b),
              0);
    fclose(fp);
    return read_all(path);
}

TEST(RawPickName, EndingReplacesMrcSuffix)
{
    char out[1024];
    const char* cases[][2] = {{"data/mic_001.mrc", "data/mic_001_nonunique.box"},
                              {"stack.mrcs", "stack_nonunique.box"},
                              {"a.MRC", "a.MRC_nonunique.box"}};
    for (auto& c : cases) {
        EXPECT_EQ(set_name_shrinked_box(out, c[0], 4), 0);
        EXPECT_STREQ(out, c[1]);
    }
}

TEST(RawPickLines, GoldenBytes)
{
    // nx = ny = 256, b = 99 (h = 49). Cells: no entry; a pick at (100, 60);
    // x = h (left out) and x = h + 1 (corner 1); x = nx - h - 1 (written) and
    // x = nx - h (left out); the same at the bottom edge.
    const int nx = 256, ny = 256;
    std::vector<unsigned> index = {0u, 60u * nx + 100u, 100u * nx + 49u, 100u * nx + 50u,
                                   100u * nx + 206u, 100u * nx + 207u, 206u * nx + 100u,
                                   207u * nx + 100u};
    std::vector<float> value = {0.9f, 0.25f, 0.5f, 1.5f, 0.123456789f, 0.5f, -0.0625f, 0.5f};
    std::vector<float> angle = {0.f, 355.f, 0.f, 12.5f, 0.0001f, 0.f, 90.f, 0.f};
    std::string got = raw_lines(index, value, angle, 3, nx, ny, 99);
    std::string want =
        "51      11      99      99      0.250000\t3       \t355.000 \n"
        "1       51      99      99      1.500000\t3       \t12.500  \n"
        "157     51      99      99      0.123457\t3       \t0.000   \n"
        "51      157     99      99      -0.062500\t3       \t90.000  \n";
    EXPECT_EQ(got, want);

    // Non-square, b = 21 (h = 10): each far bound is that of its own side.
    // Taller than wide (64 x 160): y = 149 (far beyond nx - h) is written,
    // y = 150 is not; x = 53 is written, x = 54 is not. Then wider than tall.
    struct Case {
        int nx, ny;
        std::vector<std::pair<unsigned, unsigned>> xy;
        const char* want;
    };
    const Case cases[] = {
        {64, 160, {{30, 149}, {30, 150}, {53, 100}, {54, 100}},
         "20      139     21      21      0.500000\t3       \t0.000   \n"
         "43      90      21      21      0.500000\t3       \t0.000   \n"},
        {160, 64, {{149, 30}, {150, 30}, {100, 53}, {100, 54}},
         "139     20      21      21      0.500000\t3       \t0.000   \n"
         "90      43      21      21      0.500000\t3       \t0.000   \n"},
    };
    for (const Case& c : cases) {
        std::vector<unsigned> cells;
        for (auto [x, y] : c.xy) cells.push_back(y * unsigned(c.nx) + x);
        const std::vector<float> half(cells.size(), 0.5f), none(cells.size(), 0.0f);
        EXPECT_EQ(raw_lines(cells, half, none, 3, c.nx, c.ny, 21), c.want)
            << c.nx << " x " << c.ny;
    }
}

TEST(RawPickLines, NothingToWrite)
{
    std::vector<unsigned> index(4, 0u);
    std::vector<float> zeros(4, 0.0f);
    EXPECT_EQ(raw_lines(index, zeros, zeros, 0, 64, 64, 20), "");
}

TEST(RawPickLines, WriteFailureIsReported)
{
    FILE* fp = fopen("/dev/full", "w");
    ASSERT_NE(fp, nullptr);
    setvbuf(fp, nullptr, _IONBF, 0);  // unbuffered: the write itself fails
    std::vector<unsigned> index = {0u, 20u * 64u + 30u};
    std::vector<float> value = {0.f, 0.5f}, angle = {0.f, 0.f};
    EXPECT_EQ(output_pellimark_coord_one_temp(fp, index.data(), value.data(), angle.data(), 0, 2,
                                              64, 64, 20),
              -1);
    fclose(fp);
}

TEST(OneTemplateStar, HeaderAndRows)
{
    std::string path = scratch_path("one_temp.star");
    const int nx = 64, ny = 64;
    std::vector<unsigned> index = {0u, 20u * nx + 30u, 2u * nx + 2u};
    std::vector<float> value = {0.f, 0.75f, 0.9f}, angle = {0.f, 45.f, 0.f};
    EXPECT_EQ(output_pellimark_star_one_temp(path.c_str(), index.data(), value.data(),
                                             angle.data(), 2, 3, nx, ny, 20),
              0);
    EXPECT_EQ(read_all(path),
              "\ndata_\n\nloop_\n_rlnCoordinateX #1\n_rlnCoordinateY #2\n_rlnClassNumber #3\n"
              "_rlnAnglePsi #4\n_rlnAutopickFigureOfMerit #5\n"
              "30      20      2       \t45.000000\t0.750   \n");
}

TEST(OneTemplateStar, UnwritableFileIsFatal)
{
    std::vector<unsigned> index = {0u};
    std::vector<float> zeros = {0.f};
    EXPECT_EXIT(output_pellimark_star_one_temp("/nonexistent-dir/x.star", index.data(),
                                               zeros.data(), zeros.data(), 0, 1, 8, 8, 2),
                testing::ExitedWithCode(1),
                "");
}

}  // namespace
