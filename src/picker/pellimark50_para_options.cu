// The picker's command-line option table and the conversion of value words.
#include "picker/pellimark50_para_options.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "files/str_utils.h"
#include "platform/gpu.h"

namespace {

constexpr CorvaneOption text_option(const char* name, TextField field,
                                    GivenMark given, const char* typed_line)
{
    return {name, OptionKind::kText, field, nullptr, nullptr, given, typed_line, false};
}

constexpr CorvaneOption float_option(const char* name, FloatField field,
                                     GivenMark given, const char* typed_line,
                                     bool typed_from_record = false)
{
    return {name,  OptionKind::kFloat, nullptr, field, nullptr, given, typed_line,
            typed_from_record};
}

constexpr CorvaneOption int_option(const char* name, OptionKind kind, IntField field,
                                   GivenMark given, const char* typed_line)
{
    return {name, kind, nullptr, nullptr, field, given, typed_line, false};
}

// Flags show the record's value in the listing.
constexpr CorvaneOption flag_option(const char* name, IntField field,
                                    const char* typed_line)
{
    return {name, OptionKind::kFlag, nullptr, nullptr, field, nullptr, typed_line, true};
}

}  // namespace

// The as-typed lines keep the listing's own spellings and widths: kV for the
// option word kv, local_ctf for do_local_ctf, and lp and hp from the record.
const CorvaneOption CORVANE_OPTION_TABLE[] = {
    text_option("T", &Corvane_Para::T, &GivenOptions::T, "       --T                  %s\n"),
    float_option("apixM", &Corvane_Para::apixM, &GivenOptions::apixM,
                 "       --apixM              %.3f\n"),
    float_option("apixT", &Corvane_Para::apixT, &GivenOptions::apixT,
                 "       --apixT              %.3f\n"),
    float_option("diameter", &Corvane_Para::diameter, &GivenOptions::diameter,
                 "       --diameter           %.2f\n"),
    float_option("ang_step", &Corvane_Para::ang_step, nullptr, "       --ang_step           %.2f\n"),
    int_option("speed", OptionKind::kSpeed, &Corvane_Para::speed, nullptr,
               "       --speed              %d\n"),
    int_option("boxsize", OptionKind::kInt, &Corvane_Para::boxsize, &GivenOptions::boxsize,
               "       --boxsize            %d\n"),
    float_option("max_dist", &Corvane_Para::max_dist, &GivenOptions::max_dist,
                 "       --max_dist           %.2f\n"),
    flag_option("update_T", &Corvane_Para::update_T, "       --update_T           %d\n"),
    float_option("cc_cutoff", &Corvane_Para::cc_cutoff, nullptr,
                 "       --cc_cutoff          %.3f\n"),
    float_option("lsigma_cutoff", &Corvane_Para::lsigma_cutoff, nullptr,
                 "       --lsigma_cutoff      %.3f\n"),
    float_option("lave_max", &Corvane_Para::lave_max, nullptr, "       --lave_max           %.3f\n"),
    float_option("lave_min", &Corvane_Para::lave_min, nullptr, "       --lave_min           %.3f\n"),
    float_option("lsigma_D", &Corvane_Para::lsigma_D, nullptr, "       --lsigma_D           %.3f\n"),
    float_option("lave_D", &Corvane_Para::lave_D, nullptr, "       --lave_D             %.3f\n"),
    float_option("lp", &Corvane_Para::lp, nullptr, "       --lp                 %.3f\n", true),
    float_option("hp", &Corvane_Para::hp, nullptr, "       --hp                 %.3f\n", true),
    flag_option("dont_invertT", &Corvane_Para::dont_invertT, "       --dont_invertT       %d\n"),
    flag_option("do_ctf", &Corvane_Para::do_ctf, "       --do_ctf             %d\n"),
    flag_option("do_local_ctf", &Corvane_Para::do_local_ctf, "       --local_ctf          %d\n"),
    float_option("kv", &Corvane_Para::kV, nullptr, "       --kV                 %.2f\n"),
    float_option("cs", &Corvane_Para::cs, nullptr, "       --cs                 %.2f\n"),
    float_option("ac", &Corvane_Para::ac, nullptr, "       --ac                 %.2f\n"),
    flag_option("write_ccmax_mic", &Corvane_Para::write_ccmax_mic,
                "       --write_ccmax_mic       %d\n"),
    flag_option("write_pf_mic", &Corvane_Para::write_pf_mic, "       --write_pf_mic      %d\n"),
    flag_option("write_lave_mic", &Corvane_Para::write_lave_mic, "       --write_lave_mic    %d\n"),
    flag_option("write_bgfree_mic", &Corvane_Para::write_bgfree_mic,
                "       --write_bgfree_mic  %d\n"),
    flag_option("write_lsigma_mic", &Corvane_Para::write_lsigma_mic,
                "       --write_lsigma_mic  %d\n"),
    flag_option("write_mic_mask", &Corvane_Para::write_mic_mask, "       --write_mic_mask    %d\n"),
    flag_option("write_star", &Corvane_Para::write_star, "       --write_star        %d\n"),
    flag_option("do_unfinished", &Corvane_Para::do_unfinished, "       --do_unfinished      %d\n"),
    flag_option("extract_raw", &Corvane_Para::extract_raw, "       --extract_raw       %d\n"),
    flag_option("extract_pf", &Corvane_Para::extract_pf, "       --extract_pf        %d\n"),
    int_option("gid", OptionKind::kInt, &Corvane_Para::gid, nullptr, "       --gid               %d\n"),
};

const int CORVANE_OPTION_COUNT =
    static_cast<int>(sizeof(CORVANE_OPTION_TABLE) / sizeof(CORVANE_OPTION_TABLE[0]));

const CorvaneOption* corvane_find_option(const char* word)
{
    for (const CorvaneOption& option : CORVANE_OPTION_TABLE)
        if (keywd_cmp(word, option.name)) return &option;
    return nullptr;
}

// A number word is read whole: no blank before it, nothing after it.
bool corvane_read_float_word(const char* word, double& value)
{
    // Halfway between the largest float and 2^128: a double at or beyond it
    // rounds to an infinite float.
    const double kFloatRoundsToInfinity = 0x1.ffffffp127;
    if (word[0] == '\0' || isspace(static_cast<unsigned char>(word[0]))) return false;
    char* end = nullptr;
    value = strtod(word, &end);
    return *end == '\0' && std::fabs(value) < kFloatRoundsToInfinity;
}

bool corvane_read_int_word(const char* word, int& value)
{
    if (word[0] == '\0' || isspace(static_cast<unsigned char>(word[0]))) return false;
    char* end = nullptr;
    errno = 0;
    const long whole = strtol(word, &end, 10);
    if (*end != '\0' || errno == ERANGE || whole < INT_MIN || whole > INT_MAX) return false;
    value = static_cast<int>(whole);
    return true;
}
