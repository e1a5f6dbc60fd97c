// End-to-end test helpers: running the host program, synthetic inputs, and
// readers that check the exact formats of the pick, STAR and rejected-area
// files while reading them, with one-to-one matching of picks to known
// particles.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../tools/synthetic.h"
#include "../tools/synthetic_io.h"
#include "test_support.h"

namespace fs = std::filesystem;

inline std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

// Runs the program in dir with the given arguments (separated by blanks);
// standard output and error together.
inline RunResult run_picker(const fs::path& dir, const std::string& args)
{
#ifdef CORVANE_CPU
    std::vector<std::string> argv = {CORVANE_CPU};
    std::istringstream words(args);
    for (std::string w; words >> w;) argv.push_back(w);
    return run_process(argv, dir.string(), true);
#else
    (void)dir;
    (void)args;
    return {-1, ""};
#endif
}

// Writes the micrograph (and, with shapes, the template stack) into dir.
inline synth::Micrograph write_inputs(const fs::path& dir, const synth::Config& cfg, const std::string& mic,
                               const std::string& stack = "")
{
    synth::Micrograph m = synth::make_micrograph(cfg);
    EXPECT_TRUE(synth::write_mrc((dir / mic).string(), m.pixels.data(), m.nx, m.ny, 1, cfg.apix));
    if (!stack.empty()) {
        int side = 0, count = 0;
        std::vector<float> t = synth::make_templates(cfg, side, count);
        EXPECT_TRUE(synth::write_mrc((dir / stack).string(), t.data(), side, side, count, cfg.apix));
    }
    return m;
}

struct Pick {
    double x, y;  // particle centre, full-size pixels
    int tmpl;
    double angle, score;
};

// Each file format is checked by reading every line with its fields and
// printing them again with the format the program must use: the file must be
// exactly the concatenation of the re-printed lines.
template <typename Item>
using LineFormat = std::function<bool(const std::string& line, std::string& again, Item& item)>;

template <typename Item>
inline bool parse_file(const std::string& text, const LineFormat<Item>& fmt, std::vector<Item>& items,
                std::string& again)
{
    items.clear();
    again.clear();
    for (const std::string& line : split_lines(text)) {
        std::string one;
        Item item{};
        if (!fmt(line, one, item)) return false;
        again += one;
        items.push_back(item);
    }
    return true;
}

inline std::string printed(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string printed(const char* fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Final box file: corner x, corner y, width, height, score, template, angle.
inline bool box_line(const std::string& line, std::string& again, Pick& p)
{
    int x, y, w, h, t;
    double s, a;
    if (std::sscanf(line.c_str(), "%d %d %d %d %lf %d %lf", &x, &y, &w, &h, &s, &t, &a) != 7) return false;
    again = printed("%-8d%-8d%-8d%-8d%-8.6f\t%-8d%-8.6f\n", x, y, w, h, s, t, a);
    p = Pick{x + w / 2.0, y + h / 2.0, t, a, s};
    return true;
}

// Final STAR rows: centre x, centre y, template, angle, score.
inline bool star_row(const std::string& line, std::string& again, Pick& p)
{
    int x, y, t;
    double a, s;
    if (std::sscanf(line.c_str(), "%d %d %d %lf %lf", &x, &y, &t, &a, &s) != 5) return false;
    again = printed("%-8d%-8d%-8d%-8.6f\t%-8.6f\n", x, y, t, a, s);
    p = Pick{double(x), double(y), t, a, s};
    return true;
}

// Raw picks in shrunk pixels: corner x, corner y, side, side, score, template, angle.
inline bool raw_line(const std::string& line, std::string& again, Pick& p)
{
    int x, y, w, h, t;
    double s, a;
    if (std::sscanf(line.c_str(), "%d %d %d %d %lf %d %lf", &x, &y, &w, &h, &s, &t, &a) != 7) return false;
    again = printed("%-8d%-8d%-8d%-8d%-8.6f\t%-8d\t%-8.3f\n", x, y, w, h, s, t, a);
    p = Pick{double(x + w / 2), double(y + h / 2), t, a, s};
    return true;
}

struct RejectedBox {
    double x0, y0, side;  // corner and side, full-size pixels
};

// Rejected areas: corner x, corner y, side, side, local average, local sigma.
inline bool rejected_line(const std::string& line, std::string& again, RejectedBox& b)
{
    int x, y, w, h;
    double ave, sig;
    if (std::sscanf(line.c_str(), "%d %d %d %d %lf %lf", &x, &y, &w, &h, &ave, &sig) != 6) return false;
    again = printed("%-8d%-8d%-8d%-8d\t%-8.6f\t%-8.6f\n", x, y, w, h, ave, sig);
    b = RejectedBox{double(x), double(y), double(w)};
    return w == h;
}

inline const char* const kStarHeader =
    "\ndata_\n\nloop_\n_rlnCoordinateX #1\n_rlnCoordinateY #2\n_rlnClassNumber #3\n"
    "_rlnAnglePsi #4\n_rlnAutopickFigureOfMerit #5\n";

inline std::vector<Pick> read_box_file(const fs::path& p)
{
    std::vector<Pick> picks;
    std::string again;
    std::string text = read_all(p);
    EXPECT_TRUE(parse_file<Pick>(text, box_line, picks, again)) << p;
    EXPECT_EQ(text, again) << "box file format of " << p;
    return picks;
}

inline std::vector<Pick> read_star_file(const fs::path& p)
{
    std::vector<Pick> picks;
    std::string text = read_all(p);
    std::string head(kStarHeader);
    EXPECT_EQ(text.substr(0, head.size()), head) << "STAR header of " << p;
    if (text.compare(0, head.size(), head) != 0) return picks;
    std::string body = text.substr(head.size()), again;
    EXPECT_TRUE(parse_file<Pick>(body, star_row, picks, again)) << p;
    EXPECT_EQ(body, again) << "STAR row format of " << p;
    return picks;
}

inline std::vector<RejectedBox> read_rejected_file(const fs::path& p)
{
    std::vector<RejectedBox> boxes;
    std::string again, text = read_all(p);
    EXPECT_TRUE(parse_file<RejectedBox>(text, rejected_line, boxes, again)) << p;
    EXPECT_EQ(text, again) << "rejected-area format of " << p;
    return boxes;
}

struct Matching {
    size_t truth = 0, picks = 0, matched = 0;
    std::vector<std::pair<size_t, size_t>> pairs;  // (truth index, pick index)
    double recall() const { return truth ? double(matched) / truth : 0.0; }
    double false_fraction() const { return picks ? double(picks - matched) / picks : 0.0; }
};

// One-to-one matching of picks to particles within tol, closest pairs first.
inline Matching match_picks(const std::vector<synth::Particle>& truth, const std::vector<Pick>& picks, double tol)
{
    struct Cand {
        double d2;
        size_t t, p;
    };
    std::vector<Cand> cands;
    for (size_t t = 0; t < truth.size(); ++t)
        for (size_t p = 0; p < picks.size(); ++p) {
            double dx = truth[t].x - picks[p].x, dy = truth[t].y - picks[p].y;
            double d2 = dx * dx + dy * dy;
            if (d2 <= tol * tol) cands.push_back(Cand{d2, t, p});
        }
    std::sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) { return a.d2 < b.d2; });
    std::vector<bool> used_t(truth.size()), used_p(picks.size());
    Matching m;
    m.truth = truth.size();
    m.picks = picks.size();
    for (const Cand& c : cands) {
        if (used_t[c.t] || used_p[c.p]) continue;
        used_t[c.t] = used_p[c.p] = true;
        m.pairs.emplace_back(c.t, c.p);
    }
    m.matched = m.pairs.size();
    return m;
}

inline double angle_difference(double a, double b)
{
    double d = std::fmod(std::fabs(a - b), 360.0);
    return d > 180.0 ? 360.0 - d : d;
}

// How far a final pick may lie from its planted centre, full-size pixels,
// when the micrograph is shrunk by shrink and noise may move the score peak
// by up to peak_shift shrunk pixels along each axis. A pick is the corner of
// a shrunk pixel scaled back (x * shrink), so even a perfect peak lies up to
// one shrunk pixel from the centre along each axis: the truth allows no less
// than 1.4 shrunk pixels (5.7 pixels at the default shrink of 4). A peak
// shift of one shrunk pixel covers templates that fit their particles (the
// asymmetric stack, 200 A spots: at most 6 pixels measured); the generated
// spot on 400 A particles is 1.3 particle radii wide and flat, its score
// peak broad, and noise moves it by up to two (15 pixels measured).
inline double pick_tolerance(int shrink, int peak_shift)
{
    return (1 + peak_shift) * shrink * std::sqrt(2.0);
}

inline const double kMinRecall = 0.9;
inline const double kMaxFalse = 0.1;

inline void expect_good_picks(const std::vector<synth::Particle>& truth, const std::vector<Pick>& picks,
                       double tol, const char* what)
{
    Matching r = match_picks(truth, picks, tol);
    EXPECT_GE(r.recall(), kMinRecall) << what << ": " << r.matched << " of " << r.truth
                                      << " particles found";
    EXPECT_LE(r.false_fraction(), kMaxFalse) << what << ": " << (r.picks - r.matched) << " of "
                                             << r.picks << " picks are false";
}

inline bool inside_area(const synth::Micrograph& m, double x, double y)
{
    for (const synth::Disc& d : m.contamination)
        if ((x - d.cx) * (x - d.cx) + (y - d.cy) * (y - d.cy) < double(d.r) * d.r) return true;
    for (const synth::Rect& r : m.carbon)
        if (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1) return true;
    return false;
}

inline synth::Config base_config(int nx, int ny, uint64_t seed)
{
    synth::Config c;
    c.nx = nx;
    c.ny = ny;
    c.seed = seed;
    return c;
}

#ifdef CORVANE_CPU
#define REQUIRE_PROGRAM()
#else
#define REQUIRE_PROGRAM() GTEST_SKIP() << "the host program is not built"
#endif
