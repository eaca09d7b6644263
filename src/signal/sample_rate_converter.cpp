#include "signal/sample_rate_converter.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "model/console.h"
#include "model/process_values.h"
#include "model/exceptions.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "signal/data_segment.h"
#include "signal/multichannel_routines.h"

const double SampleRateConverter::phase_table[phase_count][tap_count] = {
    {0, 0, 0, 1.0, 0, 0, 0, 0},
    {-0.011587195192050698, 0.050184194305043554, -0.16192537715765462, 0.7397875297767736,
     0.4792544718663191, -0.12906692527541205, 0.038559084135402835, -0.00862059301723734},
    {-0.004217745179209849, 0.01801610593493604, -0.06360909838329154, 0.21332612710514187,
     0.9301912680867431, -0.1263504905671043, 0.03980423100382782, -0.009813994879447676},
    {-0.009813994879447676, 0.03980423100382782, -0.1263504905671043, 0.9301912680867431,
     0.21332612710514187, -0.06360909838329154, 0.01801610593493604, -0.004217745179209849},
    {-0.00862059301723734, 0.038559084135402835, -0.12906692527541205, 0.4792544718663191,
     0.7397875297767736, -0.16192537715765462, 0.050184194305043554, -0.011587195192050698},
};

namespace {

// Accumulated from tap 0 to tap 7 starting at 0.0: the order fixes the
// rounding, and later stages compare these samples against thresholds.
double dot(const double* window, const double* row) {
    double sum = 0.0;
    #pragma GCC unroll 8
    for (int t = 0; t < SampleRateConverter::tap_count; ++t) sum += window[t] * row[t];
    return sum;
}

// The first kept output of convert: the start transient of the window that
// fills with zeros ends before it.
constexpr int first_kept_sample = 33;

// Below this many samples the kept range of convert is empty or negative.
constexpr int shortest_convertible = 25;

}  // namespace

namespace {

// Lanes of consecutive input pairs for the whole-channel interpolation.
constexpr int PAIR_LANES = 8;
typedef double PairLanes __attribute__((vector_size(PAIR_LANES * sizeof(double))));

// Input pairs q = q_begin .. q_end-1 (inputs 2q and 2q + 1, both with a
// full window inside x; `even` and `odd` hold the halves of x from pair
// `base` = q_begin - 4 on) side by side: pair q gives outputs
// 5(q - q_begin) .. 5(q - q_begin) + 4 of out, rows 0-2 over the window ending at 2q and rows 3-4 over the window
// ending at 2q + 1. Window position t of input i holds x[i - 7 + t]; with x
// split into its even and odd samples, that sample for consecutive q is a
// run of consecutive elements of one of the two halves, so each lane's dot
// product is the scalar one, term for term from t = 0 (no fused
// multiply-add: the build forbids contraction), and the lanes change no
// bit. The tail that does not fill the lanes goes through `dot`.
template <class V, int W>
[[gnu::always_inline]] inline void interpolate_pairs(const double* even, const double* odd, std::size_t base,
                                                     const double* x, std::size_t q_begin, std::size_t q_end,
                                                     double* out) {
    const auto& table = SampleRateConverter::phase_table;
    constexpr int taps = SampleRateConverter::tap_count;
    std::size_t q = q_begin;
    for (; q + W <= q_end; q += W) {
        // Input 2q: x[2q - 7 + t] is the odd sample of pair q - 4 + t / 2
        // for even t and the even one of pair q - 3 + (t - 1) / 2 for odd
        // t. Input 2q + 1: x[2q - 6 + t] is the even sample of pair
        // q - 3 + t / 2 for even t and the odd one of pair q - 3 + (t - 1) / 2
        // for odd t.
        V w0[taps];
        V w1[taps];
#pragma GCC unroll 8
        for (int t = 0; t < taps; ++t) {
            const double* a = t % 2 == 0 ? odd + (q - base - 4 + t / 2) : even + (q - base - 3 + (t - 1) / 2);
            const double* b = t % 2 == 0 ? even + (q - base - 3 + t / 2) : odd + (q - base - 3 + (t - 1) / 2);
            __builtin_memcpy(&w0[t], a, sizeof(V));
            __builtin_memcpy(&w1[t], b, sizeof(V));
        }
        V r[SampleRateConverter::phase_count];
#pragma GCC unroll 5
        for (int row = 0; row < SampleRateConverter::phase_count; ++row) {
            const V* w = row < 3 ? w0 : w1;
            V sum = V{};
#pragma GCC unroll 8
            for (int t = 0; t < taps; ++t) sum += w[t] * table[row][t];
            r[row] = sum;
        }
#pragma GCC unroll 8
        for (int l = 0; l < W; ++l)
#pragma GCC unroll 5
            for (int row = 0; row < SampleRateConverter::phase_count; ++row)
                out[5 * (q - q_begin + l) + row] = r[row][l];
    }
    for (; q < q_end; ++q) {
        const double* w0 = x + (2 * q - (taps - 1));
        const double* w1 = w0 + 1;
        double* o = out + 5 * (q - q_begin);
        o[0] = dot(w0, table[0]);
        o[1] = dot(w0, table[1]);
        o[2] = dot(w0, table[2]);
        o[3] = dot(w1, table[3]);
        o[4] = dot(w1, table[4]);
    }
}

void interpolate_pairs_portable(const double* even, const double* odd, std::size_t base, const double* x,
                                std::size_t q_begin, std::size_t q_end, double* out) {
    interpolate_pairs<PairLanes, PAIR_LANES>(even, odd, base, x, q_begin, q_end, out);
}

[[gnu::target("avx")]] void interpolate_pairs_avx(const double* even, const double* odd, std::size_t base,
                                                  const double* x, std::size_t q_begin, std::size_t q_end,
                                                  double* out) {
    interpolate_pairs<PairLanes, PAIR_LANES>(even, odd, base, x, q_begin, q_end, out);
}

using PairKernel = void (*)(const double*, const double*, std::size_t, const double*, std::size_t, std::size_t,
                            double*);

bool has_avx() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx");
}

PairKernel& pair_kernel() {
    static PairKernel kernel = has_avx() ? PairKernel{interpolate_pairs_avx} : PairKernel{interpolate_pairs_portable};
    return kernel;
}

}  // namespace

namespace {

// Outputs of interpolate(x) for a channel of n inputs.
std::size_t output_count(std::size_t n) { return 2 + 3 * ((n + 1) / 2) + 2 * (n / 2); }

// Output k of interpolate(x) alone: 0.0 for the two leading zeros and past
// the end, else row r = (k - 2) % 5 over the window of the eight inputs
// ending at input 2q (rows 0-2) or 2q + 1 (rows 3-4), q = (k - 2) / 5, with
// zeros before the first input.
double output_at(std::span<const double> x, std::int64_t k) {
    if (k < 2 || k >= static_cast<std::int64_t>(output_count(x.size()))) return 0.0;
    const std::int64_t q = (k - 2) / 5;
    const int row = static_cast<int>((k - 2) % 5);
    const std::int64_t i = row < 3 ? 2 * q : 2 * q + 1;
    constexpr int taps = SampleRateConverter::tap_count;
    double window[taps];
    for (int t = 0; t < taps; ++t) {
        const std::int64_t at = i - (taps - 1) + t;
        window[t] = at >= 0 ? x[static_cast<std::size_t>(at)] : 0.0;
    }
    return dot(window, SampleRateConverter::phase_table[row]);
}

// Outputs first .. last of interpolate(x) (0.0 where it has none), appended
// to y. The whole pairs (q, both inputs with their full window inside x,
// all five outputs wanted) go side by side a block at a time into a small
// buffer that stays in cache and is appended from there; the outputs around
// them go one at a time. Each output is the same dot product whichever way
// it is computed, so the bits do not depend on the range.
void append_outputs(std::span<const double> x, std::int64_t first, std::int64_t last, std::vector<double>& y) {
    if (last < first) return;
    // The pairs from REACH on have their whole window inside x; the halves
    // of a block carry the REACH pairs before it that its windows reach
    // back to.
    constexpr std::int64_t REACH = 4;
    constexpr std::int64_t BLOCK_PAIRS = 512;
    const std::int64_t pairs = static_cast<std::int64_t>(x.size() / 2);
    const std::int64_t q_begin = std::max(REACH, (first - 2 + 4) / 5);
    const std::int64_t q_end = std::min(pairs, (last - 2 + 1) / 5);
    if (q_end <= q_begin) {
        for (std::int64_t k = first; k <= last; ++k) y.push_back(output_at(x, k));
        return;
    }
    for (std::int64_t k = first; k < 2 + 5 * q_begin; ++k) y.push_back(output_at(x, k));
    double even[BLOCK_PAIRS + REACH];
    double odd[BLOCK_PAIRS + REACH];
    double block[5 * BLOCK_PAIRS];
    const PairKernel kernel = pair_kernel();
    for (std::int64_t q0 = q_begin; q0 < q_end; q0 += BLOCK_PAIRS) {
        const std::int64_t q1 = std::min(q_end, q0 + BLOCK_PAIRS);
        for (std::int64_t q = q0 - REACH; q < q1; ++q) {
            even[q - (q0 - REACH)] = x[static_cast<std::size_t>(2 * q)];
            odd[q - (q0 - REACH)] = x[static_cast<std::size_t>(2 * q + 1)];
        }
        kernel(even, odd, static_cast<std::size_t>(q0 - REACH), x.data(), static_cast<std::size_t>(q0),
               static_cast<std::size_t>(q1), block);
        y.insert(y.end(), block, block + 5 * (q1 - q0));
    }
    for (std::int64_t k = 2 + 5 * q_end; k <= last; ++k) y.push_back(output_at(x, k));
}

}  // namespace

std::vector<double> SampleRateConverter::interpolate(const std::vector<double>& x) const {
    // Input i gives three outputs (rows 0-2) when even and two (rows 3-4)
    // when odd, each the dot product of one phase row with the window of
    // the last eight inputs ending at i, zeros before the first input;
    // the two leading outputs are zeros. Reserved, not filled: every output
    // is written once, in order.
    const std::size_t count = output_count(x.size());
    std::vector<double> y;
    platform::reserve_advised(y, count);
    append_outputs(x, 0, static_cast<std::int64_t>(count) - 1, y);
    return y;
}

std::vector<double> interpolate_range(std::span<const double> x, std::int64_t first, std::int64_t last) {
    std::vector<double> y;
    if (last < first) return y;
    y.reserve(static_cast<std::size_t>(last - first + 1));
    append_outputs(x, first, last, y);
    return y;
}

void SampleRateConverter::convert(DataSegment* s) {
    // The run ends here at once, with status -1 (255): without this line it
    // would end without a word.
    if (s->length() < 4) {
        print_error_line("Segment " + std::to_string(s->number_) + " is too short to resample to 50 kHz: " +
                         std::to_string(s->length()) + " samples, at least 4 are needed");
        platform::exit_process(-1);
    }
    const int n = sample_count(s->samples());
    // Segmentation never cuts segments this short; refuse one rather than
    // ask for a kept range that ends before it starts.
    if (n < shortest_convertible) throw OutOfRangeEx();

    // The end is computed in single precision, as the segment lengths that
    // later stages see were always made this way.
    const int last = static_cast<int>(static_cast<float>(n - 24) * 2.5f) + 32;
    // Only the kept outputs are computed, straight into the segment's
    // channels: each is the sum interpolate would give at that index.
    MultiChannelSignal kept;
    kept.reserve(s->samples().size());
    for (const std::span<const double> channel : s->samples())
        kept.push_back(interpolate_range(channel, first_kept_sample, last));
    const int start = static_cast<int>(static_cast<double>(s->start_) * 2.5 + 30.0);

    // Room first, so the append cannot fail after the new; grown
    // geometrically so a long list is not copied on every conversion.
    if (converted_.size() == converted_.capacity())
        converted_.reserve(converted_.capacity() < 16 ? 16 : 2 * converted_.capacity());
    converted_.push_back(
        new DataSegment(std::move(kept), start, s->number_, s->threshold_, CHANNEL_COUNT));
}

bool select_interpolation_kernel(bool avx) {
    if (!avx) {
        pair_kernel() = interpolate_pairs_portable;
        return true;
    }
    if (!has_avx()) return false;
    pair_kernel() = interpolate_pairs_avx;
    return true;
}
