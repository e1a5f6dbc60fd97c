// Text helpers: buffer copies, option words, splitting, output names.
#include "files/str_utils.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files/file_io.h"
#include "platform/gpu.h"
#include "platform/report.h"

namespace {

const char* const kWhitespace = " \t\n\r\v\f";

// Endings of every file the picker writes beside a micrograph.
const char* const kMicrographOutputEndings[] = {
    "_nonunique.box", "_pellimark.box", "_pellimark.star", "_rejected.box",
    "_mask.mrc",      "_bgfree.mrc",    "_ccmax.mrc",      "_lave.mrc",
    "_lsigma.mrc",    "_particles.mrcs",
};

// Clears the 1024-byte out and writes the first stem_len characters of name
// followed by ending; -1 when that does not fit (cut to 1023 characters).
int compose_name(char* out, const char* name, size_t stem_len, const char* ending)
{
    memset(out, 0, CV_TEXT_BUFFER_SIZE);
    const size_t room = CV_TEXT_BUFFER_SIZE - 1;
    const size_t ending_len = strlen(ending);
    const bool fits = stem_len + ending_len <= room;
    const size_t stem_copy = stem_len < room ? stem_len : room;
    memcpy(out, name, stem_copy);
    const size_t ending_copy = stem_copy + ending_len <= room ? ending_len : room - stem_copy;
    memcpy(out + stem_copy, ending, ending_copy);
    return fits ? 0 : -1;
}

bool ends_with(const char* name, size_t len, const char* suffix)
{
    const size_t n = strlen(suffix);
    return len >= n && memcmp(name + len - n, suffix, n) == 0;
}

// The shared core of the splitting family: cut text at delims into at most
// limit words (limit < 0: no limit).
int split_words(char* text, const char* delims, char** words, int limit)
{
    int count = 0;
    if (limit == 0) return 0;
    for (char* w = strtok(text, delims); w != nullptr; w = strtok(nullptr, delims)) {
        words[count++] = w;
        if (limit > 0 && count >= limit) break;
    }
    return count;
}

bool missing(const char* s) { return s == nullptr || s[0] == '\0'; }

// The private copy the copying splitters cut (it stays allocated while its
// words are in use).
char* copy_to_split(const char* text, const char* func)
{
    const size_t n = strlen(text) + 1;
    char* copy = CV_HOST_ARRAY(char, n, "a copy of the text to split", func);
    memcpy(copy, text, n);
    return copy;
}

}  // namespace

namespace corvane {

int strlcpy(char* dest, const char* src)
{
    memset(dest, 0, CV_TEXT_BUFFER_SIZE);
    size_t n = strlen(src);
    if (n > CV_TEXT_BUFFER_SIZE - 1) n = CV_TEXT_BUFFER_SIZE - 1;
    memcpy(dest, src, n);
    return static_cast<int>(n);
}

void strlempty(char* buf) { memset(buf, 0, CV_TEXT_BUFFER_SIZE); }

}  // namespace corvane

int keywd_cmp(const char* word, const char* name)
{
    char* one_dash = CV_HOST_ARRAY(char, CV_TEXT_BUFFER_SIZE, "an option word", "keywd_cmp");
    char* two_dashes = CV_HOST_ARRAY(char, CV_TEXT_BUFFER_SIZE, "an option word", "keywd_cmp");
    memset(one_dash, 0, CV_TEXT_BUFFER_SIZE);
    memset(two_dashes, 0, CV_TEXT_BUFFER_SIZE);
    snprintf(one_dash, CV_TEXT_BUFFER_SIZE, "-%s", name);
    snprintf(two_dashes, CV_TEXT_BUFFER_SIZE, "--%s", name);
    const int match = strcasecmp(word, one_dash) == 0 || strcasecmp(word, two_dashes) == 0;
    free(one_dash);
    free(two_dashes);
    return match;
}

int is_keywd_help(const char* word)
{
    return strcasecmp(word, "-h") == 0 || strcasecmp(word, "--h") == 0 ||
           strcasecmp(word, "-help") == 0 || strcasecmp(word, "--help") == 0;
}

int is_float_number(const char* text)
{
    if (text == nullptr) return 0;
    const char* p = text;
    if (*p == '-' || *p == '+') ++p;
    int dots = 0;
    for (; *p; ++p) {
        if (*p == '.') {
            if (++dots > 1) return 0;
        } else if (*p < '0' || *p > '9') {
            return 0;
        }
    }
    return 1;
}

int is_str_null(const char* text)
{
    if (text == nullptr) return 1;
    if (text[0] == '\0' || text[0] == '\n') return 1;
    return strcasecmp(text, "NULL") == 0 || strcasecmp(text, "NONE") == 0;
}

long FILE_find_str_line(FILE* fp, const char* text)
{
    if (ftell(fp) != 0) rewind(fp);
    char line[CV_TEXT_BUFFER_SIZE];
    for (;;) {
        const long pos = ftell(fp);
        if (fgets(line, CV_TEXT_BUFFER_SIZE, fp) == nullptr) break;
        if (strstr(line, text) != nullptr) {
            fseek(fp, pos, SEEK_SET);
            return pos;
        }
    }
    return -1;
}

int strsplit(const char* text, const char* delims, char** words)
{
    if (missing(text) || missing(delims)) return 0;
    if (words == nullptr) {
        printf("Error in function strsplit()!Memory for 'dest' not allocated.\n");
        return 0;
    }
    return split_words(copy_to_split(text, "strsplit"), delims, words, -1);
}

int strnsplit(const char* text, const char* delims, char** words, int n)
{
    if (missing(text) || missing(delims)) return 0;
    if (words == nullptr) {
        printf("Error in function strnsplit()!Memory for 'dest' not allocated.\n");
        return 0;
    }
    return split_words(copy_to_split(text, "strnsplit"), delims, words, n);
}

int strsplit_inplace(char* text, const char* delims, char** words)
{
    if (missing(text) || missing(delims)) return 0;
    if (words == nullptr) {
        printf("Error in function strnsplit()!Memory for 'dest' not allocated.\n");
        return 0;
    }
    return split_words(text, delims, words, -1);
}

int strnsplit_inplace(char* text, const char* delims, char** words, int n)
{
    if (missing(text) || missing(delims)) return 0;
    if (words == nullptr) {
        printf("Error in function strnsplit()!Memory for 'dest' not allocated.\n");
        return 0;
    }
    return split_words(text, delims, words, n);
}

int strsplit_byspace(const char* text, char** words)
{
    if (missing(text)) return 0;
    if (words == nullptr) {
        printf("Error in function strsplit_byspace()!Memory for 'dest' not allocated.\n");
        return 0;
    }
    return split_words(copy_to_split(text, "strsplit_byspace"), kWhitespace, words, -1);
}

int strnsplit_byspace(const char* text, char** words, int n)
{
    if (missing(text)) return 0;
    if (words == nullptr) {
        printf("Error in function strnsplit()!Memory for 'dest' not allocated.\n");
        cvreport::exit_failure();
    }
    return split_words(copy_to_split(text, "strnsplit_byspace"), kWhitespace, words, n);
}

int strsplit_inplace_byspace(char* text, char** words)
{
    if (missing(text)) return 0;
    return split_words(text, kWhitespace, words, -1);
}

int strnsplit_inplace_byspace(char* text, char** words, int n)
{
    if (missing(text)) return 0;
    return split_words(text, kWhitespace, words, n);
}

int get_micrograph_suffixn(const char* name)
{
    const size_t len = strlen(name);
    if (len < 4) return 0;
    if (ends_with(name, len, ".mrc")) return 4;
    if (len >= 5 && ends_with(name, len, ".mrcs")) return 5;
    return 0;
}

int set_outname_by_suffix(char* out, const char* name, const char* ending)
{
    const size_t stem_len = strlen(name) - get_micrograph_suffixn(name);
    return compose_name(out, name, stem_len, ending);
}

int get_file_suffixn(const char* name, const char* suffix)
{
    const size_t len = strlen(name);
    const size_t n = strlen(suffix);
    if (len > n && ends_with(name, len, suffix)) return static_cast<int>(n);
    return 0;
}

int replace_file_suffix(char* out, const char* new_ending, const char* name,
                        const char* old_suffix)
{
    const size_t stem_len = strlen(name) - get_file_suffixn(name, old_suffix);
    return compose_name(out, name, stem_len, new_ending);
}

int longest_outname_length(const char* name)
{
    size_t longest = 0;
    for (const char* ending : kMicrographOutputEndings) {
        const size_t n = strlen(ending);
        if (n > longest) longest = n;
    }
    const size_t total = strlen(name) - get_micrograph_suffixn(name) + longest;
    return total > 0x7fffffff ? 0x7fffffff : static_cast<int>(total);
}
