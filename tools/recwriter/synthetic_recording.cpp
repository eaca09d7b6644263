#include "synthetic_recording.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace recwriter {

double DeterministicRandom::uniform() {
    return static_cast<double>(engine_() >> 11) * 0x1.0p-53;
}

double DeterministicRandom::uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }

int DeterministicRandom::integer(int lo, int hi) {
    const double span = static_cast<double>(hi) - static_cast<double>(lo) + 1.0;
    return lo + static_cast<int>(std::floor(uniform() * span));
}

double DeterministicRandom::gaussian() {
    double sum = 0.0;
    for (int i = 0; i < 12; ++i) sum += uniform();
    return sum - 6.0;
}

double power_ratio_from_db(double db) {
    // exp(y) with y = db / 10 * ln 10: halve y until it is tiny, sum the
    // Taylor series there, then square back up.
    double y = db / 10.0 * 2.302585092994046;
    int halvings = 0;
    while (std::fabs(y) > 0x1.0p-10) {
        y *= 0.5;
        ++halvings;
    }
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k <= 8; ++k) {
        term *= y / k;
        sum += term;
    }
    for (int i = 0; i < halvings; ++i) sum *= sum;
    return sum;
}

namespace {

// Samples kept clear of both ends, so that every action potential lies
// wholly inside the recording.
constexpr std::int64_t kEdgeMargin = 400;
constexpr std::uint16_t kBlockLength = 1000;

struct ChannelShape {
    double gain = 1.0;
    int shift = 0;        // samples
    double width = 1.0;   // factor on the half duration
};

// The unit's action potential as a function of x in (-1, 1), zero outside:
// a smooth bump (1 - x^2)^4 times a first-order (two phases) or second-order
// (three phases) polynomial.
double shape_value(double x, int phases, double form) {
    if (!(x > -1.0 && x < 1.0)) return 0.0;
    const double q = 1.0 - x * x;
    const double bump = q * q * q * q;
    if (phases == 2) return x * (1.0 + form * x) * bump;  // form in [-0.4, 0.4]: unequal phases
    return (1.0 - form * x * x) * bump;                  // form in [4, 7]: two side lobes
}

double round_half_away(double v) { return v >= 0.0 ? std::floor(v + 0.5) : -std::floor(-v + 0.5); }

std::int16_t to_sample(double v) {
    const double r = round_half_away(v);
    if (r > kSyntheticSampleLimit) return kSyntheticSampleLimit;
    if (r < -kSyntheticSampleLimit) return -kSyntheticSampleLimit;
    return static_cast<std::int16_t>(r);
}

}  // namespace

SyntheticRecording make_synthetic_recording(const SyntheticOptions& options) {
    if (options.channels < 1 || options.channels > 16)
        throw std::invalid_argument("the channel count must be 1 to 16");
    if (options.units < 1 || options.units > 64) throw std::invalid_argument("the unit count must be 1 to 64");
    if (!(options.seconds >= 0.1 && options.seconds <= 3000.0))
        throw std::invalid_argument("the duration must be 0.1 to 3000 seconds");
    if (!(options.snr_db >= -40.0 && options.snr_db <= 100.0))
        throw std::invalid_argument("the signal-to-noise ratio must be -40 to 100 dB");
    if (!(options.ramp >= 0.0 && options.ramp <= 1.0)) throw std::invalid_argument("the ramp must be 0 to 1");
    if (!(options.rate_lo_hz >= 1.0 && options.rate_lo_hz <= options.rate_hi_hz && options.rate_hi_hz <= 100.0))
        throw std::invalid_argument("the firing rates must lie within 1 to 100 Hz, the lower first");
    const bool design = options.scale == AmplitudeScale::design;
    // The peak range in counts; each unit makes one draw whatever the range,
    // so the other draws stay where they are.
    const double peak_lo = design ? 20.0 * kCountsPerMicrovolt : 300.0;
    const double peak_hi = design ? 300.0 * kCountsPerMicrovolt : 1500.0;

    const int channel_count = options.channels;
    // Whole blocks of 1000 samples (50 ms).
    const std::uint32_t block_count =
        static_cast<std::uint32_t>(std::floor(options.seconds * kRecordingRate / kBlockLength));
    const std::int64_t length = static_cast<std::int64_t>(block_count) * kBlockLength;

    DeterministicRandom random(options.seed);
    SyntheticRecording rec;
    rec.block_length = kBlockLength;
    rec.block_count = block_count;

    // Unit parameters, unit by unit, every draw made whatever its use.
    for (int u = 0; u < options.units; ++u) {
        SyntheticUnit unit;
        unit.id = u + 1;
        const int duration = random.integer(100, 300);  // 5 to 15 ms
        const int half = duration / 2;
        unit.phases = random.integer(2, 3);
        const double sign = random.uniform() < 0.5 ? -1.0 : 1.0;
        const double form = unit.phases == 2 ? random.uniform(-0.4, 0.4) : random.uniform(4.0, 7.0);
        unit.amplitude = random.uniform(peak_lo, peak_hi);
        unit.main_channel = random.integer(0, channel_count - 1);
        std::vector<ChannelShape> shapes(channel_count);
        for (int c = 0; c < channel_count; ++c) {
            shapes[c].gain = random.uniform(0.25, 0.85);
            shapes[c].shift = random.integer(-6, 6);
            shapes[c].width = random.uniform(0.9, 1.15);
        }
        shapes[unit.main_channel] = ChannelShape{};
        unit.rate_hz = random.uniform(options.rate_lo_hz, options.rate_hi_hz);
        unit.ipi_cv = random.uniform(0.1, 0.2);

        // Every channel's waveform covers offsets -reach .. reach around the
        // centre of the action potential.
        const int reach = static_cast<int>(std::ceil(half * 1.15)) + 7;
        // `amplitude` is the main channel's largest sample magnitude.
        double largest = 0.0;
        for (int k = -reach; k <= reach; ++k)
            largest = std::max(largest, std::fabs(shape_value(static_cast<double>(k) / half, unit.phases, form)));
        unit.waveform.assign(channel_count, std::vector<double>(2 * reach + 1, 0.0));
        for (int c = 0; c < channel_count; ++c) {
            const double scale = half * shapes[c].width;
            for (int k = -reach; k <= reach; ++k) {
                const double x = (k - shapes[c].shift) / scale;
                unit.waveform[c][k + reach] =
                    sign * unit.amplitude * shapes[c].gain * shape_value(x, unit.phases, form) / largest;
            }
        }
        // The firing time is the main channel's largest sample (the first of
        // equal ones); the other channels' gains stay below 1, so it is the
        // largest of all channels too.
        const std::vector<double>& main = unit.waveform[unit.main_channel];
        int peak = 0;
        for (int i = 1; i < static_cast<int>(main.size()); ++i)
            if (std::fabs(main[i]) > std::fabs(main[peak])) peak = i;
        unit.peak_index = peak;
        rec.units.push_back(std::move(unit));
    }

    // Unit 2 as a near twin of unit 1, drawn after every unit's own draws so
    // that the other units stay as they are without the option.
    if (options.similar_pair && rec.units.size() >= 2) {
        SyntheticUnit& twin = rec.units[1];
        const SyntheticUnit& model = rec.units[0];
        twin.phases = model.phases;
        twin.main_channel = model.main_channel;
        twin.amplitude = model.amplitude * 0.85;
        twin.waveform = model.waveform;
        twin.peak_index = model.peak_index;
        for (int c = 0; c < channel_count; ++c) {
            const double gain = c == model.main_channel ? 0.85 : 0.85 * random.uniform(0.9, 1.1);
            for (double& v : twin.waveform[c]) v *= gain;
        }
    }

    // Firing trains: Gaussian inter-pulse intervals around the mean, never
    // shorter than half of it. With a ramp, a unit waits for the drive to
    // reach its threshold and its mean interval shrinks from twice its own
    // to its own as the drive rises further.
    const double ramp_samples = options.ramp * static_cast<double>(length);
    const int unit_count = static_cast<int>(rec.units.size());
    for (SyntheticUnit& unit : rec.units) {
        const double mean_ipi = kRecordingRate / unit.rate_hz;
        const double threshold = static_cast<double>(unit.id - 1) / unit_count;
        auto drive_at = [&](std::int64_t t) {
            if (ramp_samples <= 0.0) return 1.0;
            return std::min(1.0, static_cast<double>(t) / ramp_samples);
        };
        auto mean_ipi_at = [&](std::int64_t t) {
            if (ramp_samples <= 0.0) return mean_ipi;
            const double excess = std::min(1.0, (drive_at(t) - threshold) / (1.0 - threshold) * 2.0);
            return mean_ipi * (2.0 - std::max(excess, 0.0));
        };
        std::int64_t start = kEdgeMargin;
        if (ramp_samples > 0.0)
            start = std::max(start, static_cast<std::int64_t>(std::ceil(threshold * ramp_samples)));
        const std::int64_t first =
            start + static_cast<std::int64_t>(std::floor(random.uniform() * mean_ipi_at(start)));
        for (std::int64_t t = first; t < length - kEdgeMargin;) {
            unit.firings.push_back(t);
            const double local_mean = mean_ipi_at(t);
            double ipi = local_mean * (1.0 + unit.ipi_cv * random.gaussian());
            ipi = std::max(ipi, 0.5 * local_mean);
            t += static_cast<std::int64_t>(std::floor(ipi + 0.5));
        }
    }

    // The noise-free sum, unit by unit and firing by firing.
    std::vector<std::vector<double>> clean(channel_count, std::vector<double>(length, 0.0));
    for (const SyntheticUnit& unit : rec.units) {
        const std::int64_t size = static_cast<std::int64_t>(unit.waveform[0].size());
        for (std::int64_t t : unit.firings) {
            const std::int64_t start = t - unit.peak_index;
            for (int c = 0; c < channel_count; ++c)
                for (std::int64_t i = 0; i < size; ++i) {
                    const std::int64_t s = start + i;
                    if (s >= 0 && s < length) clean[c][s] += unit.waveform[c][i];
                }
        }
    }

    double power = 0.0;
    for (const std::vector<double>& channel : clean)
        for (double v : channel) power += v * v;
    if (length > 0) power /= static_cast<double>(length) * channel_count;
    if (!options.noise)
        rec.noise_sd = 0.0;
    else if (design)
        // Drawn after every other draw but the noise samples, so that a design
        // recording differs from the counts one of the same seed only in its
        // amplitudes and noise level.
        rec.noise_sd = random.uniform(2.0, 5.0) * kCountsPerMicrovolt;
    else
        rec.noise_sd = std::sqrt(power / power_ratio_from_db(options.snr_db));

    rec.channels.assign(channel_count, std::vector<std::int16_t>(length, 0));
    for (std::int64_t s = 0; s < length; ++s)
        for (int c = 0; c < channel_count; ++c) {
            double v = clean[c][s];
            if (options.noise) v += rec.noise_sd * random.gaussian();
            rec.channels[c][s] = to_sample(v);
        }
    return rec;
}

}  // namespace recwriter
