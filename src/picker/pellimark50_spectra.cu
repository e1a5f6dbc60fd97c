// Template spectra kept for a whole run: the budget and the device slots.
#include "picker/pellimark50_spectra.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/report.h"

const char* const kSpectraCacheVariable = "CORVANE_SPECTRA_CACHE_MB";

namespace {

// cudaMalloc's alignment.
constexpr size_t kSlotAlignment = 256;
// Larger values would overflow the byte count; no device holds that much.
constexpr unsigned long long kMaxBudgetMegabytes = 1ull << 40;

// A whole number of megabytes, digits only; false for anything else.
bool parse_megabytes(const char* text, unsigned long long* mb)
{
    if (text[0] == '\0' || std::strlen(text) > 15) return false;
    unsigned long long v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<unsigned long long>(*p - '0');
    }
    if (v > kMaxBudgetMegabytes) return false;
    *mb = v;
    return true;
}

}  // namespace

size_t template_spectra_budget()
{
    const char* setting = getenv(kSpectraCacheVariable);
    if (setting != nullptr) {
        unsigned long long mb = 0;
        if (!parse_megabytes(setting, &mb)) {
            char text[256];
            snprintf(text, sizeof text,
                     "%s must be a whole number of megabytes (0 turns the template spectra cache "
                     "off), not \"%.40s\"",
                     kSpectraCacheVariable, setting);
            CV_FATAL("template_spectra_budget", text);
        }
        return static_cast<size_t>(mb) << 20;
    }
    size_t free_bytes = 0, total_bytes = 0;
    CV_CHECK(cudaMemGetInfo(&free_bytes, &total_bytes));
    return std::min(total_bytes / 4, free_bytes / 2);
}

size_t spectrum_slot_bytes(size_t values)
{
    size_t bytes = values * sizeof(float2);
    return (bytes + kSlotAlignment - 1) / kSlotAlignment * kSlotAlignment;
}

Template_Spectra::Template_Spectra(size_t angles, size_t kept, size_t spectrum_values)
    : bytes_(spectrum_values * sizeof(float2)),
      slots_(std::min(angles, kept), nullptr),
      filled_(slots_.size(), 0)
{
}

float2* Template_Spectra::slot_to_fill(size_t a)
{
    if (slots_[a] == nullptr) CV_CHECK(cudaMalloc(&slots_[a], bytes_));
    return slots_[a];
}

Template_Spectra::~Template_Spectra()
{
    for (float2* slot : slots_)
        if (slot != nullptr) CV_CHECK(cudaFree(slot));
}
