// Template spectra kept for a whole run. Every micrograph of a run is
// searched with the same templates, at the same angles and in frames of the
// same size, so the spectrum of each rotated template pasted into its frame
// is the same for every micrograph: the first micrograph computes it, the
// others read it back. Spectra are kept per template and angle as far as a
// memory budget allows; what does not fit is computed afresh each time, as
// without the cache, so the maps are the same bit for bit either way.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/gpu.h"

// The environment variable that sets the budget in megabytes (a tuning knob:
// 0 turns the cache off).
extern const char* const kSpectraCacheVariable;

// The budget in bytes: the variable's value when it is set, else a quarter of
// the device's memory (the machine's memory in the host build), at most half
// of what is free. A value that is not a whole number of megabytes ends the
// run.
size_t template_spectra_budget();

// Bytes one kept spectrum of `values` float2 takes, as the budget counts
// them: rounded up to the alignment of a device allocation.
size_t spectrum_slot_bytes(size_t values);

// One template's spectra: one slot per angle, the first `kept` of them kept
// in device memory, the others not kept. A kept slot is allocated by the
// worker that first fills it (so the memory's first touch is spread over the
// workers too), and is filled when the search has written its spectrum.
class Template_Spectra {
public:
    Template_Spectra(size_t angles, size_t kept, size_t spectrum_values);
    ~Template_Spectra();
    Template_Spectra(const Template_Spectra&) = delete;
    Template_Spectra& operator=(const Template_Spectra&) = delete;

    bool kept(size_t a) const { return a < slots_.size(); }
    size_t kept_count() const { return slots_.size(); }
    bool filled(size_t a) const { return kept(a) && filled_[a] != 0; }
    // The filled slot of angle a.
    const float2* spectrum(size_t a) const { return slots_[a]; }
    // The slot of kept angle a to be filled, allocated on first use. Distinct
    // angles may be allocated and marked from different workers at once.
    float2* slot_to_fill(size_t a);
    void mark_filled(size_t a) { filled_[a] = 1; }

private:
    size_t bytes_;
    std::vector<float2*> slots_;
    std::vector<unsigned char> filled_;
};
