#include "signal/sample_rate_converter.h"

#include <algorithm>
#include <cstddef>

#include "model/process_values.h"
#include "model/exceptions.h"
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
    for (int t = 0; t < SampleRateConverter::tap_count; ++t) sum += window[t] * row[t];
    return sum;
}

// The first kept output of convert: the start transient of the window that
// fills with zeros ends before it.
constexpr int first_kept_sample = 33;

// Below this many samples the kept range of convert is empty or negative.
constexpr int shortest_convertible = 25;

}  // namespace

std::vector<double> SampleRateConverter::interpolate(const std::vector<double>& x) const {
    const std::size_t n = x.size();
    std::vector<double> y(2 + 3 * ((n + 1) / 2) + 2 * (n / 2));
    double* out = y.data();
    *out++ = 0.0;
    *out++ = 0.0;
    // The window after input i holds inputs i - 7 .. i, oldest first, with
    // zeros before the first input: its starting contents. Only the first
    // seven windows reach back before the input, so they alone are built
    // with zeros; the rest read the input where it lies.
    const std::size_t head = std::min<std::size_t>(n, tap_count - 1);
    double first[2 * tap_count - 1] = {};
    for (std::size_t i = 0; i < head; ++i) first[tap_count - 1 + i] = x[i];
    for (std::size_t i = 0; i < n; ++i) {
        const double* window = i < head ? first + i : x.data() + (i - (tap_count - 1));
        if (i % 2 == 0) {
            *out++ = dot(window, phase_table[0]);
            *out++ = dot(window, phase_table[1]);
            *out++ = dot(window, phase_table[2]);
        } else {
            *out++ = dot(window, phase_table[3]);
            *out++ = dot(window, phase_table[4]);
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

    MultiChannelSignal upsampled;
    upsampled.reserve(s->samples_.size());
    for (const std::vector<double>& channel : s->samples_) upsampled.push_back(interpolate(channel));

    // The end is computed in single precision, as the segment lengths that
    // later stages see were always made this way.
    const int last = static_cast<int>(static_cast<float>(n - 24) * 2.5f) + 32;
    const Interval kept{first_kept_sample, last, false};
    const int start = static_cast<int>(static_cast<double>(s->start_) * 2.5 + 30.0);

    // Room first, so the append cannot fail after the new; grown
    // geometrically so a long list is not copied on every conversion.
    if (converted_.size() == converted_.capacity())
        converted_.reserve(converted_.capacity() < 16 ? 16 : 2 * converted_.capacity());
    converted_.push_back(
        new DataSegment(extract_interval(upsampled, kept), start, s->number_, s->threshold_, CHANNEL_COUNT));
}
