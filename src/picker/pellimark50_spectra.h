// Template spectra kept for a whole run. Every micrograph of a run is
// searched with the same templates, at the same angles and in frames of the
// same size, so the spectrum of each rotated template pasted into its frame
// is the same for every micrograph: the first micrograph computes it, the
// others read it back. Spectra are kept per template and angle as far as a
// memory budget allows; what does not fit, or finds no device memory, is
// computed afresh each time, as without the cache, so the maps are the same
// bit for bit either way.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/gpu.h"

// The environment variable that sets the budget in megabytes (a tuning knob:
// 0 turns the cache off).
extern const char* const kSpectraCacheVariable;

// Device memory the cache never takes, beside what a micrograph's work
// needs, on a device of `total` bytes: the larger of 256 MB (less where the
// host layer pretends less) and 5% of the device. cuFFT and the program load
// code onto the device after the cache is sized, and other processes may
// take memory on the same device.
size_t device_memory_headroom(size_t total);

// The budget in bytes: the variable's value when it is set, else a quarter of
// the device's memory (the machine's memory in the host build), at most half
// of what is free; either way at most what is free beyond `room`, the device
// memory that the run is still to take beside the cache, and the headroom.
// A value that is not a whole number of megabytes ends the run.
size_t template_spectra_budget(size_t room);

// Whether keeping spectra of `spectrum_values` float2 can pay: below a frame
// of 128 x 128 pixels recomputing a spectrum for every micrograph costs less
// than keeping it (filling the kept memory, then reading it back) unless a
// run has many micrographs.
bool template_spectra_pay(size_t spectrum_values);

// What the kept spectra of one template hold: the device blocks their slots
// are allocated in, each at the size a GPU allocation of it holds (in both
// builds, so that a budget means the same), and the host bookkeeping.
size_t template_spectra_bytes(size_t kept, size_t spectrum_values);
// The spectra's own bytes in the same blocks, without rounding or
// bookkeeping: what the blocks would hold if allocations took no pages.
size_t template_spectra_data_bytes(size_t kept, size_t spectrum_values);
// How many device blocks the kept spectra of one template take.
size_t template_spectra_blocks(size_t kept, size_t spectrum_values);
// The most spectra of one template (at most `angles`) that `bytes` hold.
size_t template_spectra_fitting(size_t angles, size_t spectrum_values, size_t bytes);

// One template's spectra: the first `kept` angles have a slot in device
// memory, the others none. Slots are allocated in blocks of several, each by
// the worker that first fills one of its slots; angles take the blocks in
// turn (angle a lies in block a mod blocks), so workers filling neighbouring
// angles allocate and first touch different blocks side by side. Blocks hold
// as many slots as keep the GPU's page rounding within 5% of the slots'
// bytes where the count of kept spectra allows. A block is allocated only
// while the device's free memory, read again for it, less the blocks that
// other workers are allocating at the time, leaves `keep_free` bytes beside
// it (the headroom: the run holds its own memory already); a block the
// device has no memory for is not kept either.
class Template_Spectra {
public:
    Template_Spectra(size_t kept, size_t spectrum_values, size_t keep_free);
    ~Template_Spectra();
    Template_Spectra(const Template_Spectra&) = delete;
    Template_Spectra& operator=(const Template_Spectra&) = delete;

    size_t kept_count() const { return kept_; }
    bool filled(size_t a) const { return a < kept_ && filled_[a] != 0; }
    // The filled slot of angle a.
    const float2* spectrum(size_t a) const
    {
        return blocks_[a % blocks_.size()] + (a / blocks_.size()) * slot_values_;
    }
    // The slot of angle a to be filled, or null when angle a is not kept:
    // beyond the kept angles, while filling is off, or in a block the device
    // had no memory for. Distinct angles may be asked for and marked from
    // different workers at once.
    float2* slot_to_fill(size_t a);
    void mark_filled(size_t a) { filled_[a] = 1; }
    // Off: no slot is filled any more (nothing would read it back).
    void set_filling(bool on) { filling_ = on; }
    // Frees every block; from then on no angle is kept. Returns the device
    // memory the blocks held. Nothing may use the spectra meanwhile.
    size_t give_back();

private:
    size_t slot_values_;  // float2 per slot, whole alignment steps
    size_t kept_;
    size_t keep_free_;
    bool filling_ = true;
    bool given_back_ = false;
    std::vector<float2*> blocks_;               // null: not allocated, or no memory
    std::unique_ptr<std::once_flag[]> block_made_;
    std::vector<unsigned char> filled_;
};
