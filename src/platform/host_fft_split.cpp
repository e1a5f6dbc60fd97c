// Host layer cuFFT, large transforms: a 2D transform split into 1D
// transforms of its rows and of its columns, each pass spread over the
// worker pool in chunks that every worker transforms with one-thread FFTW
// plans. The split is the same whether the chunks run in parallel or one
// after another (inside parallel work), so a transform's result never
// depends on the number of threads that computed it; and the chunk plans'
// algorithms are fixed per shape (see fixed_plan), so it never depends on
// the run either.
#include "platform/host_fft_split.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace hostlayer {
namespace {

// One-thread plans of a chunk of `count` 1D transforms.
struct ChunkPlans {
    fftwf_plan full;       // `chunk` transforms
    fftwf_plan remainder;  // the last, shorter chunk (null when none)
    int chunk;
    int count;
};

// What the row plans of a real-to-complex transform write for a chunk of
// rows that are all zero: FFTW's own output for zero input, signed zeros
// included, recorded once per plan. Frames that are mostly zero (a template
// pasted into a micrograph-sized frame) then skip the transforms of their
// zero chunks and still get the bits the plans would have written.
struct ZeroRowOutput {
    std::vector<float2> full;       // chunk rows
    std::vector<float2> remainder;  // the shorter last chunk's rows
};

struct SplitPlans {
    ChunkPlans rows;  // along each row (real <-> half-spectrum row)
    ChunkPlans cols;  // along each column of the half spectrum, in place
    ZeroRowOutput zero_rows;  // real-to-complex plans only
};

struct SplitKey {
    int rows, cols, type;
    bool aligned;
    bool operator<(const SplitKey& o) const
    {
        return std::tie(rows, cols, type, aligned) < std::tie(o.rows, o.cols, o.type, o.aligned);
    }
};

std::mutex split_mutex;
std::map<SplitKey, SplitPlans>& split_plans()
{
    static auto* plans = new std::map<SplitKey, SplitPlans>();
    return *plans;
}

// Chunks are a multiple of 4 transforms, so every chunk of an aligned array
// starts 16-byte aligned like the first and one plan serves them all.
int chunk_size(int count)
{
    int target = (count + 31) / 32;
    return std::max(4, (target + 3) / 4 * 4);
}

fftwf_plan plan_rows(const SplitKey& k, int howmany, unsigned flags)
{
    const int n = k.cols, half = k.cols / 2 + 1;
    float* real = fftwf_alloc_real(static_cast<size_t>(n) * howmany + 1);
    fftwf_complex* cx = fftwf_alloc_complex(static_cast<size_t>(half) * howmany + 1);
    float* r = k.aligned ? real : real + 1;
    fftwf_plan p;
    if (k.type == CUFFT_R2C)
        p = fftwf_plan_many_dft_r2c(1, &n, howmany, r, nullptr, 1, n, cx, nullptr, 1, half, flags);
    else
        p = fftwf_plan_many_dft_c2r(1, &n, howmany, cx, nullptr, 1, half, r, nullptr, 1, n, flags);
    fftwf_free(real);
    fftwf_free(cx);
    return p;
}

fftwf_plan plan_cols(const SplitKey& k, int howmany, unsigned flags)
{
    const int n = k.rows, half = k.cols / 2 + 1;
    fftwf_complex* cx = fftwf_alloc_complex(static_cast<size_t>(half) * k.rows + 1);
    int sign = k.type == CUFFT_R2C ? FFTW_FORWARD : FFTW_BACKWARD;
    fftwf_plan p = fftwf_plan_many_dft(1, &n, howmany, cx, nullptr, half, 1, cx, nullptr, half, 1,
                                       sign, flags);
    fftwf_free(cx);
    return p;
}

// How chunk plans are chosen. Normally: the algorithm FFTW_PATIENT chose for
// the problem where the built-in wisdom records it, else FFTW_ESTIMATE's.
// Both choices are fixed for a problem, so every run of a shape makes the
// same plans and computes the same bits; what the planner would measure on a
// busy machine never enters. While wisdom is recorded (a development tool),
// plans are made with FFTW_PATIENT itself.
bool recording_wisdom = false;

fftwf_plan fixed_plan(const SplitKey& k, int howmany,
                      fftwf_plan (*plan)(const SplitKey&, int, unsigned))
{
    const unsigned alignment = k.aligned ? 0u : FFTW_UNALIGNED;
    if (recording_wisdom) return plan(k, howmany, FFTW_PATIENT | alignment);
    fftwf_plan p = plan(k, howmany, FFTW_PATIENT | FFTW_WISDOM_ONLY | alignment);
    return p != nullptr ? p : plan(k, howmany, FFTW_ESTIMATE | alignment);
}

// FFTW's own wisdom starts as the built-in one, once, before the first plan.
void import_built_in_wisdom()
{
    static bool imported = false;
    if (imported || recording_wisdom) return;
    imported = true;
    // Wisdom of another FFTW version is refused, and a recorded plan that
    // needs instructions this CPU lacks is not made: such plans fall back to
    // ESTIMATE ones.
    fftwf_import_wisdom_from_string(kBuiltInFftWisdom);
}

ChunkPlans make_chunks(const SplitKey& k, int count, fftwf_plan (*plan)(const SplitKey&, int, unsigned))
{
    ChunkPlans c{};
    c.count = count;
    c.chunk = std::min(count, chunk_size(count));
    c.full = fixed_plan(k, c.chunk, plan);
    int rest = count % c.chunk;
    c.remainder = rest != 0 ? fixed_plan(k, rest, plan) : nullptr;
    if (c.full == nullptr || (rest != 0 && c.remainder == nullptr)) {
        fprintf(stderr, "host layer: cuFFT: FFTW could not plan a %d x %d split transform\n",
                k.rows, k.cols);
        abort();
    }
    return c;
}

// The output of row plan p of `rows` rows for zero input, on arrays laid out
// (and aligned or not) as the plan's own.
std::vector<float2> zero_row_output(const SplitKey& k, fftwf_plan p, int rows)
{
    const size_t n = static_cast<size_t>(k.cols), half = static_cast<size_t>(k.cols / 2 + 1);
    const size_t rows_n = static_cast<size_t>(rows);
    float* real = fftwf_alloc_real(n * rows_n + 1);
    fftwf_complex* cx = fftwf_alloc_complex(half * rows_n + 1);
    float* r = k.aligned ? real : real + 1;
    fftwf_complex* c = k.aligned ? cx : reinterpret_cast<fftwf_complex*>(reinterpret_cast<float*>(cx) + 2);
    memset(r, 0, sizeof(float) * n * rows_n);
    fftwf_execute_dft_r2c(p, r, c);
    std::vector<float2> out(half * rows_n);
    memcpy(out.data(), c, sizeof(float2) * out.size());
    fftwf_free(real);
    fftwf_free(cx);
    return out;
}

std::atomic<bool> zero_chunk_shortcut{true};

// True when the `values` floats at p are all +0 (bit pattern zero).
bool all_zero_bits(const float* p, size_t values)
{
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    const size_t bytes = values * sizeof(float);
    uint64_t any = 0;
    size_t i = 0;
    for (; i + 32 <= bytes; i += 32) {
        uint64_t w[4];
        memcpy(w, b + i, sizeof w);
        any |= w[0] | w[1] | w[2] | w[3];
        if (any != 0) return false;
    }
    for (; i < bytes; ++i) any |= b[i];
    return any == 0;
}

const SplitPlans& get_split_plans(const SplitKey& k)
{
    std::lock_guard<std::mutex> lock(split_mutex);
    auto it = split_plans().find(k);
    if (it != split_plans().end()) return it->second;
    // Planning uses FFTW's planner, which the whole-transform plans share.
    std::lock_guard<std::mutex> planner(fft_planner_mutex());
    import_built_in_wisdom();
    SplitPlans s;
    s.rows = make_chunks(k, k.rows, plan_rows);
    s.cols = make_chunks(k, k.cols / 2 + 1, plan_cols);
    if (k.type == CUFFT_R2C) {
        s.zero_rows.full = zero_row_output(k, s.rows.full, s.rows.chunk);
        if (s.rows.remainder != nullptr)
            s.zero_rows.remainder =
                zero_row_output(k, s.rows.remainder, s.rows.count % s.rows.chunk);
    }
    return split_plans().emplace(k, s).first->second;
}

// Runs chunk j of `c` through `run(plan, first index)`, all chunks on the pool.
template <class Run>
void for_each_chunk(const ChunkPlans& c, Run run)
{
    size_t chunks = static_cast<size_t>((c.count + c.chunk - 1) / c.chunk);
    parallel_for(chunks, [&](size_t j) {
        int first = static_cast<int>(j) * c.chunk;
        fftwf_plan p = (first + c.chunk <= c.count) ? c.full : c.remainder;
        run(p, first);
    });
}

}  // namespace

bool split_transform_applies(int rows, int cols)
{
    return static_cast<long long>(rows) * cols >= kSplitTransformPixels && rows >= 8 && cols >= 8;
}

void split_r2c(int rows, int cols, float* in, float2* out)
{
    const int half = cols / 2 + 1;
    SplitKey k{rows, cols, CUFFT_R2C,
               fftwf_alignment_of(in) == 0 && fftwf_alignment_of(reinterpret_cast<float*>(out)) == 0};
    const SplitPlans& s = get_split_plans(k);
    auto* spec = reinterpret_cast<fftwf_complex*>(out);
    for_each_chunk(s.rows, [&](fftwf_plan p, int y) {
        const int chunk_rows = std::min(s.rows.chunk, rows - y);
        float* rows_in = in + static_cast<size_t>(y) * cols;
        fftwf_complex* rows_out = spec + static_cast<size_t>(y) * half;
        if (zero_chunk_shortcut.load(std::memory_order_relaxed) &&
            all_zero_bits(rows_in, static_cast<size_t>(chunk_rows) * cols)) {
            const std::vector<float2>& zero =
                p == s.rows.full ? s.zero_rows.full : s.zero_rows.remainder;
            memcpy(rows_out, zero.data(), sizeof(float2) * zero.size());
            return;
        }
        fftwf_execute_dft_r2c(p, rows_in, rows_out);
    });
    for_each_chunk(s.cols, [&](fftwf_plan p, int x) {
        fftwf_execute_dft(p, spec + x, spec + x);
    });
}

void split_c2r(int rows, int cols, float2* in, float* out)
{
    const int half = cols / 2 + 1;
    SplitKey k{rows, cols, CUFFT_C2R,
               fftwf_alignment_of(out) == 0 && fftwf_alignment_of(reinterpret_cast<float*>(in)) == 0};
    const SplitPlans& s = get_split_plans(k);
    auto* spec = reinterpret_cast<fftwf_complex*>(in);
    // The columns are transformed in place: the input is destroyed, as
    // cuFFT's complex-to-real transform may do. Each chunk of rows is then
    // overwritten with NaN as soon as it has been consumed, while it is
    // still in the cache, so that a caller reading the input again fails
    // here as it could on a GPU, without another pass over the spectrum.
    for_each_chunk(s.cols, [&](fftwf_plan p, int x) {
        fftwf_execute_dft(p, spec + x, spec + x);
    });
    for_each_chunk(s.rows, [&](fftwf_plan p, int y) {
        fftwf_complex* rows_in = spec + static_cast<size_t>(y) * half;
        fftwf_execute_dft_c2r(p, rows_in, out + static_cast<size_t>(y) * cols);
        const size_t chunk_rows = static_cast<size_t>(std::min(s.rows.chunk, rows - y));
        memset(rows_in, 0xFF, chunk_rows * half * sizeof(fftwf_complex));
    });
}

std::string record_split_wisdom(const std::vector<std::pair<int, int>>& shapes)
{
    {
        std::lock_guard<std::mutex> lock(split_mutex);
        std::lock_guard<std::mutex> planner(fft_planner_mutex());
        fftwf_forget_wisdom();
        recording_wisdom = true;
    }
    for (const auto& [rows, cols] : shapes)
        for (int type : {CUFFT_R2C, CUFFT_C2R}) get_split_plans(SplitKey{rows, cols, type, true});
    std::lock_guard<std::mutex> planner(fft_planner_mutex());
    recording_wisdom = false;
    char* text = fftwf_export_wisdom_to_string();
    std::string wisdom = text != nullptr ? text : "";
    fftwf_free(text);
    return wisdom;
}

void set_zero_chunk_shortcut(bool on) { zero_chunk_shortcut.store(on); }

void release_split_plans()
{
    std::lock_guard<std::mutex> lock(split_mutex);
    for (auto& entry : split_plans()) {
        for (ChunkPlans* c : {&entry.second.rows, &entry.second.cols}) {
            fftwf_destroy_plan(c->full);
            if (c->remainder) fftwf_destroy_plan(c->remainder);
        }
    }
    split_plans().clear();
}

}  // namespace hostlayer
