// The device code a program carries and the GPUs it runs on. A build records
// its code as a list of words, one per piece of code in the program's fat
// binary: "sm_XY" is native code (SASS) for compute capability X.Y, and
// "compute_XY" is PTX for the virtual architecture X.Y, which the driver
// compiles at start-up. Either may end in "a" (architecture-specific
// features) or "f" (family-specific features). X.Y is written as in the
// toolkit's names: sm_86 is 8.6, sm_103 is 10.3, sm_120 is 12.0.
//
// Which code runs on a GPU of capability M.N, as the CUDA driver decides:
// - sm_XY and sm_XYf: a GPU of the same major version and a minor at least
//   Y (sm_86 runs on 8.6, 8.7, 8.8 and 8.9; sm_100 on 10.0 and 10.3);
// - compute_XY: every GPU of capability X.Y or newer;
// - compute_XYf: as sm_XYf, within the major version;
// - sm_XYa and compute_XYa: only a GPU of exactly X.Y.
#pragma once

#include <cstring>
#include <string>

namespace cvgpu {

// One piece of device code.
struct GpuCode {
    bool ptx;        // compute_XY (PTX) rather than sm_XY (SASS)
    int capability;  // major * 10 + minor
    char variant;    // '\0', 'a' or 'f'
};

// The most pieces a list may name; a program carries a dozen at most.
constexpr int kMostGpuCodes = 64;

// Reads the list `text` (words separated by blanks) into codes; returns the
// number of words, or -1 when a word is not sm_XY or compute_XY (optionally
// with a or f) or the list names more than kMostGpuCodes.
inline int parse_gpu_code_list(const char* text, GpuCode* codes)
{
    int count = 0;
    const char* p = text;
    for (;;) {
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == '\0') return count;
        GpuCode code{false, 0, '\0'};
        if (strncmp(p, "sm_", 3) == 0) {
            p += 3;
        } else if (strncmp(p, "compute_", 8) == 0) {
            code.ptx = true;
            p += 8;
        } else {
            return -1;
        }
        // Two or three digits, the first not 0: X.Y from 1.0 to 99.9.
        int digits = 0;
        while (p[digits] >= '0' && p[digits] <= '9') ++digits;
        if (digits < 2 || digits > 3 || p[0] == '0') return -1;
        for (int k = 0; k < digits; ++k) code.capability = code.capability * 10 + (p[k] - '0');
        p += digits;
        if (*p == 'a' || *p == 'f') code.variant = *p++;
        if (*p != '\0' && *p != ' ' && *p != '\t') return -1;
        if (count == kMostGpuCodes) return -1;
        codes[count++] = code;
    }
}

// Whether `code` runs on a GPU of compute capability `capability`
// (major * 10 + minor), by the rules above.
inline bool gpu_code_runs_on(const GpuCode& code, int capability)
{
    const bool same_family =
        capability / 10 == code.capability / 10 && capability % 10 >= code.capability % 10;
    if (code.variant == 'a') return capability == code.capability;
    if (code.variant == 'f' || !code.ptx) return same_family;
    return capability >= code.capability;
}

// Whether any code of the list `text` runs on a GPU of `capability`; false
// for a list that cannot be read.
inline bool gpu_code_list_runs_on(const char* text, int capability)
{
    GpuCode codes[kMostGpuCodes];
    const int count = parse_gpu_code_list(text, codes);
    for (int k = 0; k < count; ++k)
        if (gpu_code_runs_on(codes[k], capability)) return true;
    return false;
}

// The list as the program names it: its words separated by ", " (a list
// that cannot be read as it stands).
inline std::string gpu_code_list_text(const char* text)
{
    GpuCode codes[kMostGpuCodes];
    const int count = parse_gpu_code_list(text, codes);
    if (count < 0) return text;
    std::string out;
    for (int k = 0; k < count; ++k) {
        if (k > 0) out += ", ";
        out += codes[k].ptx ? "compute_" : "sm_";
        out += std::to_string(codes[k].capability);
        if (codes[k].variant != '\0') out += codes[k].variant;
    }
    return out;
}

}  // namespace cvgpu
