// End-to-end runs of the host program on synthetic micrographs with known
// particles: recall and precision of the final picks, angles, rejected
// areas, particle extraction, the exact coordinate-file formats and the
// console order of a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "files/mrcfile.h"

// Default options and the generated spot template: the final box and STAR
// files name the particles, agree with each other, and a clean micrograph has
// no rejected area.
TEST(EndToEnd, GeneratedTemplateFindsParticles)
{
    REQUIRE_PROGRAM();
    ScratchDir dir("spot");
    synth::Config cfg = base_config(2048, 2048, 11);
    synth::Micrograph m = write_inputs(dir.path(), cfg, "mic.mrc");
    ASSERT_GE(m.particles.size(), 15u);

    RunResult run = run_picker(dir.path(), "mic.mrc");
    ASSERT_EQ(run.status, 0) << run.out;

    const double tol = pick_tolerance(4, 2);  // default speed: shrink 4
    std::vector<Pick> box = read_box_file(dir.path() / "mic_pellimark.box");
    std::vector<Pick> star = read_star_file(dir.path() / "mic_pellimark.star");
    expect_good_picks(m.particles, box, tol, "box file");
    expect_good_picks(m.particles, star, tol, "STAR file");

    // Same picks in the same order: the box corner is the centre less half a box.
    int box_half = synth::default_boxsize(cfg) / 2;
    ASSERT_EQ(box.size(), star.size());
    for (size_t i = 0; i < box.size(); ++i) {
        EXPECT_EQ(box[i].x, star[i].x) << "pick " << i;
        EXPECT_EQ(box[i].y, star[i].y) << "pick " << i;
        EXPECT_GT(star[i].x, box_half);
        EXPECT_GT(star[i].y, box_half);
        EXPECT_LT(star[i].x, cfg.nx - box_half);
        EXPECT_LT(star[i].y, cfg.ny - box_half);
        EXPECT_EQ(box[i].tmpl, 0);
        EXPECT_EQ(box[i].score, star[i].score);
        EXPECT_EQ(box[i].angle, star[i].angle);
        EXPECT_GE(box[i].score, 0.15);  // the default cutoff
    }
    ASSERT_TRUE(fs::exists(dir.path() / "mic_rejected.box"));
    EXPECT_TRUE(read_rejected_file(dir.path() / "mic_rejected.box").empty())
        << "a micrograph without contamination has rejected areas";
}

// A stack of asymmetric templates: besides the positions, the template
// number and the in-plane angle of each pick match the particle's.
TEST(EndToEnd, TemplateStackFindsParticlesWithTheirAngles)
{
    REQUIRE_PROGRAM();
    ScratchDir dir("stack");
    synth::Config cfg = base_config(2048, 2048, 23);
    cfg.n_shapes = 4;
    synth::Micrograph m = write_inputs(dir.path(), cfg, "mic.mrc", "templates.mrcs");
    ASSERT_GE(m.particles.size(), 15u);

    RunResult run = run_picker(dir.path(), "--T templates.mrcs mic.mrc");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("Template 004"), std::string::npos);

    const double tol = pick_tolerance(4, 1);  // default speed: shrink 4
    std::vector<Pick> star = read_star_file(dir.path() / "mic_pellimark.star");
    std::vector<Pick> box = read_box_file(dir.path() / "mic_pellimark.box");
    expect_good_picks(m.particles, box, tol, "box file");
    expect_good_picks(m.particles, star, tol, "STAR file");

    Matching r = match_picks(m.particles, star, tol);
    const double ang_step = 5.0;  // the default angular step
    size_t right_template = 0;
    for (auto [t, p] : r.pairs) {
        if (star[p].tmpl != m.particles[t].shape) continue;
        ++right_template;
        EXPECT_LE(angle_difference(star[p].angle, m.particles[t].angle), ang_step)
            << "particle at " << m.particles[t].x << " " << m.particles[t].y;
    }
    EXPECT_GE(right_template, static_cast<size_t>(std::ceil(0.9 * r.matched)))
        << right_template << " of " << r.matched << " picks name the particle's template";
}

// Distance of (x, y) outside the areas of m (negative inside one), pixels.
static double distance_outside_areas(const synth::Micrograph& m, double x, double y)
{
    double d = 1e300;
    for (const synth::Disc& c : m.contamination)
        d = std::min(d, std::hypot(x - c.cx, y - c.cy) - c.r);
    for (const synth::Rect& r : m.carbon) {
        double dx = std::max(r.x0 - x, x - r.x1), dy = std::max(r.y0 - y, y - r.y1);
        d = std::min(d, dx > 0 || dy > 0 ? std::hypot(std::max(dx, 0.0), std::max(dy, 0.0))
                                         : std::max(dx, dy));
    }
    return d;
}

// Contaminated micrographs, square and rectangular: no final pick falls inside
// the dark disc or the bright strip, both show up as rejected areas, and the
// particles elsewhere are picked as well as on a clean micrograph.
//
// "Elsewhere" is farther than one particle diameter from an area's edge. Near
// an edge the band-pass turns the area's step into a rim of the opposite sign
// just outside it (dark beside the bright strip), which correlates with the
// template like a particle, while ice detection rejects only the cells whose
// local average passes its bounds, which ends at or inside the edge. So within
// that zone picks are allowed but not counted, and its particles are not
// counted either (the generator keeps particles 1.5 diameters from the areas,
// so every particle is elsewhere). A final pick is false when it matches no
// particle and lies elsewhere.
TEST(EndToEnd, ContaminatedAreasAreRejected)
{
    REQUIRE_PROGRAM();
    struct Case {
        int nx, ny;
        uint64_t seed;
    };
    for (Case c : {Case{2560, 2560, 5}, Case{2560, 1920, 6}, Case{1920, 2560, 7}}) {
        SCOPED_TRACE(std::to_string(c.nx) + " x " + std::to_string(c.ny));
        ScratchDir dir("dirty");
        synth::Config cfg = base_config(c.nx, c.ny, c.seed);
        cfg.contamination = true;
        cfg.carbon = true;
        synth::Micrograph m = write_inputs(dir.path(), cfg, "mic.mrc");

        RunResult run = run_picker(dir.path(), "mic.mrc");
        ASSERT_EQ(run.status, 0) << run.out;

        std::vector<Pick> box = read_box_file(dir.path() / "mic_pellimark.box");
        std::vector<Pick> star = read_star_file(dir.path() / "mic_pellimark.star");
        for (const Pick& p : box) EXPECT_FALSE(inside_area(m, p.x, p.y)) << "box pick " << p.x << " " << p.y;
        for (const Pick& p : star) EXPECT_FALSE(inside_area(m, p.x, p.y)) << "STAR pick " << p.x << " " << p.y;

        const double zone = synth::diameter_px(cfg);
        auto elsewhere = [&](double x, double y) { return distance_outside_areas(m, x, y) > zone; };
        std::vector<synth::Particle> away;
        for (const synth::Particle& p : m.particles)
            if (elsewhere(p.x, p.y)) away.push_back(p);
        ASSERT_GE(away.size(), 8u);
        std::vector<Pick> star_away;
        for (const Pick& p : star)
            if (elsewhere(p.x, p.y)) star_away.push_back(p);
        expect_good_picks(away, star_away, 0.25 * synth::diameter_px(cfg), "picks elsewhere");

        std::vector<RejectedBox> rejected = read_rejected_file(dir.path() / "mic_rejected.box");
        const synth::Disc& disc = m.contamination.at(0);
        bool disc_centre_covered = std::any_of(rejected.begin(), rejected.end(), [&](const RejectedBox& b) {
            return disc.cx >= b.x0 && disc.cx < b.x0 + b.side && disc.cy >= b.y0 && disc.cy < b.y0 + b.side;
        });
        EXPECT_TRUE(disc_centre_covered) << "no rejected box covers the contamination's centre";
        const synth::Rect& strip = m.carbon.at(0);
        size_t on_strip = std::count_if(rejected.begin(), rejected.end(), [&](const RejectedBox& b) {
            double cx = b.x0 + b.side / 2, cy = b.y0 + b.side / 2;
            return cx >= strip.x0 && cx < strip.x1 && cy >= strip.y0 && cy < strip.y1;
        });
        EXPECT_GE(on_strip, 1u) << "no rejected box on the carbon strip";
    }
}

// The particle stack of micrograph stem.mrc in dir against the micrograph's
// pixels under each final box (0 beyond the edges): prints "OK <sections>".
RunResult check_particle_windows(const fs::path& dir, const std::string& stem)
{
    const char* script = R"PY(
import sys, numpy as np, mrcfile
mic = mrcfile.open(sys.argv[1], permissive=True).data
mic = mic.reshape(mic.shape[-2], mic.shape[-1])
boxes = [l.split() for l in open(sys.argv[2]) if l.strip()]
with mrcfile.open(sys.argv[3], permissive=True) as f:
    nx, ny, nz = int(f.header.nx), int(f.header.ny), int(f.header.nz)
    assert f.header.mode == 2, "mode %d" % f.header.mode
    stack = np.asarray(f.data).reshape(nz, ny, nx)
assert nz == len(boxes), "%d sections for %d boxes" % (nz, len(boxes))
for k, b in enumerate(boxes):
    x, y, w, h = (int(v) for v in b[:4])
    assert (nx, ny) == (w, h), "section size %dx%d for box %dx%d" % (nx, ny, w, h)
    want = np.zeros((h, w), np.float32)
    x0, y0 = max(x, 0), max(y, 0)
    x1, y1 = min(x + w, mic.shape[1]), min(y + h, mic.shape[0])
    want[y0 - y:y1 - y, x0 - x:x1 - x] = mic[y0:y1, x0:x1]
    assert np.array_equal(stack[k], want), "section %d differs from the micrograph" % k
print("OK", nz)
)PY";
    return run_python({"-c", script, stem + ".mrc", stem + "_pellimark.box", stem + "_particles.mrcs"},
                      dir.string());
}

// --extract_raw: one particle image per final box, of the box size, holding
// the raw micrograph's pixels under the box (0 beyond the edges).
TEST(EndToEnd, ExtractRawWritesOneParticlePerFinalBox)
{
    REQUIRE_PROGRAM();
    ScratchDir dir("extract");
    synth::Config cfg = base_config(1536, 1536, 41);
    write_inputs(dir.path(), cfg, "mic.mrc");
    RunResult run = run_picker(dir.path(), "--extract_raw mic.mrc");
    ASSERT_EQ(run.status, 0) << run.out;

    std::vector<Pick> box = read_box_file(dir.path() / "mic_pellimark.box");
    ASSERT_GE(box.size(), 1u);
    ASSERT_TRUE(fs::exists(dir.path() / "mic_particles.mrcs"));
    const RunResult check = check_particle_windows(dir.path(), "mic");
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out, "OK " + std::to_string(box.size()) + "\n");
}

// The raw pick file holds shrunk-pixel lines in its own format, with the
// shrunk default box, and every final pick comes from one of its lines.
TEST(EndToEnd, RawPickFileFormatAndFinalPicksComeFromIt)
{
    REQUIRE_PROGRAM();
    ScratchDir dir("raw");
    synth::Config cfg = base_config(1536, 1536, 43);
    write_inputs(dir.path(), cfg, "mic.mrc");
    RunResult run = run_picker(dir.path(), "mic.mrc");
    ASSERT_EQ(run.status, 0) << run.out;

    std::string text = read_all(dir.path() / "mic_nonunique.box"), again;
    std::vector<Pick> raw;
    ASSERT_TRUE(parse_file<Pick>(text, raw_line, raw, again));
    EXPECT_EQ(text, again) << "raw pick format";
    ASSERT_FALSE(raw.empty());
    std::vector<Pick> box = read_box_file(dir.path() / "mic_pellimark.box");
    const int shrink = 4;
    for (const Pick& b : box) {
        bool found = std::any_of(raw.begin(), raw.end(), [&](const Pick& r) {
            return r.x * shrink == b.x && r.y * shrink == b.y && std::fabs(r.score - b.score) < 5e-7;
        });
        EXPECT_TRUE(found) << "final pick " << b.x << " " << b.y << " has no raw pick";
    }
    std::vector<std::string> lines = split_lines(text);
    for (const std::string& l : lines) {
        int side = 0;
        std::sscanf(l.c_str(), "%*d %*d %d", &side);
        EXPECT_EQ(side, synth::default_boxsize(cfg) / shrink) << l;
    }
}

// The console of a default run with one micrograph, in order: notices,
// settings, preparation time, the micrograph's stages with its template line
// and one dot per angle, the finish line, the summary and one tip.
TEST(EndToEnd, ConsoleOrderOfDefaultRun)
{
    REQUIRE_PROGRAM();
    ScratchDir dir("console");
    synth::Config cfg = base_config(1024, 1024, 47);
    write_inputs(dir.path(), cfg, "mic.mrc");
    RunResult run = run_picker(dir.path(), "mic.mrc");
    ASSERT_EQ(run.status, 0) << run.out;
    std::vector<std::string> lines = split_lines(run.out);

    auto time_line = [](const char* stage) { return printed(">>>>>>TIME<<<<<<%32s: ", stage); };
    // Expected lines in order; a pattern ending in ": " is a time line's prefix.
    const std::vector<std::string> order = {
        "Waring: You have not set the parameter '--diameter',  the default value 400\xC3\x85 will be used.",
        std::string(99, '*'),
        "User input parameters:",
        "All parameters to be used:",
        "All 1 files to be used:",
        "        mic.mrc",
        time_line("PREPARATION"),
        time_line("READING"),
        time_line("NORMALIZATION"),
        "Template 001",
        std::string(72, '.'),
        "File mic.mrc finished.",
        time_line("PICKING"),
        std::string(129, '#'),
        "Micrographs picked by this run: 1 (final picks written: " +
            std::to_string(read_box_file(dir.path() / "mic_pellimark.box").size()) +
            "); skipped as already processed: 0; skipped as held by another run, not done: 0.",
        "All 1 files finished successfully:",
        time_line("TOTAL"),
        std::string(129, '#'),
        "",
        std::string(127, '-'),
    };
    auto matches = [](const std::string& line, const std::string& want) {
        if (want.size() >= 2 && want.compare(want.size() - 2, 2, ": ") == 0 && want[0] == '>') {
            if (line.compare(0, want.size(), want) != 0) return false;
            std::string num = line.substr(want.size());
            double v = 0;
            char tail[8] = {0};
            return std::sscanf(num.c_str(), "%lf%7s", &v, tail) == 2 && std::string(tail) == "s" &&
                   printed("%fs", v) == num;
        }
        return line == want;
    };
    size_t at = 0;
    for (const std::string& want : order) {
        while (at < lines.size() && !matches(lines[at], want)) ++at;
        ASSERT_LT(at, lines.size()) << "missing or out of order: \"" << want << "\"\n" << run.out;
        ++at;
    }
    // The tip ends the run between two dashed lines.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), std::string(127, '-')) << run.out;
    // Each stage time appears once for one micrograph.
    for (const char* stage : {"PREPARATION", "READING", "NORMALIZATION", "PICKING", "TOTAL"})
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return matches(l, time_line(stage)); }),
                  1)
            << stage;
}

// Micrographs wider than tall and taller than wide (as a 5760 x 4092 camera
// image is), picked with every output on: each is run once for the whole
// suite, and each test reads what that run wrote. 200 A particles at the
// default 1.34 A and speed 2 (shrink 4): about 20 particles of 149 pixels
// on 1536 x 1024, a 384 x 256 shrunk image.
class NonSquareMicrographs : public ::testing::Test {
protected:
    struct Shape {
        const char* name;
        int nx, ny;
        uint64_t seed;
        fs::path dir;
        synth::Micrograph truth;
        RunResult run;
    };
    static constexpr int kShrink = 4;
    static constexpr float kCutoff = 0.15f;  // the default
    static std::vector<Shape>& shapes()
    {
        static std::vector<Shape> s = {{"wide", 1536, 1024, 61, {}, {}, {}},
                                       {"tall", 1024, 1536, 62, {}, {}, {}}};
        return s;
    }
    static synth::Config config(const Shape& s)
    {
        synth::Config cfg = base_config(s.nx, s.ny, s.seed);
        cfg.diameter = 200.0f;
        return cfg;
    }
    static void SetUpTestSuite()
    {
        for (Shape& s : shapes()) {
            s.dir = fresh_scratch_dir(std::string("shape_") + s.name);
            s.truth = write_inputs(s.dir, config(s), "mic.mrc");
            s.run = run_picker(s.dir,
                               "--diameter 200 --extract_raw --write_ccmax_mic --write_mic_mask "
                               "--write_bgfree_mic --write_lave_mic --write_lsigma_mic mic.mrc");
        }
    }
    void SetUp() override
    {
        REQUIRE_PROGRAM();
        for (const Shape& s : shapes()) ASSERT_EQ(s.run.status, 0) << s.name << "\n" << s.run.out;
    }
};

// Final picks on the planted centres, within pick_tolerance (e2e_support.h):
// 11.3 pixels at speed 2; the worst here is 6.
TEST_F(NonSquareMicrographs, FinalPicksLieOnThePlantedCentres)
{
    const double tol = pick_tolerance(kShrink, 1);
    for (const Shape& s : shapes()) {
        SCOPED_TRACE(s.name);
        ASSERT_GE(s.truth.particles.size(), 12u);
        const std::vector<Pick> box = read_box_file(s.dir / "mic_pellimark.box");
        const std::vector<Pick> star = read_star_file(s.dir / "mic_pellimark.star");
        expect_good_picks(s.truth.particles, box, tol, "box file");
        expect_good_picks(s.truth.particles, star, tol, "STAR file");
        double worst = 0.0;
        for (auto [t, p] : match_picks(s.truth.particles, star, 0.25 * synth::diameter_px(config(s))).pairs)
            worst = std::max(worst, std::hypot(star[p].x - s.truth.particles[t].x,
                                               star[p].y - s.truth.particles[t].y));
        EXPECT_LE(worst, tol) << "a pick lies " << worst << " pixels from its particle";
    }
}

// Every raw pick is at least the cutoff, is the score map's value at its own
// pixel (the map of a non-square search), and every final pick is one of them.
TEST_F(NonSquareMicrographs, RawPicksAreScoreMapPeaksAboveTheCutoff)
{
    for (const Shape& s : shapes()) {
        SCOPED_TRACE(s.name);
        const std::string text = read_all(s.dir / "mic_nonunique.box");
        std::string again;
        std::vector<Pick> raw;
        ASSERT_TRUE(parse_file<Pick>(text, raw_line, raw, again));
        EXPECT_EQ(text, again) << "raw pick format";
        ASSERT_FALSE(raw.empty());
        const std::string maps = (s.dir / "mic_ccmax.mrc").string();
        MRC_HEAD* head = get_mrcf_head(maps.c_str());
        const int nxs = head->nx, nys = head->ny;
        mrc_delete_head(head);
        ASSERT_EQ(nxs, s.nx / kShrink);
        ASSERT_EQ(nys, s.ny / kShrink);
        float* map = get_mrcf_data_all(maps.c_str());
        for (const Pick& r : raw) {
            EXPECT_GE(r.score, kCutoff) << "raw pick at shrunk (" << r.x << ", " << r.y << ")";
            ASSERT_TRUE(r.x >= 0 && r.x < nxs && r.y >= 0 && r.y < nys) << r.x << ", " << r.y;
            EXPECT_NEAR(map[size_t(r.y) * nxs + size_t(r.x)], r.score, 5.1e-7)
                << "raw pick at shrunk (" << r.x << ", " << r.y << ")";
        }
        free(map);
        for (const Pick& b : read_box_file(s.dir / "mic_pellimark.box")) {
            const bool found = std::any_of(raw.begin(), raw.end(), [&](const Pick& r) {
                return r.x * kShrink == b.x && r.y * kShrink == b.y;
            });
            EXPECT_TRUE(found) << "final pick " << b.x << " " << b.y << " has no raw pick";
        }
    }
}

// The particle stack holds the micrograph's pixels under each final box.
TEST_F(NonSquareMicrographs, ParticlesAreTheMicrographsWindows)
{
    for (const Shape& s : shapes()) {
        SCOPED_TRACE(s.name);
        const RunResult check = check_particle_windows(s.dir, "mic");
        EXPECT_EQ(check.status, 0) << check.out;
        EXPECT_EQ(check.out, "OK " + std::to_string(read_box_file(s.dir / "mic_pellimark.box").size()) + "\n");
    }
}

// Every image written is a valid MRC2014 file of the shrunk size with the
// shrunk pixel size (--apixM x 4), the particles with the micrograph's.
TEST_F(NonSquareMicrographs, EveryImageHasItsSizeAndPixelSize)
{
    const float apix = 1.34f, shrunk = 4 * 1.34f;
    for (const Shape& s : shapes()) {
        SCOPED_TRACE(s.name);
        std::vector<MrcPixelSize> files = {{(s.dir / "mic_particles.mrcs").string(), apix, apix, apix}};
        for (const char* ending : {"_mask.mrc", "_bgfree.mrc", "_ccmax.mrc", "_lave.mrc", "_lsigma.mrc"}) {
            const std::string name = (s.dir / (std::string("mic") + ending)).string();
            files.push_back({name, shrunk, shrunk, shrunk});
            MRC_HEAD* head = get_mrcf_head(name.c_str());
            EXPECT_EQ(head->nx, s.nx / kShrink) << ending;
            EXPECT_EQ(head->ny, s.ny / kShrink) << ending;
            mrc_delete_head(head);
        }
        EXPECT_EQ(mrc2014_problems(files), "");
    }
}
