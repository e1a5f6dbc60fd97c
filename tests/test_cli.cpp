// The command line, the parameter record, the console texts and the exit
// statuses of the program.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "files/mrcfile.h"
#include "picker/pellimark50_help.h"
#include "picker/pellimark50_para.h"
#include "platform/report.h"
#include "test_support.h"

namespace {

const std::string kProgram = CORVANE_CPU;

// Runs the program with args in directory cwd (empty: the current one) and
// returns its exit status and standard output.
RunResult run_program(const std::vector<std::string>& args, const std::string& cwd = "")
{
    std::vector<std::string> argv{kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, cwd, false);
}

int count_dir_entries(const std::string& dir)
{
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    int count = 0;
    while (const dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++count;
    closedir(d);
    return count;
}

std::string rule(char c, int n) { return std::string(n, c) + "\n"; }

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The banner and help text the program prints for program name prog.
std::string expected_help(const std::string& prog)
{
    std::string help = rule('*', 99) + "Version:       " + prog + " v0.50, updated on 2015-07-23\n";
    // Two contact lines of the program's own wording.
    help += "Contact:       the corvane developers, for problems, questions and suggestions;\n"
            "               see the README of the corvane sources for how to reach them.\n";
    help += "Description:   This is a GPU accelerated program for fully automatic particle picking.\n"
            "Note:          Still under development, to be released soon ...\n";
    help += rule('*', 99);
    help += "Usage:\n         " + prog + " [options] <micrographs>  \n\n";
    help +=
    "Options:\n"
    "Basic options:    default values,    description:  \n"
    "      --apixM          1.34          Pixel size of the micrograph, in angstrom\n"
    "      --diameter       400           Particle diameter, in angstrom;\n"
    "      --T              NONE          Particle picking templates in 2D MRC stack, MUST be precisely downsized if using shrink > 1; auto-generated if not provided; \n"
    "      --apixT          1.34          Pixel size of the templates, in angstrom\n"
    "Additional options(not suggested, only try to optimize in difficult cases), default values and description:  \n"
    "      --ang_step       5             Angular step size for picking, invalid for auto-templates\n"
    "      --speed          2             Speed level {0,1,2,3,4}, the bigger the faster, but less accurate. \n"
    "      --boxsize        128           Box size, in pixel, NOT in angstrom; a suggested value will be automatically calculated by --diameter and --apixM \n"
    "      --max_dist       300           Maximum distance between particles in angstrom; 0.9~1.1X diameter; can be 0.3~0.5 for filament-like particle\n"
    "      --cc_cutoff      0.1           Cross-correlation cutoff, 0.2~0.4 normally; Try to select several typical micrographs to optimize this value.\n                                     Alternatively, it will be even faster if you use a small value, e.g. 0.1, first and then use 'pickfilt.com' or 'pickfilt2rl.com' to filter the box files afterwards.\n"
    "      --lsigma_cutoff  1.2           Local sigma cutoff (relative value), 1.2~1.5 should be a good range; normally a value >1.2 will be ice, protein aggregation or contamination\n"
    "      --lave_max       1.0           Local average cutoff (relative value), any pixel value above that will be considered as ice/aggregation/carbon etc. \n"
    "      --lave_min      -1.0           Local average cutoff (relative value), any pixel value below that will be considered as ice/aggregation/carbon etc.\n                                     For 'black' cryoEM micrograph, set this to very small value e.g. -10.0 will not reject any 'black' dots in general.\n"
    "      --lsigma_D       100           Diameter for estimation of local sigma\n"
    "      --lave_D         400           Diameter for estimation of local average, 1.5~2.0X particle diameter suggested; \n                                     However, if you have 'sharp'/'small' ice or any 'dark'/'bright' dots, use a smaller value will be much better to get rid of these areas.\n"
    "      --lp             30            Low-pass filter to increase the contrast of raw micrographs, suggested range 20~50Å \n"
    "      --hp             1000          High-pass filter to get rid of the global background of raw micrographs,  suggested range 200~2000Å \n"
    "CTF options(not effective in this verion): \n"
    "      --do_ctf                       Specify this option to do CTF determination and correction for better picking\n"
    "      --do_local_ctf                 Specify this option to do local CTF determination and correction for each picked particle\n"
    "      --kV             300           High tension in Kilovolt, typically 300, 200 or 120\n"
    "      --cs             2.7           Spherical aberration, in  millimeter\n"
    "      --ac             0.1           Amplitude contrast; normal range 0.04~0.1; pure ice 0.04, carbon 0.1; but doesn't matter too much if using wrong value\n"
    "I/O options:  \n"
    "      --write_ccmax                  Specify to write out cross-correlation files\n"
    "      --write_pf_mic                 Specify to write out phase-flipped(pf) micrographs(mic)\n"
    "      --write_lave_mic               Specify to write out estimated background(bg) of the micrographs(mic)\n"
    "      --write_bgfree_mic             Specify to write out background subtracted (bgfree) micrographs(mic)\n"
    "      --write_lsigma_mic             Specify to write out local sigma (lsigma) micrographs(mic)\n"
    "      --write_mic_mask               Specify to write out the auto-detected mask (ice, contamination, aggregation, carbon edge etc.) by --lsigma_cutoff or --lave_max or --lave_max \n"
    "      --do_unfinished                Specify to autopick the unfinished micrographs\n"
    "      --dont_invertT                 Whether to invert template contrast. VERY IMPORTANT!!! By default, the program will invert the 'white' templates to 'black' before picking.\n                                     specify this option to avoid contrast inversion if the micrographs and templates have the same contrast\n"
    "      --extract_raw                  Specify to extract particle from raw micrograph\n"
    "      --extract_pf                   Specify to extract particle from phase-flipped micrograph; will write a new stack and will not overwrite raw particle stack\n"
    "      --gid                   0      GPU id, normally it's 0, use devtally to get information of all available GPUs.\n"
;
    help += replace_all(
    "Example:\n         %s --apixM 1.58  --diameter 300   Micrographs/Falcon*.mrc (auto-generated templates for 'black' cryoEM micrograph)\n"
    "         %s --apixM 1.08  --diameter 300  -T  templates.mrcs  --apixT 2.16  Micrographs/Falcon*.mrc (for 'white' templates and 'black' micrograph \n"
    "         %s --apixM 1.08  --diameter 300  -T  templates.mrcs  --apixT 3.2  --dont_invertT  Micrographs/Falcon*.mrc (for 'black' templates and 'black' micrograph)\n"
    "         %s --apixM 1.08  --diameter 300  --boxsize 360   --write_bgfree_mic  --write_lsigma_mic --extract_raw  --write_ccmax Micrographs/Falcon*.mrc  (suggested for manual diagnosis using the different types of output micrographs) \n"
,
        "%s", prog);
    help += "      --help                         Print full help document\n";
    return help;
}

const char* const kBoldTips = "\033[1m Tips\033[m";

// ---------------------------------------------------------------------------
// The parser, in process: words that parse.

struct Parsed {
    std::vector<std::string> words;
    std::vector<char*> argv;
    Corvane_Para para;
    std::string out;
};

// Parses the words (the program name is added first) and keeps the argument
// strings alive for the record's file list.
void parse(const std::vector<std::string>& words, Parsed& p)
{
    p.words = words;
    p.words.insert(p.words.begin(), "corvane");
    p.argv.clear();
    for (std::string& w : p.words) p.argv.push_back(&w[0]);
    p.argv.push_back(nullptr);
    const int argc = static_cast<int>(p.words.size());
    corvane_init_parameters(argc, &p.para);
    testing::internal::CaptureStdout();
    corvane_get_parameters(argc, p.argv.data(), &p.para);
    p.out = testing::internal::GetCapturedStdout();
}

std::vector<std::string> files_of(const Corvane_Para& para)
{
    return std::vector<std::string>(para.files, para.files + para.nfiles);
}

const char* const kDiameterNotice =
    "Waring: You have not set the parameter '--diameter',  the default value 400\xc3\x85 will be used.\n";
const char* const kTNotice =
    "Waring: You have not set the parameter '--T',  the automatically generated Gaussian template "
    "will be used. This is fine for 'spherical particles' like virus or ribosome. Do use templates "
    "for non-spherical particles.\n";
const char* const kApixMNotice =
    "Waring: You have not set the parameter '--apixM', the pixel size of micrograph is assumed to "
    "be 1.34\xc3\x85 by default.\n";
const char* const kApixTNotice =
    "Waring: You have not set the parameter '--apixT', the pixel size of templates is assumed to be "
    "the same as micrographs by default.\n";

struct ParseCase {
    const char* label;
    std::vector<std::string> words;
    std::function<void(const Parsed&)> check;
};

TEST(Parser, OptionsFlagsAndDerivedValues)
{
    const ParseCase cases[] = {
        {"defaults", {"a.mrc"},
         [](const Parsed& p) {
             const Corvane_Para& c = p.para;
             EXPECT_STREQ(c.T, "NULL");
             EXPECT_EQ(c.use_auto_template, 1);
             EXPECT_FLOAT_EQ(c.max_dist, 320.0f);
             EXPECT_EQ(c.boxsize, 396);
             EXPECT_EQ(c.shrink, 4);
             EXPECT_NEAR(c.max_dist_px, 59.701f, 1e-3);
             EXPECT_NEAR(c.template_radius, 48.507f, 1e-3);
             EXPECT_NEAR(c.lsigma_radius_px, 9.328f, 1e-3);
             EXPECT_NEAR(c.lave_radius_px, 37.313f, 1e-3);
             EXPECT_EQ(corvane_pick_grid_step(&c), 42);
             EXPECT_FLOAT_EQ(c.apixT, 1.34f);
             EXPECT_FLOAT_EQ(c.cc_cutoff, 0.15f);
             EXPECT_FLOAT_EQ(c.lp, 40.0f);
             EXPECT_EQ(c.write_star, 1);
             EXPECT_EQ(c.write_rejected_box, 1);
             EXPECT_FLOAT_EQ(c.psi_end, 359.0f);
             EXPECT_EQ(files_of(c), std::vector<std::string>{"a.mrc"});
             EXPECT_EQ(p.out, std::string(kDiameterNotice) + kTNotice + kApixMNotice + kApixTNotice);
         }},
        {"-T one dash", {"-T", "x.mrcs", "a.mrc"},
         [](const Parsed& p) {
             EXPECT_STREQ(p.para.T, "x.mrcs");
             EXPECT_EQ(p.para.use_auto_template, 0);
             EXPECT_EQ(p.out.find("'--T'"), std::string::npos);
         }},
        {"--t lower case", {"--t", "x", "a.mrc"}, [](const Parsed& p) { EXPECT_STREQ(p.para.T, "x"); }},
        {"--T NONE counts as given", {"--T", "NONE", "a.mrc"},
         [](const Parsed& p) {
             EXPECT_EQ(p.para.use_auto_template, 1);
             EXPECT_EQ(p.out.find("'--T'"), std::string::npos);
         }},
        {"--T null", {"--T", "null", "a.mrc"},
         [](const Parsed& p) { EXPECT_EQ(p.para.use_auto_template, 1); }},
        {"-KV", {"-KV", "200", "a.mrc"}, [](const Parsed& p) { EXPECT_FLOAT_EQ(p.para.kV, 200.0f); }},
        {"--kV", {"--kV", "120", "a.mrc"}, [](const Parsed& p) { EXPECT_FLOAT_EQ(p.para.kV, 120.0f); }},
        {"--diameter 200", {"--diameter", "200", "a.mrc"},
         [](const Parsed& p) {
             EXPECT_FLOAT_EQ(p.para.max_dist, 160.0f);
             EXPECT_EQ(p.para.boxsize, 198);
             EXPECT_NEAR(p.para.template_radius, 24.254f, 1e-3);
             EXPECT_EQ(p.out.find("'--diameter'"), std::string::npos);
         }},
        {"derived values follow the final settings", {"a.mrc", "--diameter", "100", "--diameter", "200"},
         [](const Parsed& p) { EXPECT_EQ(p.para.boxsize, 198); }},
        {"given max_dist and boxsize stay", {"--max_dist", "250", "--boxsize", "300", "--diameter", "200", "a.mrc"},
         [](const Parsed& p) {
             EXPECT_FLOAT_EQ(p.para.max_dist, 250.0f);
             EXPECT_EQ(p.para.boxsize, 300);
         }},
        // Each given alone: it stays, the other follows the diameter.
        {"boxsize alone", {"--boxsize", "300", "--diameter", "200", "a.mrc"},
         [](const Parsed& p) {
             EXPECT_EQ(p.para.boxsize, 300);
             EXPECT_FLOAT_EQ(p.para.max_dist, 160.0f);
             EXPECT_NEAR(p.para.max_dist_px, 160.0f / (4 * 1.34f), 1e-4);
         }},
        {"max_dist alone", {"--diameter", "200", "--max_dist", "250", "a.mrc"},
         [](const Parsed& p) {
             EXPECT_FLOAT_EQ(p.para.max_dist, 250.0f);
             EXPECT_EQ(p.para.boxsize, 198);
             EXPECT_NEAR(p.para.max_dist_px, 250.0f / (4 * 1.34f), 1e-4);
         }},
        {"repeated speed", {"--speed", "1", "--speed", "3", "a.mrc"},
         [](const Parsed& p) {
             EXPECT_EQ(p.para.speed, 3);
             EXPECT_EQ(p.para.shrink, 6);
         }},
        {"speed 0", {"--speed", "0", "a.mrc"}, [](const Parsed& p) { EXPECT_EQ(p.para.shrink, 1); }},
        {"apixT follows apixM", {"--apixM", "2.5", "a.mrc"},
         [](const Parsed& p) {
             EXPECT_FLOAT_EQ(p.para.apixT, 2.5f);
             EXPECT_EQ(p.out, std::string(kDiameterNotice) + kTNotice + kApixTNotice);
         }},
        {"flag value 0", {"--write_star", "0", "a.mrc"},
         [](const Parsed& p) {
             EXPECT_EQ(p.para.write_star, 0);
             EXPECT_EQ(files_of(p.para), std::vector<std::string>{"a.mrc"});
         }},
        {"flag before a name", {"--write_star", "a.mrc"},
         [](const Parsed& p) {
             EXPECT_EQ(p.para.write_star, 1);
             EXPECT_EQ(files_of(p.para), std::vector<std::string>{"a.mrc"});
         }},
        {"flag value 7", {"--write_star", "7", "a.mrc"}, [](const Parsed& p) { EXPECT_EQ(p.para.write_star, 1); }},
        {"flag before ./a.mrc", {"--extract_raw", "./a.mrc"},
         [](const Parsed& p) {
             EXPECT_EQ(p.para.extract_raw, 1);
             EXPECT_EQ(files_of(p.para), std::vector<std::string>{"./a.mrc"});
         }},
        {"flag before /data/a.mrc", {"--do_unfinished", "/data/a.mrc"},
         [](const Parsed& p) {
             EXPECT_EQ(p.para.do_unfinished, 1);
             EXPECT_EQ(files_of(p.para), std::vector<std::string>{"/data/a.mrc"});
         }},
        {"flag as the last word", {"a.mrc", "b.mrc", "--dont_invertT"},
         [](const Parsed& p) {
             EXPECT_EQ(p.para.dont_invertT, 1);
             EXPECT_EQ(files_of(p.para), (std::vector<std::string>{"a.mrc", "b.mrc"}));
         }},
        {"gid of a missing device selects a usable one", {"--gid", "5", "a.mrc"},
         [](const Parsed& p) { EXPECT_EQ(p.para.gid, 0); }},
        {"longest name that fits", {std::string(1023 - 15, 'm') + ".mrc"},
         [](const Parsed& p) { EXPECT_EQ(p.para.nfiles, 1); }},
        {"number words in every whole form",
         {"--cc_cutoff", "-.25", "--lave_max", "1e1", "--boxsize", "+300", "--ac", "0x1p-3",
          "a.mrc"},
         [](const Parsed& p) {
             EXPECT_FLOAT_EQ(p.para.cc_cutoff, -0.25f);
             EXPECT_FLOAT_EQ(p.para.lave_max, 10.0f);
             EXPECT_EQ(p.para.boxsize, 300);
             EXPECT_FLOAT_EQ(p.para.ac, 0.125f);
         }},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.label);
        Parsed p;
        parse(c.words, p);
        c.check(p);
        corvane_free_parameters(&p.para);
    }
}

TEST(Parser, SpeedTable)
{
    const int shrink_of_speed[] = {1, 2, 4, 6, 8};
    for (int speed = 0; speed < 5; ++speed) {
        int shrink = 0;
        corvane_speed2shrink(speed, shrink);
        EXPECT_EQ(shrink, shrink_of_speed[speed]);
    }
    int shrink = 0;
    EXPECT_EXIT(corvane_speed2shrink(-1, shrink), testing::ExitedWithCode(1),
                "");
}

// ---------------------------------------------------------------------------
// Words and settings that end the run, through the program.

struct FailCase {
    std::vector<std::string> args;
    std::string text;  // expected in the output
};

TEST(Parser, InputErrorsEndTheRunWithStatus1BeforeTheListing)
{
    const std::string unknown_head =
        "\033[41m\033[1m\033[5mCRITICAL ERROR:\033[min function corvane_get_parameters(), file "
        "pellimark50_para.cu on line ";
    const std::string valid_list =
        rule('-', 130) + "All valid options:\n" +
        "--apixM\t --T\t --diameter\t --ang_step\t --speed\t --boxsize\t --max_dist\t --cc_cutoff\t "
        "--lsigma_cutoff\t --lave_max\t --lave_min\t --lcutoff_D\t --lp\t --hp\t --dont_invertT\t "
        "--do_ctf\t --do_local_ctf\t --kv\t --cs\t --ac\t --write_ccmax_mic\t --write_pf_mic\t "
        "--write_lave_mic\t --write_bgfree_mic\t --write_lsigma_mic\t --write_mic_mask\t "
        "--extract_raw\t --extract_pf\t --write_rejected_box\t --write_star\t --gid\t \n" +
        rule('-', 128);
    const FailCase cases[] = {
        {{"--speed", "5", "a.mrc"},
         "Error in function corvane_speed2shrink(), file pellimark50_para.cu on line "},
        {{"--speed", "5", "a.mrc"}, "speed level must belong to {0,1,2,3,4}! Exit now!\n"},
        {{"a.mrc", "--write_ccmax"}, "Failed to recognize option: \033[41m\033[1m\033[5m--write_ccmax!\033[m Exit now. Check your input please.\n\n" + valid_list},
        {{"--shrink", "2", "a.mrc"}, "\033[5m--shrink!\033[m"},
        {{"--diameter=300", "a.mrc"}, "\033[5m--diameter=300!\033[m"},
        {{"a.mrc", "-h"}, "\033[5m-h!\033[m"},
        {{"--write_rejected_box", "a.mrc"}, "\033[5m--write_rejected_box!\033[m"},
        {{"a.mrc", "--apixM"}, "no value follows the option --apixM"},
        {{"a.mrc", "-T"}, "no value follows the option -T"},
        {{"--T", std::string(1024, 't'), "a.mrc"}, "is longer than 1023 characters"},
        {{"--ang_step", "0", "a.mrc"}, "--ang_step must be"},
        {{"--ang_step", "-5", "a.mrc"}, "--ang_step must be"},
        {{"--ang_step", "nan", "a.mrc"}, "--ang_step must be"},
        {{"--ang_step", "inf", "a.mrc"}, "--ang_step must be"},
        {{"--apixM", "0", "a.mrc"}, "--apixM must be"},
        {{"--apixT", "-1", "a.mrc"}, "--apixT must be"},
        {{"--diameter", "abc", "a.mrc"}, "--diameter must be"},
        {{"--lsigma_D", "0", "a.mrc"}, "--lsigma_D must be"},
        {{"--lave_D", "-400", "a.mrc"}, "--lave_D must be"},
        {{"--lp", "0", "a.mrc"}, "--lp must be"},
        {{"--hp", "nan", "a.mrc"}, "--hp must be"},
        {{"--boxsize", "0", "a.mrc"}, "--boxsize must be above 0"},
        {{"--max_dist", "5", "a.mrc"}, "pick-grid cell"},
        {{"--max_dist", "-300", "a.mrc"}, "pick-grid cell"},
        {{"--diameter", "200"}, "Error in function corvane_help_exit(), file pellimark50_help.cu on line "},
        {{"--diameter", "200"}, ": No valid files to be processed.! Exit now!\n"},
        {{std::string(1023 - 15 + 1, 'm') + ".mrc"}, "would be longer than 1023 characters"},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1].substr(0, 20) : ""));
        const RunResult r = run_program(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("User input parameters:"), std::string::npos);
        if (r.out.find("\033[5m") != std::string::npos) {
            EXPECT_EQ(r.out.rfind(unknown_head, 0), 0u);
        }
    }
}

TEST(Parser, NoMicrographPrintsTheHelpBeforeTheFatalLine)
{
    const RunResult r = run_program({"--diameter", "200"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind(expected_help(kProgram), 0), 0u);
}

TEST(Parser, ATooLongMicrographNameStopsTheRunBeforeAnyFileIsWritten)
{
    const ScratchDir scratch("cli");
    const std::string dir = scratch.path().string();
    const RunResult r = run_program({std::string(1100, 'n') + ".mrc"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(count_dir_entries(dir), 0);
}

// ---------------------------------------------------------------------------
// Console texts of the program.

TEST(Console, NoArgumentPrintsBannerAndHelp)
{
    const RunResult r = run_program({});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected_help(kProgram));
}

TEST(Console, HelpWordPrintsHelpTipsAndNotice)
{
    for (const char* word : {"--HELP", "-H", "-help", "--h"}) {
        SCOPED_TRACE(word);
        const RunResult r = run_program({word, "a.mrc", "--bogus"});
        EXPECT_EQ(r.status, 0);
        std::string expected = expected_help(kProgram) + rule('-', 127);
        for (const char* tip : CORVANE_ALL_TIPS) expected += std::string(tip) + "\n";
        expected += rule('-', 127);
        ASSERT_EQ(r.out.rfind(expected, 0), 0u) << r.out;
        // The contact notice: one line of its own, then the citation line.
        const std::string notice = r.out.substr(expected.size());
        EXPECT_EQ(std::count(notice.begin(), notice.end(), '\n'), 3);
        EXPECT_NE(notice.find("\n\033[1m Citation: \033[m\nPlease wait, coming soon ...\n"),
                  std::string::npos);
    }
}

TEST(Console, TipTable)
{
    ASSERT_EQ(CORVANE_TIP_COUNT, 7);
    EXPECT_STREQ(CORVANE_ALL_TIPS[6], "");
    for (int i = 0; i < 6; ++i) {
        const std::string tip = CORVANE_ALL_TIPS[i];
        EXPECT_EQ(tip.rfind(kBoldTips, 0), 0u) << i;
        EXPECT_EQ(tip.back(), '\n') << i;
    }
    EXPECT_EQ(std::string(CORVANE_ALL_TIPS[0]),
              std::string(kBoldTips) + ": Better to run it outside the Micrographs/ directory to match typical Relion style.\n");
    EXPECT_EQ(std::string(CORVANE_ALL_TIPS[1]),
              std::string(kBoldTips) +
        ": About CTF: It is perfectly fine to use raw micrograph(before CTF correction) for particle picking since 30~50Å is sufficient to auto-pick the particles. \n"
        "Usually for the micrograph with defocus around 2-5µm, the first 'zero-node' is around 20~30Å; So it is not useful to do CTF correction in general.\n"
        "However, you can use 'Lumetra' to automatically determine CTF and flip the phases before picking. \n"
        "Fully CTF correction on micrograph or applying full CTF on templates is not suggested, because these operation is normally targeting for high resolution.\n"
        "Since particle picking is basically 'low-resolution' operation, higher resolution will only introduce more false picking and template-bias, known as the so-called 'Einstein noise'.\n");
    EXPECT_NE(std::string(CORVANE_ALL_TIPS[1]).find("2-5\xc2\xb5m"), std::string::npos);
}

TEST(Console, NormalStartPrintsNoticesAndTheSettingsListing)
{
    const ScratchDir scratch("cli");
    const std::string dir = scratch.path().string();
    // Flags show the setting in effect, so both write_star lines show the
    // last one; the words after lp and the flags are tested as words of their own.
    const RunResult r = run_program({"--lp", "30", "--write_star", "0", "-T", "t.mrcs", "--apixM",
                                     "1.5", "--write_star", "b.mrc", "--kv", "200",
                                     "--do_local_ctf", "--gid", "0", "a.mrc"},
                                    dir);
    const std::string expected =
        std::string(kDiameterNotice) + kApixTNotice + rule('*', 99) +
        "User input parameters:\n"
        "       --lp                 30.000\n"
        "       --write_star        1\n"
        "       --T                  t.mrcs\n"
        "       --apixM              1.500\n"
        "       --write_star        1\n"
        "       --kV                 200.00\n"
        "       --local_ctf          1\n"
        "       --gid               0\n"
        "\n"
        "All parameters to be used:\n"
        "Basic options:  \n"
        "       --T                    t.mrcs\n"
        "       --apixM                1.500\n"
        "       --diameter             400.00\n"
        "       --apixT                1.500\n"
        "Additional options:  \n"
        "       --ang_step             5.00\n"
        "       --speed                2\n"
        "       --boxsize              354\n"
        "       --max_dist             320.00\n"
        "       --cc_cutoff            0.150\n"
        "       --lsigma_cutoff        1.300\n"
        "       --lsigma_D             100.000\n"
        "       --lave_min             -1.000\n"
        "       --lave_max             1.000\n"
        "       --lave_D               400.000\n"
        "       --dont_invertT         0\n"
        "       --lp                   30.00\n"
        "       --hp                   1000.00\n"
        "CTF options: \n"
        "       --do_ctf               0\n"
        "       --do_local_ctf         1\n"
        "       --kV                   200.00\n"
        "       --cs                   2.70\n"
        "       --ac                   0.10\n"
        "I/O options:  \n"
        "       --write_ccmax_mic      0\n"
        "       --write_pf_mic         0\n"
        "       --write_lave_mic       0\n"
        "       --write_bgfree_mic     0\n"
        "       --write_lsigma_mic     0\n"
        "       --write_mic_mask       0\n"
        "       --write_star           1\n"
        "       --do_unfinished        0\n"
        "       --extract_raw          0\n"
        "       --extract_pf           0\n"
        "       --gid                  0\n"
        "\n\n"
        "All 2 files to be used:\n"
        "        b.mrc\n"
        "        a.mrc\n";
    EXPECT_EQ(r.out.rfind(expected, 0), 0u) << r.out;
    // The first micrograph does not exist: the run stops, and writes nothing.
    EXPECT_NE(r.out.find("Cannot open file b.mrc. Permission denied or wrong file name.\n"
                         "Error in function main(), file corvane50.cu on line "),
              std::string::npos);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(count_dir_entries(dir), 0);
}

// Removes one ">>>>>>TIME<<<<<<%32s: %fs\n" line of the stage from the front
// of text; false when text does not begin with one.
bool take_time_line(std::string& text, const char* stage)
{
    char head[64];
    snprintf(head, sizeof head, ">>>>>>TIME<<<<<<%32s: ", stage);
    if (text.rfind(head, 0) != 0) return false;
    size_t at = strlen(head);
    const size_t digits_from = at;
    while (at < text.size() && isdigit(static_cast<unsigned char>(text[at]))) ++at;
    if (at == digits_from || at + 8 >= text.size() || text[at] != '.') return false;
    for (size_t k = at + 1; k < at + 7; ++k)
        if (!isdigit(static_cast<unsigned char>(text[k]))) return false;
    if (text.compare(at + 7, 2, "s\n") != 0) return false;
    text = text.substr(at + 9);
    return true;
}

// A small valid float MRC image: 1024-byte header, then nx * ny floats.
void write_small_mrc(const std::string& path, int nx, int ny)
{
    std::vector<unsigned char> head(1024, 0);
    const int32_t words[] = {nx, ny, 1, 2};
    memcpy(head.data(), words, sizeof words);
    const int32_t grid[] = {0, 0, 0, nx, ny, 1};
    memcpy(head.data() + 16, grid, sizeof grid);
    const float cell[] = {static_cast<float>(nx), static_cast<float>(ny), 1.0f, 90.0f, 90.0f, 90.0f};
    memcpy(head.data() + 40, cell, sizeof cell);
    const int32_t axes[] = {1, 2, 3};
    memcpy(head.data() + 64, axes, sizeof axes);
    memcpy(head.data() + 208, "MAP ", 4);
    head[212] = 0x44;
    head[213] = 0x41;
    std::vector<float> data(static_cast<size_t>(nx) * ny);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>((i * 7919) % 101) / 101.0f;
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(head.data()), head.size());
    f.write(reinterpret_cast<const char*>(data.data()), data.size() * sizeof(float));
}

TEST(Console, FinishedMicrographsAreSkippedAndTheRunEndsWithSummaryAndTip)
{
    const ScratchDir scratch("cli");
    const std::string dir = scratch.path().string();
    write_small_mrc(dir + "/a.mrc", 256, 256);
    write_small_mrc(dir + "/b.mrcs", 256, 256);
    std::ofstream(dir + "/a_pellimark.star") << "data_\n";  // only the STAR file exists
    std::ofstream(dir + "/b_pellimark.box") << "";
    const RunResult r = run_program({"--do_unfinished", "--diameter", "100", "--apixM", "2",
                                     "a.mrc", "b.mrcs", "a.mrc"},
                                    dir);
    EXPECT_EQ(r.status, 0) << r.out;
    // After the settings: the preparation time, the skip messages, the
    // summary with the total time, and one tip between two dashed lines.
    const size_t prep = r.out.find(">>>>>>TIME<<<<<<");
    ASSERT_NE(prep, std::string::npos) << r.out;
    std::string rest = r.out.substr(prep);
    ASSERT_TRUE(take_time_line(rest, "PREPARATION")) << rest;
    const std::string skipped =
        "Micrograph a.mrc has already been processed. Automatically skipped.\n"
        "Micrograph b.mrcs has already been processed. Automatically skipped.\n"
        "Micrograph a.mrc has already been processed. Automatically skipped.\n" +
        rule('#', 129) +
        "Micrographs picked by this run: 0 (final picks written: 0); skipped as already "
        "processed: 3; skipped as held by another run, not done: 0.\n"
        "All 3 files finished successfully:\n";
    ASSERT_EQ(rest.substr(0, skipped.size()), skipped) << rest;
    rest = rest.substr(skipped.size());
    ASSERT_TRUE(take_time_line(rest, "TOTAL")) << rest;
    const std::string closing = rule('#', 129) + "\n" + rule('-', 127);
    ASSERT_EQ(rest.substr(0, closing.size()), closing) << rest;
    rest = rest.substr(closing.size());
    ASSERT_GE(rest.size(), 128u);
    ASSERT_EQ(rest.substr(rest.size() - 128), rule('-', 127));
    const std::string tip = rest.substr(0, rest.size() - 128);
    bool known = false;
    for (const char* t : CORVANE_ALL_TIPS) known = known || tip == t;
    EXPECT_TRUE(known) << tip;
    // No output file was written.
    EXPECT_EQ(count_dir_entries(dir), 4);
}

TEST(Console, AnErrorInTheMiddleOfABatchNamesTheMicrograph)
{
    // The second of three micrographs ends the run: cut short (refused as no
    // valid MRC file before it is read), odd in size (the driver's own stop),
    // or missing.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* fatal;  // part of the fatal line that follows the name
    };
    const Case cases[] = {
        {"trunc.mrc",
         [](const std::string& p) {
             write_small_mrc(p, 256, 256);
             ASSERT_EQ(truncate(p.c_str(), 1024 + 1000), 0);
         },
         "main(), file corvane50.cu on line"},
        {"odd.mrc", [](const std::string& p) { write_small_mrc(p, 256, 255); },
         "main(), file corvane50.cu on line"},
        {"missing.mrc", [](const std::string&) {}, "main(), file corvane50.cu on line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchDir scratch("cli");
        const std::string dir = scratch.path().string();
        write_small_mrc(dir + "/a.mrc", 256, 256);
        write_small_mrc(dir + "/c.mrc", 256, 256);
        c.make(dir + "/" + c.name);
        const RunResult r =
            run_program({"--diameter", "100", "--apixM", "2", "a.mrc", c.name, "c.mrc"}, dir);
        EXPECT_EQ(r.status, 1) << r.out;
        const std::string named = std::string("Error while processing micrograph ") + c.name +
                                  ":\nError in function " + c.fatal;
        EXPECT_NE(r.out.find(named), std::string::npos) << r.out;
        // The first micrograph finished and is not blamed.
        EXPECT_NE(r.out.find("File a.mrc finished."), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("micrograph a.mrc:"), std::string::npos) << r.out;
    }
}

// A value word must be a whole number of its option's type: a word with
// anything after the number, no number at all, a fraction for an int, or a
// number beyond the type's range ends the run with a line that names the
// option and the word, before a file is read or written (a.mrc is a valid
// micrograph that the run would otherwise pick).
TEST(Parser, ValueWordsThatAreNotWholeNumbersEndTheRunBeforeAnyFile)
{
    const struct {
        const char* option;
        const char* word;
        const char* type;
    } cases[] = {
        {"--apixM", "1,34", "a finite number"},   {"--diameter", "200A", "a finite number"},
        {"--cc_cutoff", "abc", "a finite number"}, {"--speed", "2.5", "a whole number"},
        {"--boxsize", "12x", "a whole number"},   {"--gid", "0.0", "a whole number"},
        {"--kv", "1e39", "a finite number"},      {"--boxsize", "9999999999", "a whole number"},
        {"--lave_min", " -1", "a finite number"}, {"--cc_cutoff", "", "a finite number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " '" + c.word + "'");
        const ScratchDir scratch("cli");
        const std::string dir = scratch.path().string();
        write_small_mrc(dir + "/a.mrc", 256, 256);
        const RunResult r = run_program({"--diameter", "100", c.option, c.word, "a.mrc"}, dir);
        EXPECT_EQ(r.status, 1) << r.out;
        const std::string line = std::string("Error in function corvane_get_parameters(), file ") +
                                 "pellimark50_para.cu on line ";
        const std::string text = std::string("the value of ") + c.option + " must be " + c.type +
                                 ", not \"" + c.word + "\"! Exit now!\n";
        EXPECT_EQ(r.out.rfind(line, 0), 0u) << r.out;
        EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
        EXPECT_EQ(count_dir_entries(dir), 1);
    }
}

// Failures that print their own lines and end the run without the fatal
// line name the micrograph too, as their last line.
TEST(ConsoleDeathTest, AFailureWithoutTheFatalLineNamesTheMicrograph)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MRC_HEAD a, b;
    mrc_init_head(&a);
    mrc_init_head(&b);
    mrc_set_head_xyz_mode(&a, 64, 64, 1, MRC_MODE_FLOAT);
    mrc_set_head_xyz_mode(&b, 64, 32, 1, MRC_MODE_FLOAT);
    EXPECT_EXIT(
        {
            fflush(stdout);
            dup2(2, 1);
            cvreport::set_current_micrograph("b.mrc");
            check_mrc_head_sizes_two("a.mrc", "b.mrc", &a, &b);
        },
        testing::ExitedWithCode(1), "has a different size.*Error while processing micrograph b.mrc:\n$");
}

}  // namespace
