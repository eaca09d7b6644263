#include "signal/sample_rate_converter.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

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

// Outputs first .. last of interpolate(x), 0.0 past its end. Output k >= 2
// is row r of the two-input cycle q = (k - 2) / 5, r = (k - 2) % 5: rows 0
// to 2 follow input 2q, rows 3 and 4 input 2q + 1.
std::vector<double> interpolate_outputs(const std::vector<double>& x, std::int64_t first, std::int64_t last) {
    constexpr int taps = SampleRateConverter::tap_count;
    const std::int64_t n = static_cast<std::int64_t>(x.size());
    std::vector<double> y(static_cast<std::size_t>(std::max<std::int64_t>(last - first + 1, 0)), 0.0);
    double window[taps];
    std::int64_t k = std::max<std::int64_t>(first, 2);
    std::int64_t q = (k - 2) / 5;
    int row = static_cast<int>((k - 2) % 5);
    for (; k <= last; ++k) {
        const std::int64_t i = 2 * q + (row < 3 ? 0 : 1);
        if (i >= n) break;
        const double* w;
        if (i >= taps - 1) {
            w = x.data() + (i - (taps - 1));
        } else {
            // The window still holds some of its starting zeros.
            for (int t = 0; t < taps; ++t) {
                const std::int64_t j = i - (taps - 1) + t;
                window[t] = j >= 0 ? x[static_cast<std::size_t>(j)] : 0.0;
            }
            w = window;
        }
        y[static_cast<std::size_t>(k - first)] = dot(w, SampleRateConverter::phase_table[row]);
        if (++row == SampleRateConverter::phase_count) {
            row = 0;
            ++q;
        }
    }
    return y;
}

}  // namespace

std::vector<double> SampleRateConverter::interpolate(const std::vector<double>& x) const {
    const std::size_t n = x.size();
    std::vector<double> y;
    platform::reserve_advised(y, 2 + 3 * ((n + 1) / 2) + 2 * (n / 2));
    y.push_back(0.0);
    y.push_back(0.0);
    // The window after input i holds inputs i - 7 .. i, oldest first, with
    // zeros before the first input: its starting contents. Only the first
    // seven windows reach back before the input, so they alone are built
    // with zeros; the rest read the input where it lies. The output's room
    // is reserved once, so the appends never reallocate.
    const std::size_t head = std::min<std::size_t>(n, tap_count - 1);
    double first[2 * tap_count - 1] = {};
    for (std::size_t i = 0; i < head; ++i) first[tap_count - 1 + i] = x[i];
    for (std::size_t i = 0; i < n; ++i) {
        const double* window = i < head ? first + i : x.data() + (i - (tap_count - 1));
        if (i % 2 == 0) {
            y.push_back(dot(window, phase_table[0]));
            y.push_back(dot(window, phase_table[1]));
            y.push_back(dot(window, phase_table[2]));
        } else {
            y.push_back(dot(window, phase_table[3]));
            y.push_back(dot(window, phase_table[4]));
        }
    }
    return y;
}

void SampleRateConverter::convert(DataSegment* s) {
    if (s->length_ < 4) platform::exit_process(-1);
    const int n = sample_count(s->samples_);
    // Segmentation never cuts segments this short; refuse one rather than
    // ask for a kept range that ends before it starts.
    if (n < shortest_convertible) throw OutOfRangeEx();

    // The end is computed in single precision, as the segment lengths that
    // later stages see were always made this way.
    const int last = static_cast<int>(static_cast<float>(n - 24) * 2.5f) + 32;
    // Only the kept outputs are computed, straight into the segment's
    // channels: each is the sum interpolate would give at that index.
    MultiChannelSignal kept;
    kept.reserve(s->samples_.size());
    for (const std::vector<double>& channel : s->samples_)
        kept.push_back(interpolate_outputs(channel, first_kept_sample, last));
    const int start = static_cast<int>(static_cast<double>(s->start_) * 2.5 + 30.0);

    // Room first, so the append cannot fail after the new; grown
    // geometrically so a long list is not copied on every conversion.
    if (converted_.size() == converted_.capacity())
        converted_.reserve(converted_.capacity() < 16 ? 16 : 2 * converted_.capacity());
    converted_.push_back(
        new DataSegment(std::move(kept), start, s->number_, s->threshold_, CHANNEL_COUNT));
}
