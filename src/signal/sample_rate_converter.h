// Raises the sample rate by 2.5, from the 20 kHz of reading, filtering and
// segmentation to the 50 kHz of all later work, with a fixed polyphase
// interpolator: five 8-tap phase filters over a window of the last eight
// input samples (conceptually 5-fold upsampling, an interpolation filter and
// 2-fold downsampling).
//
// In: one channel (interpolate) or one 20 kHz segment (convert).
// Out: the channel at 50 kHz, or a new 50 kHz segment appended to the
// converted list, its filter transients trimmed and its start mapped to the
// new rate.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

class DataSegment;

class SampleRateConverter {
public:
    static constexpr int phase_count = 5;
    static constexpr int tap_count = 8;

    // Row r filters the r-th output of the two-input cycle (rows 0, 1, 2
    // after an even input, rows 3, 4 after an odd one); tap t multiplies
    // window position t (0 oldest, 7 newest). Rows 3 and 4 are rows 2 and 1
    // reversed.
    static const double phase_table[phase_count][tap_count];

    explicit SampleRateConverter(double ratio = 2.5) : ratio_(ratio) {}
    // Frees the list only: the segments belong to whoever took the list.
    virtual ~SampleRateConverter() = default;

    // One channel at 20000 samples per second to 50000: two leading zeros,
    // then three outputs after each even-indexed input and two after each
    // odd-indexed one, 2 + 3 ceil(n/2) + 2 floor(n/2) samples in all. Output
    // k lies at input position 0.4 k - 4.8.
    std::vector<double> interpolate(const std::vector<double>& x) const;

    // Interpolates every channel of `s`, keeps outputs 33 .. L with
    // L = trunc((float)(n - 24) x 2.5f) + 32, and appends a new segment
    // starting at trunc(s.start_ x 2.5 + 30.0), with s's number and
    // threshold, checked against CHANNEL_COUNT. `s` is neither changed nor
    // released.
    //
    // A segment of fewer than 4 samples ends the process with status -1,
    // printing nothing. One of 4 to 24 samples would leave nothing to keep:
    // OutOfRangeEx. LengthMismatchEx for ragged channels, ChannelMismatchEx
    // when the channel count is not the run's.
    void convert(DataSegment* s);

    // A copy of the converted list, in call order.
    std::vector<DataSegment*> get_segments() const { return converted_; }

    double ratio_;
    std::vector<DataSegment*> converted_;
};

// Outputs first .. last of SampleRateConverter().interpolate(x), 0.0 where
// it has none (k < 2 or past its end), computed without the others: the
// same bits as cutting them from the whole interpolation. Empty when last <
// first.
std::vector<double> interpolate_range(std::span<const double> x, std::int64_t first, std::int64_t last);

// interpolate computes several inputs side by side, with AVX where the
// processor has it (chosen at the first call) and a portable form
// otherwise; both give the same bits. For tests: with `avx` true, selects
// the AVX form and returns whether the processor has it (if not, nothing
// changes); with false, selects the portable form and returns true.
bool select_interpolation_kernel(bool avx);
