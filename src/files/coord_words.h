// Number conversions of the words of coordinate files (box, raw pick and
// STAR lines). Integers are read as the standard library reads them (up to the
// first character that does not belong to the number, 0 without a leading
// number), limited to the int range so that no oversized word wraps around.
#pragma once

#include <climits>
#include <cstdlib>

inline int coord_word_to_int(const char* word)
{
    const long long v = strtoll(word, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

inline float coord_word_to_float(const char* word)
{
    return static_cast<float>(strtod(word, nullptr));
}
