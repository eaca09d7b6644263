// Fixtures of the candidate-firing tests: recordings of noise with unit
// templates laid into them, templates built from waveforms, and the
// bit-for-bit comparison of candidate records.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "interpretation/candidate_firing.h"
#include "processing/templates/motor_unit_template.h"
#include "signal/multi_channel_signal.h"

namespace scan_test {

// `channels` channels of `samples` samples of Gaussian noise (deviation
// `noise`), with some exact zeros.
MultiChannelSignal noise(std::mt19937& gen, int channels, int samples, double noise);

// A smooth unit waveform of `length` samples per channel, each channel with
// its own gain and sign, scaled so that its largest |x| is `peak`.
MultiChannelSignal waveform(std::mt19937& gen, int channels, int length, double peak);

// Adds scale * w into x with w's sample 0 on x's sample `at` (the part that
// falls outside x is dropped).
void lay(MultiChannelSignal& x, const MultiChannelSignal& w, int at, double scale);

// A template with this id and shape (the other fields as a default template
// has them).
MotorUnitTemplate unit(std::int32_t id, const MultiChannelSignal& shape);

// True when every field of the two records has the same bits.
bool same_record(const CandidateFiring& a, const CandidateFiring& b);
bool same_records(const std::vector<CandidateFiring>& a, const std::vector<CandidateFiring>& b);

}  // namespace scan_test
