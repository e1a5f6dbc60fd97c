// Text helpers: copies into the 1024-byte text buffers, option-word
// matching, word splitting, small text tests and output file names.
#pragma once

#include <cstdio>

// Every file name and text line lives in a buffer of this many bytes.
constexpr int CV_TEXT_BUFFER_SIZE = 1024;

// The two-argument copy into a 1024-byte buffer; kept in the project's
// namespace so it never meets the C library's three-argument strlcpy.
namespace corvane {
// Zeroes all 1024 bytes of dest, copies at most 1023 characters of src;
// returns the number of characters copied.
int strlcpy(char* dest, const char* src);
// Zeroes all 1024 bytes of buf.
void strlempty(char* buf);
}  // namespace corvane

// 1 when word is "-name" or "--name", letter case ignored.
int keywd_cmp(const char* word, const char* name);
// 1 when word is "-h", "--h", "-help" or "--help", letter case ignored.
int is_keywd_help(const char* word);
// 1 for an optional sign followed only by digits and at most one '.'.
int is_float_number(const char* text);
// 1 for no text, "NULL", "NONE" (any case), the empty text or a text that
// begins with a line feed.
int is_str_null(const char* text);
// Offset of the first line holding text, the stream left at that line's
// start; -1 when no line holds it.
long FILE_find_str_line(FILE* fp, const char* text);

// Word splitting in the manner of strtok (one hidden state: a split must
// finish before the next starts). words receives pointers to the words; the
// result is the number of words. The copying members cut a private copy of
// the text that stays allocated while the words are in use; the inplace
// members cut the text itself; the strn members stop after n words.
int strsplit(const char* text, const char* delims, char** words);
int strnsplit(const char* text, const char* delims, char** words, int n);
int strsplit_inplace(char* text, const char* delims, char** words);
int strnsplit_inplace(char* text, const char* delims, char** words, int n);
int strsplit_byspace(const char* text, char** words);
int strnsplit_byspace(const char* text, char** words, int n);
int strsplit_inplace_byspace(char* text, char** words);
int strnsplit_inplace_byspace(char* text, char** words, int n);

// Output names: a micrograph's outputs are named from its name without a
// trailing ".mrc" or ".mrcs", followed by an ending such as "_pellimark.box".

// 4 when name ends with ".mrc", 5 when it ends with ".mrcs", else 0.
int get_micrograph_suffixn(const char* name);
// Fills the 1024-byte out with the output name of name and ending. Returns 0,
// or -1 when the name does not fit (it is then cut to 1023 characters).
int set_outname_by_suffix(char* out, const char* name, const char* ending);
// Length of suffix when name is longer than suffix and ends with it, else 0.
int get_file_suffixn(const char* name, const char* suffix);
// out = name without old_suffix (when it ends with it) + new_ending.
// Returns 0, or -1 when the result does not fit (cut to 1023 characters).
int replace_file_suffix(char* out, const char* new_ending, const char* name,
                        const char* old_suffix);
// Length of the longest output name the picker forms for this micrograph;
// it must stay below CV_TEXT_BUFFER_SIZE.
int longest_outname_length(const char* name);
