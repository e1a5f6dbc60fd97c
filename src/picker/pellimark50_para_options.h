// The picker's command-line options: one table that both the parser and the
// as-typed part of the settings listing walk, and the conversion of an
// option's value word.
#pragma once

#include "picker/pellimark50_para.h"

// Options whose presence on the command line decides derived values and
// notices.
struct GivenOptions {
    bool T = false;
    bool apixM = false;
    bool apixT = false;
    bool diameter = false;
    bool boxsize = false;
    bool max_dist = false;
};

// How an option takes its value: the next word as text, as a float or an
// int (speed also sets shrink), or a flag read by get_bool_keyword.
enum class OptionKind { kText, kFloat, kInt, kSpeed, kFlag };

// Fields of the record and of the given-options set, by member pointer.
using TextField = char* Corvane_Para::*;
using FloatField = float Corvane_Para::*;
using IntField = int Corvane_Para::*;
using GivenMark = bool GivenOptions::*;

// One option. Exactly the field of its kind is set: text for kText, real
// for kFloat, integer for kInt, kSpeed and kFlag.
struct CorvaneOption {
    const char* name;               // the word without dashes; letter case ignored
    OptionKind kind;
    TextField text;
    FloatField real;
    IntField integer;
    GivenMark given;                // remembered when given; null for the others
    const char* typed_line;         // the settings listing's as-typed line
    bool typed_from_record;         // that line shows the record's value, not the next word
};

// Every option the parser accepts, in the order words are tested against them.
extern const CorvaneOption CORVANE_OPTION_TABLE[];
extern const int CORVANE_OPTION_COUNT;

// The option the word names ("-name" or "--name", letter case ignored), or null.
const CorvaneOption* corvane_find_option(const char* word);

// The value word of a float option: true when the whole word is a number
// that stays finite in single precision; value holds it in double precision.
bool corvane_read_float_word(const char* word, double& value);

// The value word of an int option: true when the whole word is an integer
// within the int range ("2.5" is not).
bool corvane_read_int_word(const char* word, int& value);
