// Template spectra kept for a whole run: the budget, what kept spectra hold,
// and the device slots.
#include "picker/pellimark50_spectra.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/report.h"

const char* const kSpectraCacheVariable = "CORVANE_SPECTRA_CACHE_MB";

namespace {

// cudaMalloc's alignment, which every slot keeps for cuFFT.
constexpr size_t kSlotAlignment = 256;
// Blocks hold at least this many bytes of slots where the kept spectra fill
// them: few allocations.
constexpr size_t kMinBlockBytes = size_t(8) << 20;
// The share of a block's slots that the GPU's page rounding may add, as
// 1 / this.
constexpr size_t kRoundingShareDivisor = 20;  // 5%
// Spectra of fewer values, those of frames below 128 x 128 pixels, are
// recomputed rather than kept: filling the cache is paid back there only
// after three to five later micrographs (against one or two at 128 x 128),
// for savings of a few milliseconds each.
constexpr size_t kSmallestKeptSpectrum = 65 * 128;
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

size_t slot_values(size_t spectrum_values)
{
    const size_t step = kSlotAlignment / sizeof(float2);
    return (spectrum_values + step - 1) / step * step;
}

size_t slot_bytes(size_t spectrum_values) { return slot_values(spectrum_values) * sizeof(float2); }

// Slots in block b of `blocks` when angles take the blocks in turn: the
// first kept % blocks blocks hold one more than the others.
size_t slots_in_block(size_t b, size_t blocks, size_t kept)
{
    return kept / blocks + (b < kept % blocks ? 1 : 0);
}

// What `blocks` blocks of the kept slots hold on a GPU.
size_t blocks_held_bytes(size_t blocks, size_t kept, size_t slot)
{
    const size_t larger = kept % blocks;  // blocks of one slot more
    const size_t larger_slots = slots_in_block(0, blocks, kept);
    const size_t smaller_slots = slots_in_block(blocks - 1, blocks, kept);
    return larger * cvgpu::gpu_allocation_bytes(larger_slots * slot) +
           (blocks - larger) * cvgpu::gpu_allocation_bytes(smaller_slots * slot);
}

// Whether a block of `slots` loses at most 5% of its slots' bytes to the
// GPU's page rounding.
bool rounding_within_share(size_t slots, size_t slot)
{
    const size_t held = cvgpu::gpu_allocation_bytes(slots * slot);
    return (held - slots * slot) * kRoundingShareDivisor <= slots * slot;
}

// How many blocks the kept slots take: the most, of about kMinBlockBytes of
// slots each or more, whose blocks all lose at most 5% of their
// slots' bytes to the GPU's page rounding; where no count does (a few
// spectra only), the count that holds the least.
size_t block_count(size_t kept, size_t spectrum_values)
{
    if (kept == 0) return 0;
    const size_t slot = slot_bytes(spectrum_values);
    const size_t most = std::max<size_t>(1, std::min(kept, kept * slot / kMinBlockBytes));
    size_t least_held_count = most;
    size_t least_held = blocks_held_bytes(most, kept, slot);
    for (size_t blocks = most; blocks >= 1; --blocks) {
        if (rounding_within_share(kept / blocks, slot) &&
            rounding_within_share((kept + blocks - 1) / blocks, slot))
            return blocks;
        const size_t held = blocks_held_bytes(blocks, kept, slot);
        if (held < least_held) {
            least_held = held;
            least_held_count = blocks;
        }
    }
    return least_held_count;
}

}  // namespace

size_t device_memory_headroom(size_t total)
{
    return std::max(cvgpu::least_device_headroom(), total / 20);
}

size_t template_spectra_budget(size_t room)
{
    const char* setting = getenv(kSpectraCacheVariable);
    size_t budget = 0;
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
        budget = static_cast<size_t>(mb) << 20;
        if (budget == 0) return 0;
    }
    size_t free_bytes = 0, total_bytes = 0;
    CV_CHECK(cudaMemGetInfo(&free_bytes, &total_bytes));
    if (setting == nullptr) budget = std::min(total_bytes / 4, free_bytes / 2);
    const size_t keep_free = room + device_memory_headroom(total_bytes);
    const size_t spare = free_bytes > keep_free ? free_bytes - keep_free : 0;
    return std::min(budget, spare);
}

bool template_spectra_pay(size_t spectrum_values)
{
    return spectrum_values >= kSmallestKeptSpectrum;
}

size_t template_spectra_bytes(size_t kept, size_t spectrum_values)
{
    if (kept == 0) return 0;
    const size_t blocks = block_count(kept, spectrum_values);
    // The record itself, a flag per kept angle, and per block its pointer and
    // its once-flag.
    return blocks_held_bytes(blocks, kept, slot_bytes(spectrum_values)) +
           sizeof(Template_Spectra) + kept + blocks * (sizeof(float2*) + sizeof(std::once_flag));
}

size_t template_spectra_data_bytes(size_t kept, size_t spectrum_values)
{
    return kept * slot_bytes(spectrum_values);
}

size_t template_spectra_blocks(size_t kept, size_t spectrum_values)
{
    return block_count(kept, spectrum_values);
}

size_t template_spectra_fitting(size_t angles, size_t spectrum_values, size_t bytes)
{
    // The bytes grow with the count but for a block count that changes with
    // it; a search over the counts finds one that fits, and the counts just
    // above it are tried in turn.
    size_t lo = 0, hi = angles;  // lo fits; the answer lies in [lo, hi]
    while (lo < hi) {
        const size_t mid = lo + (hi - lo + 1) / 2;
        if (template_spectra_bytes(mid, spectrum_values) <= bytes)
            lo = mid;
        else
            hi = mid - 1;
    }
    while (lo < angles && template_spectra_bytes(lo + 1, spectrum_values) <= bytes) ++lo;
    return lo;
}

Template_Spectra::Template_Spectra(size_t kept, size_t spectrum_values, size_t keep_free)
    : slot_values_(slot_values(spectrum_values)),
      kept_(kept),
      keep_free_(keep_free),
      blocks_(block_count(kept, spectrum_values), nullptr),
      block_made_(new std::once_flag[blocks_.size()]),
      filled_(kept, 0)
{
}

float2* Template_Spectra::slot_to_fill(size_t a)
{
    if (a >= kept_ || !filling_ || given_back_) return nullptr;
    const size_t b = a % blocks_.size();
    std::call_once(block_made_[b], [&] {
        const size_t bytes =
            slots_in_block(b, blocks_.size(), kept_) * slot_values_ * sizeof(float2);
        // Free memory is read again for every block: other processes on the
        // device, and this run's own work, may have taken memory since the
        // budget was set. Blocks that workers are allocating side by side
        // count as taken until they are made.
        static std::mutex checking;
        static size_t in_flight = 0;
        const size_t held = cvgpu::gpu_allocation_bytes(bytes);
        {
            std::lock_guard<std::mutex> lock(checking);
            size_t free_bytes = 0, total_bytes = 0;
            CV_CHECK(cudaMemGetInfo(&free_bytes, &total_bytes));
            free_bytes = free_bytes > in_flight ? free_bytes - in_flight : 0;
            if (free_bytes < keep_free_ || free_bytes - keep_free_ < held) return;
            in_flight += held;
        }
        float2* block = nullptr;
        const cudaError_t status = cudaMalloc(&block, bytes);
        {
            std::lock_guard<std::mutex> lock(checking);
            in_flight -= held;
        }
        if (status == cudaErrorMemoryAllocation) {
            // No device memory for it: its angles are computed afresh, as
            // without the cache.
            cvgpu::forget_failure(status);
            return;
        }
        cvgpu::check_status(status, "cudaMalloc", "slot_to_fill", __FILE__, __LINE__);
        blocks_[b] = block;
    });
    if (blocks_[b] == nullptr) return nullptr;
    return blocks_[b] + (a / blocks_.size()) * slot_values_;
}

size_t Template_Spectra::give_back()
{
    given_back_ = true;
    size_t bytes = 0;
    for (size_t b = 0; b < blocks_.size(); ++b) {
        if (blocks_[b] == nullptr) continue;
        CV_CHECK(cudaFree(blocks_[b]));
        blocks_[b] = nullptr;
        bytes += cvgpu::device_allocation_bytes(slots_in_block(b, blocks_.size(), kept_) *
                                                slot_values_ * sizeof(float2));
    }
    std::fill(filled_.begin(), filled_.end(), 0);
    return bytes;
}

Template_Spectra::~Template_Spectra() { give_back(); }
