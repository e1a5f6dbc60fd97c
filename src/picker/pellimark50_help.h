// Banner, help texts, tips and contact notice of the picker.
#pragma once

extern const char* const corvane_version;
extern const char* const corvane_updated_date;

// Number of rows of CORVANE_ALL_TIPS; the last row is empty.
constexpr int CORVANE_TIP_COUNT = 7;
extern const char* const CORVANE_ALL_TIPS[CORVANE_TIP_COUNT];

// A line of count characters c: the rules around the help, tips and listings.
void corvane_put_rule(char c, int count);

void corvane_put_info(const char* program);
void corvane_help(const char* program);
void corvane_help_full(const char* program);
// The help text, then the fatal line with text; ends the process with status 1.
[[noreturn]] void corvane_help_exit(const char* program, const char* text);
void corvane_put_all_tips();
void corvane_put_one_random_tip();
void corvane_put_ad();
int corvane_virus_help(const char* program);
void corvane_virus_help_full(const char* program);
