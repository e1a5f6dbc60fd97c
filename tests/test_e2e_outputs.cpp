// End-to-end runs of the options that change what a run writes: the score-map
// stack, the mask, the background-free micrograph, no STAR file, and
// templates used as given (not inverted).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "files/mrcfile.h"

namespace {

// A float MRC file read back with the project's reader.
struct MrcImage {
    int nx = 0, ny = 0, nz = 0, mode = -1;
    std::vector<float> data;
    float at(int x, int y, int z = 0) const { return data[(size_t(z) * ny + y) * nx + x]; }
};

MrcImage read_mrc(const fs::path& p)
{
    MrcImage img;
    if (!fs::exists(p)) return img;
    MRC_HEAD* head = get_mrcf_head(p.c_str());
    img.nx = head->nx;
    img.ny = head->ny;
    img.nz = head->nz;
    img.mode = head->mode;
    mrc_delete_head(head);
    float* data = get_mrcf_data_all(p.c_str());
    img.data.assign(data, data + size_t(img.nx) * img.ny * img.nz);
    free(data);
    return img;
}

// Default speed: micrographs are shrunk 4-fold; the pick grid's cells are 42
// shrunk pixels (the default particle distance).
const int kShrink = 4;
const int kGridStep = 42;

}  // namespace

// --write_ccmax_mic with two templates: one score-map section per template,
// in template order. Every raw pick of template t is the value of section t
// at its pixel, and the two sections differ.
TEST(EndToEndOutputs, ScoreMapStackHoldsEachTemplatesMapInItsSection)
{
    REQUIRE_PROGRAM();
    ScratchDir dir("ccmax");
    synth::Config cfg = base_config(1536, 1536, 31);
    cfg.n_shapes = 2;
    write_inputs(dir.path(), cfg, "mic.mrc", "templates.mrcs");
    RunResult run = run_picker(dir.path(), "--T templates.mrcs --write_ccmax_mic mic.mrc");
    ASSERT_EQ(run.status, 0) << run.out;

    MrcImage maps = read_mrc(dir.path() / "mic_ccmax.mrc");
    ASSERT_EQ(maps.nx, cfg.nx / kShrink);
    ASSERT_EQ(maps.ny, cfg.ny / kShrink);
    ASSERT_EQ(maps.nz, 2);
    EXPECT_EQ(maps.mode, 2);

    std::string text = read_all(dir.path() / "mic_nonunique.box"), again;
    std::vector<Pick> raw;
    ASSERT_TRUE(parse_file<Pick>(text, raw_line, raw, again));
    int per_template[2] = {0, 0}, sections_differ = 0;
    for (const Pick& p : raw) {
        ASSERT_TRUE(p.tmpl == 0 || p.tmpl == 1) << p.tmpl;
        ++per_template[p.tmpl];
        const int x = int(p.x), y = int(p.y);
        // The raw pick file prints the score with six decimals.
        EXPECT_NEAR(maps.at(x, y, p.tmpl), p.score, 5.1e-7)
            << "template " << p.tmpl << " pick at shrunk (" << x << ", " << y << ")";
        if (std::fabs(maps.at(x, y, 1 - p.tmpl) - p.score) > 1e-3) ++sections_differ;
    }
    EXPECT_GT(per_template[0], 0);
    EXPECT_GT(per_template[1], 0);
    EXPECT_GT(sections_differ, 0) << "both sections hold the same map";
}

// --write_mic_mask and --write_bgfree_mic on a micrograph with a dark disc
// and a bright strip: the mask is 0 over whole rejected cells and 1 over the
// others, and the background-free image has mean 0 and standard deviation 1
// over the mask (over the whole image they differ, as the areas stand out).
TEST(EndToEndOutputs, MaskAndBackgroundFreeImageOfAContaminatedMicrograph)
{
    REQUIRE_PROGRAM();
    // Square, and wider than tall: the mask's cells follow the image's rows.
    for (auto [nx, ny] : {std::pair{2048, 2048}, std::pair{2048, 1536}}) {
        SCOPED_TRACE(std::to_string(nx) + " x " + std::to_string(ny));
        ScratchDir dir("mask");
        synth::Config cfg = base_config(nx, ny, 5);
        cfg.contamination = true;
        cfg.carbon = true;
        write_inputs(dir.path(), cfg, "mic.mrc");
        RunResult run = run_picker(dir.path(), "--write_mic_mask --write_bgfree_mic mic.mrc");
        ASSERT_EQ(run.status, 0) << run.out;

        const int nxs = cfg.nx / kShrink, nys = cfg.ny / kShrink;
        MrcImage mask = read_mrc(dir.path() / "mic_mask.mrc");
        ASSERT_EQ(mask.nx, nxs);
        ASSERT_EQ(mask.ny, nys);
        ASSERT_EQ(mask.nz, 1);
        const int gnx = (nxs + kGridStep - 1) / kGridStep, gny = (nys + kGridStep - 1) / kGridStep;
        std::vector<float> cell_value(size_t(gnx) * gny, -1.0f);
        size_t zeros = 0;
        for (int y = 0; y < nys; ++y)
            for (int x = 0; x < nxs; ++x) {
                const float v = mask.at(x, y);
                ASSERT_TRUE(v == 0.0f || v == 1.0f) << "mask value " << v << " at (" << x << ", " << y << ")";
                float& cell = cell_value[size_t(y / kGridStep) * gnx + x / kGridStep];
                if (cell < 0.0f) cell = v;
                ASSERT_EQ(v, cell) << "the mask changes inside the cell of (" << x << ", " << y << ")";
                zeros += v == 0.0f;
            }
        EXPECT_GT(zeros, 0u);
        EXPECT_LT(zeros, size_t(nxs) * nys / 2);
        // Each rejected box is centred on its cell's outlier pixel: that cell is 0.
        std::vector<RejectedBox> rejected = read_rejected_file(dir.path() / "mic_rejected.box");
        ASSERT_FALSE(rejected.empty());
        for (const RejectedBox& b : rejected) {
            const int cx = int(b.x0) / kShrink + kGridStep / 2, cy = int(b.y0) / kShrink + kGridStep / 2;
            EXPECT_EQ(cell_value[size_t(cy / kGridStep) * gnx + cx / kGridStep], 0.0f)
                << "rejected box at " << b.x0 << ", " << b.y0;
        }

        MrcImage bgfree = read_mrc(dir.path() / "mic_bgfree.mrc");
        ASSERT_EQ(bgfree.nx, nxs);
        ASSERT_EQ(bgfree.ny, nys);
        double sum = 0, sumsq = 0, count = 0, all_sum = 0, all_sumsq = 0;
        for (size_t i = 0; i < bgfree.data.size(); ++i) {
            const double v = bgfree.data[i];
            all_sum += v;
            all_sumsq += v * v;
            if (mask.data[i] == 0.0f) continue;
            sum += v;
            sumsq += v * v;
            ++count;
        }
        const double mean = sum / count, sd = std::sqrt(sumsq / count - mean * mean);
        EXPECT_NEAR(mean, 0.0, 1e-4) << "mean over the mask";
        EXPECT_NEAR(sd, 1.0, 1e-4) << "standard deviation over the mask";
        const double n = double(bgfree.data.size()), all_mean = all_sum / n;
        const double all_sd = std::sqrt(all_sumsq / n - all_mean * all_mean);
        EXPECT_GT(std::fabs(all_mean) + std::fabs(all_sd - 1.0), 0.01)
            << "the whole image is as normal as the masked part: the areas do not show";
        // Band-passed to 40 A at 5.36 A per shrunk pixel, horizontal neighbours
        // correlate strongly (in the white noise of the input they do not).
        double lag1 = 0;
        for (int y = 0; y < nys; ++y)
            for (int x = 0; x + 1 < nxs; ++x)
                if (mask.at(x, y) != 0.0f && mask.at(x + 1, y) != 0.0f)
                    lag1 += (bgfree.at(x, y) - mean) * (bgfree.at(x + 1, y) - mean);
        EXPECT_GT(lag1 / count / (sd * sd), 0.5) << "neighbour correlation of the filtered image";
    }
}

// --write_star 0: the final box file is written, the STAR file is not (and
// no temporary file is left behind).
TEST(EndToEndOutputs, WriteStarZeroWritesNoStarFile)
{
    REQUIRE_PROGRAM();
    ScratchDir dir("nostar");
    synth::Config cfg = base_config(1024, 1024, 47);
    write_inputs(dir.path(), cfg, "mic.mrc");
    RunResult run = run_picker(dir.path(), "--write_star 0 mic.mrc");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_FALSE(read_box_file(dir.path() / "mic_pellimark.box").empty());
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().string().find(".star"), std::string::npos) << entry.path();
}

// Bright particles (white on black, like the templates): with --dont_invertT
// the templates are used as given and find them; inverted by default, they
// do not.
TEST(EndToEndOutputs, DontInvertTemplatesPicksBrightParticles)
{
    REQUIRE_PROGRAM();
    ScratchDir dir("bright");
    synth::Config cfg = base_config(1536, 1536, 41);
    cfg.contrast = -cfg.contrast;
    synth::Micrograph m = write_inputs(dir.path(), cfg, "mic.mrc");
    ASSERT_GE(m.particles.size(), 8u);
    const double tol = 0.25 * synth::diameter_px(cfg);

    RunResult run = run_picker(dir.path(), "--dont_invertT mic.mrc");
    ASSERT_EQ(run.status, 0) << run.out;
    expect_good_picks(m.particles, read_box_file(dir.path() / "mic_pellimark.box"), tol,
                      "templates as given");

    run = run_picker(dir.path(), "mic.mrc");
    ASSERT_EQ(run.status, 0) << run.out;
    Matching inverted = match_picks(m.particles, read_box_file(dir.path() / "mic_pellimark.box"), tol);
    EXPECT_LT(inverted.recall(), 0.5) << "inverted templates found " << inverted.matched << " of "
                                      << inverted.truth << " bright particles";
}
