/*
 * Builds synthetic multichannel test signals from a random generator that the caller supplies.
 * noise fills the channels, waveform shapes one smooth unit with a gain per channel, and lay adds
 * a scaled waveform at a sample offset, clipped at both ends. unit wraps a shape in a template,
 * and same_record compares candidate records with their doubles compared by bits.
 */
#include "support/scan_test_support.h"

#include <cmath>
#include <cstring>

#include "signal/multichannel_routines.h"

namespace scan_test {

MultiChannelSignal noise(std::mt19937& gen, int channels, int samples, double deviation) {
    std::normal_distribution<double> value(0.0, deviation);
    std::uniform_int_distribution<int> pick(0, 49);
    MultiChannelSignal x(static_cast<std::size_t>(channels), std::vector<double>(static_cast<std::size_t>(samples)));
    for (auto& channel : x)
        for (double& v : channel) v = pick(gen) == 0 ? 0.0 : value(gen);
    return x;
}

MultiChannelSignal waveform(std::mt19937& gen, int channels, int length, double peak) {
    std::uniform_real_distribution<double> unit(0.2, 1.0);
    std::uniform_int_distribution<int> sign(0, 1);
    MultiChannelSignal w(static_cast<std::size_t>(channels), std::vector<double>(static_cast<std::size_t>(length)));
    // All channels share one phase, while each channel gets its own gain in [0.2, 1) with a random
    // sign.
    const double phase = unit(gen);
    for (auto& channel : w) {
        const double gain = unit(gen) * (sign(gen) == 0 ? 1.0 : -1.0);
        for (int i = 0; i < length; ++i) {
            // s runs over the sample centres inside (-1, 1), for instance -0.75, -0.25, 0.25, 0.75
            // for length 4. The factor (1 - s²)² falls to zero towards both ends, so the waveform
            // tapers smoothly.
            const double s = 2.0 * (i + 0.5) / length - 1.0;
            channel[static_cast<std::size_t>(i)] =
                gain * std::sin(3.0 * s + phase) * (1.0 - s * s) * (1.0 - s * s);
        }
    }
    // A single factor for all channels keeps the ratios between the channels' gains.
    const double scale = peak / max_abs(w);
    for (auto& channel : w)
        for (double& v : channel) v *= scale;
    return w;
}

void lay(MultiChannelSignal& x, const MultiChannelSignal& w, int at, double scale) {
    for (std::size_t c = 0; c < x.size(); ++c)
        for (std::size_t i = 0; i < w[c].size(); ++i) {
            // j is computed as a long long so that a negative `at` works: with at = -2, w's first
            // two samples fall before x and are skipped.
            const long long j = at + static_cast<long long>(i);
            if (j >= 0 && j < static_cast<long long>(x[c].size())) x[c][static_cast<std::size_t>(j)] += scale * w[c][i];
        }
}

MotorUnitTemplate unit(std::int32_t id, const MultiChannelSignal& shape) {
    MotorUnitTemplate t;
    t.id_ = id;
    t.shape_ = shape;
    return t;
}

bool same_record(const CandidateFiring& a, const CandidateFiring& b) {
    // memcmp compares the doubles by their bits, so unlike ==, a NaN matches a NaN with the same
    // bits, while 0.0 and -0.0 do not match.
    return a.unit_id == b.unit_id && a.position_index == b.position_index && a.time == b.time &&
           std::memcmp(&a.correlation, &b.correlation, sizeof(double)) == 0 &&
           std::memcmp(&a.amplitude_ratio, &b.amplitude_ratio, sizeof(double)) == 0 &&
           std::memcmp(&a.probability, &b.probability, sizeof(double)) == 0 && a.scored_group == b.scored_group &&
           a.analyzed_group == b.analyzed_group;
}

bool same_records(const std::vector<CandidateFiring>& a, const std::vector<CandidateFiring>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_record(a[i], b[i])) return false;
    return true;
}

}  // namespace scan_test
