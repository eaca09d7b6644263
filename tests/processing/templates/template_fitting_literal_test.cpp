// The matching routines against their literal forms: each window copied out
// of the data, the template subtracted as a vector, the squares summed. The
// in-place forms must give the very same bits (and the same errors) on
// random templates and data, with ties, NaN samples, windows without
// samples, short templates and shifts past the segment's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "model/exceptions.h"
#include "model/process_values.h"
#include "processing/templates/motor_unit_template.h"
#include "processing/templates/template_fitting.h"
#include "signal/data_segment.h"
#include "signal/multichannel_routines.h"
#include "signal/vector_routines.h"
#include "support/template_test_support.h"

namespace {

// The literal form converts sample distances to seconds with this factor: a firing 50 samples away
// gives 0.001 s.
constexpr double kSampleSeconds = 2e-5;

// Adds the squares in element order. The bit-for-bit comparison depends on the in-place forms
// summing in this same order.
void add_squares(const std::vector<double>& v, double& sum) {
    for (double x : v) sum += x * x;
}

// --- the literal forms ---

double literal_best_match(const MotorUnitTemplate& t, const DataSegment& segment, int position, int channel,
                          double& min_energy, int& best_position, int span) {
    // Tries each shift p from max(position − span, 0) up to position + span, stopping at the
    // segment's end. For each shift it sums the squared residuals of the short template on every
    // channel and divides by short_energy_, then subtracts the length-bias and hazard terms. The
    // strict < keeps the earliest shift on a tie. min_energy tracks the lowest normalised residual
    // on its own, apart from the score. With no shifts, the function returns DBL_MAX and leaves
    // best_position at -1.
    min_energy = DBL_MAX;
    best_position = -1;
    double best_score = DBL_MAX;
    // Sixty-four-bit arithmetic keeps position ± span from overflowing int. For example, position
    // 3 with span 8 gives lo 0 and hi 11.
    const std::int64_t lo = std::max<std::int64_t>(static_cast<std::int64_t>(position) - span, 0);
    const std::int64_t hi = static_cast<std::int64_t>(position) + span;
    // lo > hi happens only when position + span < 0, for example position -15 with span 3. The
    // return comes before the channel checks, so a bad channel is not reported when there are no
    // shifts.
    if (lo > hi) return best_score;
    if (channel < 0 || static_cast<std::size_t>(channel) >= t.shape_abs_peaks_.size()) throw OutOfRangeEx();
    const std::size_t channels = t.short_template_.size();
    // The test compares only the exception's type, so the constructor's arguments do not matter
    // here.
    if (segment.samples().size() < channels) throw ChannelMismatchEx(0, 0);
    const int template_peak = t.shape_abs_peaks_[channel];
    const TemplateParameters& tp = TEMPLATE_PARAMETERS;
    // A segment without samples runs no iterations.
    for (std::int64_t shift = lo; shift <= hi && shift < segment.length(); ++shift) {
        const int p = static_cast<int>(shift);
        double residual_energy = 0.0;
        for (std::size_t c = 0; c < channels; ++c) {
            const std::vector<double> w =
                window_around_peak(segment.samples()[c], template_peak, p, t.support_intervals_[c]);
            add_squares(subtract_vectors(t.short_template_[c], w), residual_energy);
        }
        // With the hazard disabled, h stays 1 and log(h) is 0, so the noise term drops out.
        double h = 1.0;
        if (!t.hazard_disabled_) {
            // The distance is taken from the last firing to the absolute sample, start_ + p. For
            // example, start 100, p 5 and last firing 50 give 55 samples, or 0.0011 s.
            const std::int64_t since = std::llabs(static_cast<std::int64_t>(segment.start_) + p - t.last_firing_);
            double time = static_cast<double>(since) * kSampleSeconds;
            // A distance of zero is counted as one sample, so the time passed to ipi_hazard is
            // never 0.
            if (time == 0.0) time = kSampleSeconds;
            h = t.ipi_hazard(time);
            // !(h > 0.0) also catches NaN; the replacement 0.001 keeps log(h) finite.
            if (!(h > 0.0)) h = 0.001;
        }
        // For example, a 20-sample shape gives a length term of length_bias·log(0.2).
        const int length = sample_count(t.shape_);
        // A zero short_energy_ gives inf or NaN here, and both forms must produce the same bits. A
        // NaN score never passes the < test below, so it never becomes the best.
        const double normalised = residual_energy / t.short_energy_;
        const double score = normalised - (tp.length_bias * std::log(0.01 * length) + tp.noise * std::log(h));
        if (score < best_score) {
            best_score = score;
            best_position = p;
        }
        if (normalised < min_energy) min_energy = normalised;
    }
    return best_score;
}

bool literal_fit(const MotorUnitTemplate& t, const DataSegment& segment, int position, int channel, double k1,
                 double k2, double k3, double& scale, double& error) {
    // Fits a least-squares scale of the short template to the data window. With template energy T,
    // data energy D and residual energy R = T + D − 2⟨t,w⟩, the scale is a = ⟨t,w⟩/T and e² = D/T
    // − a² is the relative error left over.
    if (channel < 0 || static_cast<std::size_t>(channel) >= t.shape_abs_peaks_.size()) throw OutOfRangeEx();
    const std::size_t channels = t.short_template_.size();
    if (segment.samples().size() < channels) throw ChannelMismatchEx(0, 0);
    const int template_peak = t.shape_abs_peaks_[channel];
    double data_energy = 0.0;
    double residual_energy = 0.0;
    for (std::size_t c = 0; c < channels; ++c) {
        const std::vector<double> w =
            window_around_peak(segment.samples()[c], template_peak, position, t.support_intervals_[c]);
        add_squares(w, data_energy);
        add_squares(subtract_vectors(t.short_template_[c], w), residual_energy);
    }
    const double energy = t.short_energy_;
    // For example, data equal to twice the template gives D = 4T and R = T, so a = (T + 4T − T)/2T
    // = 2 and e² = 4 − 4 = 0.
    const double a = (energy + data_energy - residual_energy) / (2.0 * energy);
    double e2 = data_energy / energy - a * a;
    if (std::isnan(e2)) throw NumericalEx();
    // A slightly negative e² from rounding is clamped to 0, while anything at or below −0.5
    // throws, as NaN does.
    if (e2 < 0.0) {
        if (e2 > -0.5)
            e2 = 0.0;
        else
            throw NumericalEx();
    }
    const double e = std::sqrt(e2);
    scale = a;
    error = e;
    const double da = a - 1.0;
    // The fit is accepted only if the scale is within k1 of 1, the error is below k2, and the
    // point (a, e) lies within k3 of (1, 0).
    return std::fabs(da) < k1 && e < k2 && std::sqrt(da * da + e * e) < k3;
}

double literal_scaled_residual(const DataSegment& segment, const MultiChannelSignal& reference, int template_peak,
                               int position, const Interval& whole, double scale, double energy) {
    // Sums |w − scale·reference|² over the reference's channels, then normalises by scale²·energy.
    // A scale of 0 divides by zero, and that result is compared by its bits as well.
    double sum = 0.0;
    for (std::size_t c = 0; c < reference.size(); ++c) {
        const std::vector<double> w = window_around_peak(segment.samples()[c], template_peak, position, whole);
        add_squares(subtract_vectors(w, scale_vector(scale, reference[c])), sum);
    }
    return sum / (scale * scale * energy);
}

double literal_residual_distance(const MotorUnitTemplate& t, const DataSegment& segment, int position,
                                 int channel, double scale) {
    if (channel < 0 || static_cast<std::size_t>(channel) >= t.shape_abs_peaks_.size()) throw OutOfRangeEx();
    // Uses the whole shape, aligned at the chosen channel's peak. An empty shape gives the
    // interval {0, −1}.
    const int length = t.shape_.empty() ? 0 : static_cast<int>(t.shape_[0].size());
    return literal_scaled_residual(segment, t.shape_, t.shape_abs_peaks_[channel], position,
                                   Interval{0, length - 1, false}, scale, t.shape_energy_);
}

double literal_residual_distance_scaled(const MotorUnitTemplate& t, const DataSegment& segment, int position,
                                        double scale) {
    // Uses the core template aligned at its own largest absolute sample rather than at a channel's
    // peak, and still normalises by shape_energy_.
    const Interval whole{0, sample_count(t.core_template_) - 1, false};
    return literal_scaled_residual(segment, t.core_template_, argmax_abs_sample(t.core_template_), position,
                                   whole, scale, t.shape_energy_);
}

// --- comparison ---

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The outcome of one call: its values' bits, or the error it threw.
struct Outcome {
    // The name of the thrown type, or empty when the call returned.
    std::string error;
    std::vector<double> values;
    // Values are compared by their bits, so equal NaN bit patterns match while 0.0 and −0.0
    // differ.
    bool operator==(const Outcome& o) const {
        if (error != o.error || values.size() != o.values.size()) return false;
        for (std::size_t i = 0; i < values.size(); ++i)
            if (!same_bits(values[i], o.values[i])) return false;
        return true;
    }
};

template <typename F>
Outcome outcome_of(F f) {
    // Only Exception is caught; any other throw escapes and fails the test. Two forms agree only
    // if they throw the same class.
    Outcome o;
    try {
        o.values = f();
    } catch (const Exception& e) {
        o.error = typeid(e).name();
    }
    return o;
}

std::string describe(const Outcome& o) {
    if (!o.error.empty()) return "throws " + o.error;
    std::string s;
    for (double v : o.values) s += std::to_string(v) + " ";
    return s;
}

// Random templates and data. Small integers make equal sums (ties) common;
// some draws put NaN into the data, give the short template more or fewer
// samples than its support, or leave a support interval without samples.
class RandomCase {
public:
    // Every case is drawn from its own seeded generator, so the seed printed on a failure
    // reproduces the case with the same standard library.
    explicit RandomCase(unsigned seed) : gen_(seed) {}

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen_); }
    double real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(gen_); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(gen_) < p; }
    double value(bool integers) {
        // Values from −2 to 2 make equal sums, and so ties, common.
        if (integers) return pick(-2, 2);
        return std::uniform_real_distribution<double>(-50.0, 50.0)(gen_);
    }

    MotorUnitTemplate make_template(int channels) {
        // Fields are filled in directly on a default template, so no id is taken and the derived
        // fields need not agree with one another.
        MotorUnitTemplate t;
        const bool integers = chance(0.5);
        const int length = pick(3, 30);
        t.shape_.assign(channels, std::vector<double>(length));
        t.short_template_.assign(channels, {});
        t.support_intervals_.assign(channels, Interval{});
        t.shape_abs_peaks_.assign(channels, 0);
        for (int c = 0; c < channels; ++c) {
            for (double& v : t.shape_[c]) v = value(integers);
            t.shape_abs_peaks_[c] = pick(0, length - 1);
            const int first = pick(0, length - 1);
            // Now and then a support without samples (last before first).
            const int last = chance(0.1) ? first - 1 : pick(first, length - 1);
            t.support_intervals_[c] = Interval{first, last, false};
            int short_length = std::max(last - first + 1, 0);
            // In about 15% of cases the short template's length differs from its support's length
            // by −2 to 3, never going below 0.
            if (chance(0.15)) short_length = std::max(short_length + pick(-2, 3), 0);
            t.short_template_[c].resize(short_length);
            for (double& v : t.short_template_[c]) v = value(integers);
        }
        t.core_template_ = t.shape_;
        if (chance(0.3))
            for (auto& channel : t.core_template_) channel.resize(std::max<std::size_t>(channel.size() / 2, 1));
        // A zero short energy in about 5% of cases exercises the division by zero in both forms.
        t.short_energy_ = chance(0.05) ? 0.0 : std::uniform_real_distribution<double>(0.5, 400.0)(gen_);
        t.shape_energy_ = std::uniform_real_distribution<double>(0.5, 400.0)(gen_);
        t.hazard_disabled_ = chance(0.4);
        t.last_firing_ = pick(-200, 400);
        t.mean_ipi_ = chance(0.2) ? 0.0 : std::uniform_real_distribution<double>(0.0005, 0.004)(gen_);
        t.var_ipi_ = std::uniform_real_distribution<double>(1e-9, 1e-6)(gen_);
        return t;
    }

    MultiChannelSignal make_data(int channels) {
        const bool integers = chance(0.5);
        // Lengths start at 0, so some segments have no samples at all; about a tenth get one NaN
        // sample.
        const int length = pick(0, 60);
        MultiChannelSignal x(channels, std::vector<double>(length));
        for (auto& channel : x)
            for (double& v : channel) v = value(integers);
        if (length > 0 && chance(0.1)) x[pick(0, channels - 1)][pick(0, length - 1)] = std::nan("");
        return x;
    }

private:
    std::mt19937 gen_;
};

// Runs body once with each form of best_match's inner sums that this
// processor has, and leaves the automatic choice selected afterwards.
template <class Body>
void for_each_match_kernel(Body body) {
    const struct {
        MatchKernel kernel;
        const char* name;
    } kernels[] = {{MatchKernel::Portable, "portable"}, {MatchKernel::Avx, "avx"}, {MatchKernel::Avx512, "avx512"}};
    for (const auto& k : kernels) {
        // A kernel this processor cannot run is skipped; the final ASSERT restores the automatic
        // choice for later tests.
        if (!select_match_kernel(k.kernel)) continue;
        SCOPED_TRACE(k.name);
        body();
    }
    ASSERT_TRUE(select_match_kernel(MatchKernel::Auto));
}

class FittingLiteralTest : public template_test::UnitTemplateTest {
protected:
    void SetUp() override {
        UnitTemplateTest::SetUp();
        TemplateParameters& tp = TEMPLATE_PARAMETERS;
        // Non-zero length_bias and noise make both correction terms count in every score.
        tp.length_bias = 0.3;
        tp.noise = 0.7;
        tp.p_miss = 0.1;
        tp.max_segs_ipi = 2;
    }
};

// Every form of the inner sums (spans up to 12: more shifts than one pass
// of lanes takes) against the literal sum.
TEST_F(FittingLiteralTest, BestMatchIsTheLiteralSumBitForBit) {
    for_each_match_kernel([&] {
        int compared = 0;
        int with_shifts = 0;
        for (unsigned seed = 1; seed <= 3000; ++seed) {
            RandomCase r(seed);
            const int channels = r.pick(1, 4);
            CHANNEL_COUNT = channels;
            MotorUnitTemplate t = r.make_template(channels);
            const DataSegment segment(r.make_data(channels), r.pick(0, 300), 1);
            // The range of positions reaches 15 samples before the segment and 15 past its end.
            const int position = r.pick(-15, segment.length() + 15);
            const int span = r.pick(0, 12);
            const int channel = r.pick(0, channels - 1);
            const Outcome fast = outcome_of([&] {
                double min_energy = 0.0;
                int best = 0;
                const double score = t.best_match(segment, position, channel, min_energy, best, span);
                // The best position goes into the bit comparison as a double, together with the
                // score and the minimum energy.
                return std::vector<double>{score, min_energy, static_cast<double>(best)};
            });
            const Outcome literal = outcome_of([&] {
                double min_energy = 0.0;
                int best = 0;
                const double score = literal_best_match(t, segment, position, channel, min_energy, best, span);
                return std::vector<double>{score, min_energy, static_cast<double>(best)};
            });
            ASSERT_EQ(fast, literal) << "seed " << seed << ": " << describe(fast) << "vs " << describe(literal);
            ++compared;
            // Counts the cases where a shift was actually chosen, not cases that threw or had no
            // shifts.
            if (literal.error.empty() && literal.values[2] >= 0) ++with_shifts;
        }
        // Most cases must actually have tried shifts, not only thrown.
        EXPECT_GT(with_shifts, compared / 2);
    });
}

TEST_F(FittingLiteralTest, BestMatchTiesAndEdgesAsTheLiteralSum) {
    // Data equal to the template at two shifts (a tie, the earlier wins),
    // the span running past both ends, and a segment without samples.
    MotorUnitTemplate t = template_test::unit_template();
    t.hazard_disabled_ = true;
    // The template is placed at sample 10, and from sample 20 on the data come from a copy placed
    // at 25, so it appears twice.
    MultiChannelSignal twice = template_test::unit_samples(40, 10);
    const MultiChannelSignal second = template_test::unit_samples(40, 25);
    for (int c = 0; c < 2; ++c)
        for (int i = 20; i < 40; ++i) twice[c][i] = second[c][i];
    CHANNEL_COUNT = 2;
    struct Case {
        const char* name;
        MultiChannelSignal data;
        int position;
        int span;
    };
    const Case cases[] = {
        {"tie between 10 and 25", twice, 17, 8},
        {"span past both ends", twice, 35, 40},
        {"no samples", MultiChannelSignal(2), 0, 3},
    };
    for_each_match_kernel([&] {
        for (const Case& c : cases) {
            const DataSegment segment(c.data, 0, 1);
            double fast_energy = 0.0, literal_energy = 0.0;
            int fast_best = 0, literal_best = 0;
            const double fast = t.best_match(segment, c.position, 0, fast_energy, fast_best, c.span);
            const double literal =
                literal_best_match(t, segment, c.position, 0, literal_energy, literal_best, c.span);
            EXPECT_TRUE(same_bits(fast, literal)) << c.name;
            EXPECT_TRUE(same_bits(fast_energy, literal_energy)) << c.name;
            EXPECT_EQ(fast_best, literal_best) << c.name;
        }
        // The tie: both exact placements score 0; the earlier one is kept.
        const DataSegment segment(twice, 0, 1);
        double energy = 0.0;
        int best = 0;
        t.best_match(segment, 17, 0, energy, best, 8);
        EXPECT_EQ(best, 10);
        EXPECT_EQ(energy, 0.0);
    });
}

TEST_F(FittingLiteralTest, FitAndResidualDistancesAreTheLiteralSumsBitForBit) {
    // Counts accepted fits, so the test proves that the acceptance path ran at least once.
    int accepted = 0;
    for (unsigned seed = 1; seed <= 3000; ++seed) {
        RandomCase r(seed);
        const int channels = r.pick(1, 4);
        CHANNEL_COUNT = channels;
        MotorUnitTemplate t = r.make_template(channels);
        const DataSegment segment(r.make_data(channels), r.pick(0, 300), 1);
        const int position = r.pick(-15, segment.length() + 15);
        const int channel = r.pick(0, channels - 1);
        const double scale = r.chance(0.05) ? 0.0 : r.real(-2.0, 2.0);
        // Either k = 1e9, which accepts nearly every finite fit, or a tight 0.5, so both outcomes
        // occur.
        const double k = r.chance(0.5) ? 1e9 : 0.5;

        const Outcome fast_fit = outcome_of([&] {
            double s = 0.0, e = 0.0;
            const bool ok = t.fit(segment, position, channel, k, k, k, s, e);
            return std::vector<double>{ok ? 1.0 : 0.0, s, e};
        });
        const Outcome literal_fit_outcome = outcome_of([&] {
            double s = 0.0, e = 0.0;
            const bool ok = literal_fit(t, segment, position, channel, k, k, k, s, e);
            return std::vector<double>{ok ? 1.0 : 0.0, s, e};
        });
        ASSERT_EQ(fast_fit, literal_fit_outcome)
            << "fit, seed " << seed << ": " << describe(fast_fit) << "vs " << describe(literal_fit_outcome);
        if (literal_fit_outcome.error.empty() && literal_fit_outcome.values[0] == 1.0) ++accepted;

        const Outcome fast_distance =
            outcome_of([&] { return std::vector<double>{t.residual_distance(segment, position, channel, scale)}; });
        const Outcome literal_distance = outcome_of(
            [&] { return std::vector<double>{literal_residual_distance(t, segment, position, channel, scale)}; });
        ASSERT_EQ(fast_distance, literal_distance) << "residual_distance, seed " << seed;

        const Outcome fast_scaled =
            outcome_of([&] { return std::vector<double>{t.residual_distance_scaled(segment, position, scale)}; });
        const Outcome literal_scaled = outcome_of(
            [&] { return std::vector<double>{literal_residual_distance_scaled(t, segment, position, scale)}; });
        ASSERT_EQ(fast_scaled, literal_scaled) << "residual_distance_scaled, seed " << seed;
    }
    EXPECT_GT(accepted, 0);
}

TEST_F(FittingLiteralTest, EmptySupportIntervalThrowsInBothForms) {
    MotorUnitTemplate t = template_test::unit_template();
    // Only the empty flag of channel 1's interval is set; its bounds are unchanged. Both
    // best_match and fit must throw EmptyIntervalEx in both forms.
    t.support_intervals_[1].empty = true;
    CHANNEL_COUNT = 2;
    const DataSegment segment(template_test::unit_samples(), 0, 1);
    double energy = 0.0, s = 0.0, e = 0.0;
    int best = 0;
    EXPECT_THROW(t.best_match(segment, 10, 0, energy, best, 2), EmptyIntervalEx);
    EXPECT_THROW(literal_best_match(t, segment, 10, 0, energy, best, 2), EmptyIntervalEx);
    EXPECT_THROW(t.fit(segment, 10, 0, 1.0, 1.0, 1.0, s, e), EmptyIntervalEx);
    EXPECT_THROW(literal_fit(t, segment, 10, 0, 1.0, 1.0, 1.0, s, e), EmptyIntervalEx);
}

}  // namespace
