// The run's parameter record: defaults, command-line parser, derived values,
// checks of the settings, notices, settings listing and speed table.
#include "picker/pellimark50_para.h"

#include <strings.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "files/file_io.h"
#include "files/str_utils.h"
#include "gpu/cuda_general.h"
#include "picker/pellimark50_help.h"
#include "picker/pellimark50_para_options.h"
#include "platform/gpu.h"
#include "platform/report.h"

namespace {

#define CV_HIGHLIGHT "\033[41m\033[1m\033[5m"
#define CV_RESET "\033[m"

const char* const CORVANE_OPTIONS[] = {
    "apixM",           "T",                "diameter",         "ang_step",
    "speed",           "boxsize",          "max_dist",         "cc_cutoff",
    "lsigma_cutoff",   "lave_max",         "lave_min",         "lcutoff_D",
    "lp",              "hp",               "dont_invertT",     "do_ctf",
    "do_local_ctf",    "kv",               "cs",               "ac",
    "write_ccmax_mic", "write_pf_mic",     "write_lave_mic",   "write_bgfree_mic",
    "write_lsigma_mic", "write_mic_mask",  "extract_raw",      "extract_pf",
    "write_rejected_box", "write_star",    "gid",
};

// Message for an option word that matches nothing; the run must not go on
// as if it had succeeded, so the status is 1.
[[noreturn]] void reject_unknown_option(const char* word)
{
    printf(CV_HIGHLIGHT "CRITICAL ERROR:" CV_RESET
           "in function %s(), file %s on line %d. Failed to recognize option: " CV_HIGHLIGHT
           "%s!" CV_RESET " Exit now. Check your input please.\n\n",
           "corvane_get_parameters", cvreport::base_name(__FILE__), __LINE__, word);
    corvane_print_valid_options();
    cvreport::exit_failure();
}

// Ends the run unless value is a finite number above 0; pixel sizes,
// diameters, filter lengths and the angle step are meaningless otherwise (a
// step of 0 would never end the angle loop).
void require_positive(float value, const char* option)
{
    if (value > 0.0f && std::isfinite(value)) return;
    std::string text = std::string("the value of --") + option + " must be a finite number above 0";
    CV_FATAL("corvane_get_parameters", text.c_str());
}

// trunc(x) as an int for x >= 0, saturating instead of overflowing.
int trunc_to_int(double x)
{
    if (!(x >= 0.0)) return 0;
    if (x >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(x);
}

void compute_derived_values(Corvane_Para* para)
{
    const float shrink = static_cast<float>(para->shrink);
    para->max_dist_px = para->max_dist / (shrink * para->apixM);
    para->template_radius =
        (para->template_radius_scale * para->diameter) / (shrink * (para->apixM + para->apixM));
    para->lsigma_radius_px = para->lsigma_D / (shrink * (para->apixM + para->apixM));
    para->lave_radius_px = para->lave_D / (shrink * (para->apixM + para->apixM));
}

// Every output name of every micrograph must fit its buffer: a cut name
// could collide with another file, even with the micrograph itself.
void check_output_name_lengths(const Corvane_Para* para)
{
    for (int i = 0; i < para->nfiles; ++i) {
        if (longest_outname_length(para->files[i]) < CV_TEXT_BUFFER_SIZE) continue;
        std::string text = std::string("the output names of micrograph ") + para->files[i] +
                           " would be longer than " +
                           std::to_string(CV_TEXT_BUFFER_SIZE - 1) + " characters";
        CV_FATAL("corvane_get_parameters", text.c_str());
    }
}

// Settings that would leave the run undefined end it before anything is
// allocated or written.
void check_settings(const Corvane_Para* para, const GivenOptions& given)
{
    require_positive(para->ang_step, "ang_step");
    require_positive(para->apixM, "apixM");
    if (given.apixT) require_positive(para->apixT, "apixT");
    require_positive(para->diameter, "diameter");
    require_positive(para->lsigma_D, "lsigma_D");
    require_positive(para->lave_D, "lave_D");
    require_positive(para->lp, "lp");
    require_positive(para->hp, "hp");
    if (given.boxsize && para->boxsize <= 0)
        CV_FATAL("corvane_get_parameters", "the value of --boxsize must be above 0");
}

}  // namespace

int corvane_init_parameters(int argc, Corvane_Para* para)
{
    memset(para, 0, sizeof(*para));
    para->files = static_cast<char**>(CV_HOST_CALLOC(argc > 0 ? argc : 1, sizeof(char*),
                                                     "the micrograph list",
                                                     "corvane_init_parameters"));
    para->T = CV_HOST_ARRAY(char, CV_TEXT_BUFFER_SIZE, "the template name",
                            "corvane_init_parameters");
    corvane::strlcpy(para->T, "NULL");
    para->dont_invertT = 0;
    para->apixM = 1.34f;
    para->apixT = 1.34f;
    para->diameter = 400.0f;
    para->max_dist = 300.0f;
    para->boxsize = 128;
    para->shrink = 4;
    para->speed = 2;
    para->ang_step = 5.0f;
    para->update_T = 0;
    para->cc_cutoff = 0.15f;
    para->lp = 40.0f;
    para->hp = 1000.0f;
    para->do_ctf = 0;
    para->do_local_ctf = 0;
    para->kV = 300.0f;
    para->cs = 2.7f;
    para->ac = 0.1f;
    para->lave_max = 1.0f;
    para->lave_min = -1.0f;
    para->lsigma_cutoff = 1.3f;
    para->lsigma_D = 100.0f;
    para->lave_D = 400.0f;
    para->write_ccmax_mic = 0;
    para->write_pf_mic = 0;
    para->write_lave_mic = 0;
    para->write_bgfree_mic = 0;
    para->write_lsigma_mic = 0;
    para->write_mic_mask = 0;
    para->do_unfinished = 0;
    para->write_rejected_box = 1;
    para->write_star = 1;
    para->extract_raw = 0;
    para->extract_pf = 0;
    para->gid = 0;
    para->nfiles = 0;
    para->local_soft_width = 8.0f;
    para->template_radius_scale = 1.3f;
    para->use_auto_template = 1;
    para->psi_start = 0.0f;
    para->psi_end = 359.0f;
    compute_derived_values(para);
    return 0;
}

void corvane_free_parameters(Corvane_Para* para)
{
    free(para->files);
    free(para->T);
    para->files = nullptr;
    para->T = nullptr;
    para->nfiles = 0;
}

void corvane_speed2shrink(int speed, int& shrink)
{
    static const int kShrinkOfSpeed[] = {1, 2, 4, 6, 8};
    if (speed < 0 || speed > 4)
        CV_FATAL("corvane_speed2shrink", "speed level must belong to {0,1,2,3,4}");
    shrink = kShrinkOfSpeed[speed];
}

float shrunk_pixel_size(const Corvane_Para& para)
{
    return static_cast<float>(para.shrink) * para.apixM;
}

int corvane_pick_grid_step(const Corvane_Para* para)
{
    const float a = shrunk_pixel_size(*para);
    const float q = para->max_dist * 1.4142135f;
    const float g = q / (a + a);
    if (!(g >= 1.0f)) return 0;  // also NaN
    // A cell wider than any image is one cell; keep the grid counts in range.
    if (g >= 1073741824.0f) return 1073741824;
    return static_cast<int>(g);
}

namespace {

[[noreturn]] void refuse_value(const CorvaneOption& option, const char* value, const char* what)
{
    std::string text = std::string("the value of --") + option.name + " must be " + what +
                       ", not \"" + value + "\"";
    CV_FATAL("corvane_get_parameters", text.c_str());
}

// Stores the value word of a text or number option in its field.
void set_option_value(const CorvaneOption& option, const char* word, const char* value,
                      Corvane_Para* para)
{
    double real = 0.0;
    int whole = 0;
    switch (option.kind) {
    case OptionKind::kText:
        if (strlen(value) > static_cast<size_t>(CV_TEXT_BUFFER_SIZE - 1)) {
            std::string text = std::string("the value of the option ") + word +
                               " is longer than " + std::to_string(CV_TEXT_BUFFER_SIZE - 1) +
                               " characters";
            CV_FATAL("corvane_get_parameters", text.c_str());
        }
        corvane::strlcpy(para->*option.text, value);
        break;
    case OptionKind::kFloat:
        if (!corvane_read_float_word(value, real)) refuse_value(option, value, "a finite number");
        para->*option.real = static_cast<float>(real);
        break;
    case OptionKind::kInt:
    case OptionKind::kSpeed:
        if (!corvane_read_int_word(value, whole)) refuse_value(option, value, "a whole number");
        para->*option.integer = whole;
        if (option.kind == OptionKind::kSpeed) corvane_speed2shrink(para->speed, para->shrink);
        break;
    case OptionKind::kFlag:
        break;
    }
}

// Every word in order: options with their values, and micrograph names.
void parse_words(int argc, char** argv, Corvane_Para* para, GivenOptions& given)
{
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        const CorvaneOption* option = corvane_find_option(word);
        if (option == nullptr) {
            if (word[0] == '-') reject_unknown_option(word);
            para->files[para->nfiles++] = argv[i];
            continue;
        }
        if (option->kind == OptionKind::kFlag) {
            get_bool_keyword(argc, argv, para->*option->integer, i);
            continue;
        }
        if (i + 1 >= argc) {
            std::string text = std::string("no value follows the option ") + word;
            CV_FATAL("corvane_get_parameters", text.c_str());
        }
        set_option_value(*option, word, argv[++i], para);
        if (option->given != nullptr) given.*option->given = true;
    }
}

// Values that follow from the final settings, whatever the order of the words.
void derive_values(Corvane_Para* para, const GivenOptions& given)
{
    if (strcasecmp(para->T, "NULL") != 0 && strcasecmp(para->T, "NONE") != 0)
        para->use_auto_template = 0;
    if (!given.max_dist)
        para->max_dist = static_cast<float>(static_cast<double>(para->diameter) * 0.8);
    if (!given.boxsize) {
        const int t = trunc_to_int(static_cast<double>(para->diameter) * 1.33 /
                                   static_cast<double>(para->apixM));
        para->boxsize = 2 * (t / 2);
    }
    compute_derived_values(para);
    if (corvane_pick_grid_step(para) < 1)
        CV_FATAL("corvane_get_parameters",
                 "--max_dist is too small for the pixel size and speed: a pick-grid cell would "
                 "be narrower than one pixel");
}

// Notices for settings left at their defaults; apixT follows apixM.
void put_default_notices(Corvane_Para* para, const GivenOptions& given)
{
    if (!given.diameter)
        printf("Waring: You have not set the parameter '--diameter',  the default value 400Å will "
               "be used.\n");
    if (!given.T)
        printf("Waring: You have not set the parameter '--T',  the automatically generated "
               "Gaussian template will be used. This is fine for 'spherical particles' like virus "
               "or ribosome. Do use templates for non-spherical particles.\n");
    if (!given.apixM)
        printf("Waring: You have not set the parameter '--apixM', the pixel size of micrograph is "
               "assumed to be 1.34Å by default.\n");
    if (!given.apixT) {
        printf("Waring: You have not set the parameter '--apixT', the pixel size of templates is "
               "assumed to be the same as micrographs by default.\n");
        para->apixT = para->apixM;
    }
}

}  // namespace

int corvane_get_parameters(int argc, char** argv, Corvane_Para* para)
{
    GivenOptions given;
    parse_words(argc, argv, para, given);
    check_settings(para, given);
    derive_values(para, given);
    if (para->nfiles == 0) corvane_help_exit(argv[0], "No valid files to be processed.");
    check_output_name_lengths(para);
    if (check_and_set_gid(para->gid) == -1)
        corvane_help_exit(argv[0], "Failed to find any usable GPU device!");
    put_default_notices(para, given);
    return 0;
}

void corvane_print_valid_options()
{
    corvane_put_rule('-', 130);
    printf("All valid options:\n");
    for (const char* option : CORVANE_OPTIONS) printf("--%s\t ", option);
    printf("\n");
    corvane_put_rule('-', 128);
}
