// The pair search for a peak that two known units explain together.
#include "processing/states/resolve_superposition_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/knowledge_base.h"
#include "model/process_values.h"
#include "model/exceptions.h"
#include "processing/states/state_machine.h"
#include "signal/multichannel_routines.h"
#include "support/state_test_support.h"
#include "support/superposition_test_support.h"

using namespace state_test;
using namespace superposition_test;

namespace {

constexpr int kStart = 5000;
constexpr int kNumber = 4;
constexpr int kLength = 80;

class ResolveSuperpositionTest : public StateTest {
protected:
    // X (id 0) and Y (id 1), both last fired 0.4 s before the segment: well
    // inside the 5 s window and beyond 3.6 mean intervals, so that the
    // hazard is the plain rate 1 / 0.05 s whatever the shift.
    void SetUp() override {
        StateTest::SetUp();
        kb().templates_[0] = established(x_firing(), kStart - 20000);
        kb().templates_[1] = established(y_firing(), kStart - 20000);
        parameters().half_span = 2;
        parameters().super_thresh = 1.0;
    }

    MotorUnitTemplate& x() { return kb().templates_.at(0); }
    MotorUnitTemplate& y() { return kb().templates_.at(1); }

    // The segment's samples: X firing with its peak at sample 30 and Y five
    // samples later, at amplitudes sx and sy. The context is prepared on it,
    // with the peak given and the record that an unmatched peak leaves.
    void overlap(double sx, double sy, int peak_sample = 30) {
        MultiChannelSignal samples = zeros(2, kLength);
        place(samples, x(), 30, sx);
        place(samples, y(), 35, sy);
        samples_ = samples;
        prepare(make_segment(samples, kStart, kNumber, 1.0));
        context().peak_ = Peak{0, std::fabs(samples[0][peak_sample]), peak_sample, true};
        DetectionRecord r;
        r.class_code = 5;
        r.fit_kind = 0;
        r.template_id = 0;
        r.time = kStart + peak_sample;
        r.segment = kNumber;
        context().record_ = r;
    }

    // Values that a pass may have left in the context before this visit.
    void mark_context() {
        context().superposition_ = SuperpositionFit{7, 8, 9, 10, 11, 12, zeros(2, 3)};
        context().interval_ = Interval{3, 4, false};
    }

    void expect_context_unmarked(const std::string& name) {
        const SuperpositionFit& f = context().superposition_;
        EXPECT_EQ(f.template_a, 7) << name;
        EXPECT_EQ(f.template_b, 8) << name;
        EXPECT_EQ(f.shift_a, 9) << name;
        EXPECT_EQ(f.shift_b, 10) << name;
        EXPECT_EQ(f.sample, 11) << name;
        EXPECT_EQ(f.channel, 12) << name;
        EXPECT_EQ(f.signal, zeros(2, 3)) << name;
        EXPECT_EQ(context().interval_.first, 3) << name;
        EXPECT_EQ(context().interval_.last, 4) << name;
    }

    MultiChannelSignal samples_;
};

// The pair cost written out from its definition, one sample at a time.
double literal_pair_cost(const MultiChannelSignal& s, const MultiChannelSignal& r,
                         const MotorUnitTemplate& a, const MotorUnitTemplate& b, int sa, int sb,
                         int ch, int smp, double hazard) {
    int m = 0;
    for (int i = 0; i < static_cast<int>(s[ch].size()); ++i) {
        if (std::fabs(s[ch][i]) > std::fabs(s[ch][m])) m = i;
    }
    double sum = 0.0;
    for (int c = 0; c < static_cast<int>(r.size()); ++c) {
        const int f = a.support_intervals_[c].first;
        const int l = a.support_intervals_[c].last;
        for (int k = 0; k <= l - f; k += 2) {
            const int i = f - a.shape_abs_peaks_[ch] + m + sa + k;
            const double rv = (i >= 0 && i < static_cast<int>(r[c].size())) ? r[c][i] : 0.0;
            const int j = i + b.shape_abs_peaks_[ch] - sb - smp;
            const double bv = (j >= 0 && j < static_cast<int>(b.shape_[c].size())) ? b.shape_[c][j] : 0.0;
            sum += (rv - bv) * (rv - bv);
        }
    }
    return sum / a.short_energy_ - TEMPLATE_PARAMETERS.noise * std::log(hazard);
}

// ---- The search and the first unit's fit ----

TEST_F(ResolveSuperpositionTest, FindsTheOverlappingPairAndFitsItsFirstUnit) {
    struct Case {
        const char* name;
        int peak_sample;  // where the peak search put the peak
        int shift_a;      // the shift that puts X back on its firing
    };
    // X's peak sample is 6 on both channels, so its firing time is the
    // sample of its peak whatever the shift that found it. (The cost looks
    // at B's fit around the window's peak only, so a peak further off can
    // be paired at a shift that leaves X's residue outside that stretch.)
    const Case cases[] = {
        {"peak on X's peak", 30, 0},
        {"peak one sample late", 31, -1},
    };
    for (const Case& c : cases) {
        renew_context();
        x().scale_ = 0.0;
        x().fit_error_ = 7.0;
        overlap(1.0, 1.0, c.peak_sample);
        ResolveSuperpositionState& state = ResolveSuperpositionState::instance();
        state.process(context());

        EXPECT_EQ(state.outcome_, 2) << c.name;
        const SuperpositionFit& f = context().superposition_;
        EXPECT_EQ(f.template_a, 0) << c.name;
        EXPECT_EQ(f.template_b, 1) << c.name;
        EXPECT_EQ(f.shift_a, c.shift_a) << c.name;
        EXPECT_EQ(f.shift_b, 0) << c.name;
        // The window minus X is Y alone: its largest sample is Y's peak.
        const Interval& window = context().interval_;
        EXPECT_EQ(f.channel, 1) << c.name;
        EXPECT_EQ(f.sample, 35 - window.first) << c.name;
        ASSERT_FALSE(window.empty) << c.name;
        EXPECT_LE(window.first, 28) << c.name;
        EXPECT_GE(window.last, 38) << c.name;
        EXPECT_EQ(f.signal, extract_interval(samples_, window)) << c.name;
        // The search's cost of the winning pair is fit_pair's, bit for bit.
        MultiChannelSignal rest = f.signal;
        remove(rest, x().shape_, c.peak_sample - window.first + f.shift_a, x().peak_sample(), 1.0);
        EXPECT_EQ(state.best_cost_,
                  ResolveSuperpositionState::fit_pair(f.signal, rest, x(), y(), f.shift_a, f.shift_b,
                                                      f.channel, f.sample, kStart + c.peak_sample))
            << c.name;

        const DetectionRecord& r = context().record_;
        EXPECT_EQ(r.template_id, 0) << c.name;
        EXPECT_EQ(r.fit_kind, 2) << c.name;
        EXPECT_EQ(r.class_code, 7) << c.name;
        EXPECT_DOUBLE_EQ(r.scale, 1.0) << c.name;
        EXPECT_NEAR(r.error, 0.0, 1e-7) << c.name;
        EXPECT_EQ(r.scale, x().scale_) << c.name;
        EXPECT_EQ(r.error, x().fit_error_) << c.name;
        EXPECT_EQ(r.channel, 0) << c.name;
        EXPECT_EQ(r.time, kStart + 30) << c.name;
        EXPECT_EQ(state.next()->id(), DOUBLE_STRIKE_STATE) << c.name;
    }
}

TEST_F(ResolveSuperpositionTest, TheSearchComparesAroundTheWindowsOwnPeak) {
    // X's trough on channel 1 (-11) is the window's largest sample there,
    // while the window minus X peaks at Y's peak: the costs are laid out
    // from the former. With Y at 0.8 the winning pair's cost depends on it.
    MultiChannelSignal deep = x_firing();
    deep[1][20] = -11.0;
    kb().templates_[0] = established(deep, kStart - 20000);
    kb().templates_[0].id_ = 0;
    overlap(1.0, 0.8);
    ResolveSuperpositionState& state = ResolveSuperpositionState::instance();
    state.process(context());
    const SuperpositionFit& f = context().superposition_;
    ASSERT_EQ(f.template_a, 0);
    ASSERT_EQ(f.channel, 1);
    const int p = 30 - context().interval_.first;
    MultiChannelSignal rest = f.signal;
    remove(rest, x().shape_, p + f.shift_a, x().peak_sample(), 1.0);
    int largest_s = 0;
    int largest_rest = 0;
    for (int i = 0; i < static_cast<int>(rest[1].size()); ++i) {
        if (std::fabs(f.signal[1][i]) > std::fabs(f.signal[1][largest_s])) largest_s = i;
        if (std::fabs(rest[1][i]) > std::fabs(rest[1][largest_rest])) largest_rest = i;
    }
    ASSERT_NE(largest_s, largest_rest);
    EXPECT_EQ(state.best_cost_,
              ResolveSuperpositionState::fit_pair(f.signal, rest, x(), kb().templates_.at(f.template_b),
                                                  f.shift_a, f.shift_b, f.channel, f.sample, kStart + 30));
}

TEST_F(ResolveSuperpositionTest, TheWindowIsTheActiveSpanAroundThePeak) {
    overlap(1.0, 1.0);
    ResolveSuperpositionState::instance().process(context());
    // Backward from 30 (peak 12, so |x| >= 1.2 or a change of 0.7 from the
    // last active sample is active): 28 (change 4) and 27 (change 1) are
    // active, 26 and 25 quiet, so the span starts at 25 - 1. Forward, Y is
    // active up to 38 and 39 changes by 1; 40 and 41 are quiet: 41 + 1.
    EXPECT_EQ(context().interval_.first, 24);
    EXPECT_EQ(context().interval_.last, 42);
    EXPECT_FALSE(context().interval_.empty);
}

TEST_F(ResolveSuperpositionTest, ARejectedFirstFitStillLeavesThePair) {
    struct Case {
        const char* name;
        bool bound_energy;
        int outcome;
    };
    const Case cases[] = {
        {"nothing subtracted yet: new template", false, 0},
        {"something subtracted: unresolved", true, 1},
    };
    for (const Case& c : cases) {
        renew_context();
        x().scale_ = 0.75;
        x().fit_error_ = 0.125;
        // X at 1.5 is found, but its scale lies outside 1 +- 0.3.
        parameters().super_thresh = 0.3;
        overlap(1.5, 1.0);
        if (c.bound_energy) context().peak_bound_[1][70] = 0.5;
        const DetectionRecord before = context().record_;
        ResolveSuperpositionState& state = ResolveSuperpositionState::instance();
        state.process(context());

        EXPECT_EQ(state.outcome_, c.outcome) << c.name;
        EXPECT_EQ(context().superposition_.template_a, 0) << c.name;
        EXPECT_EQ(context().superposition_.template_b, 1) << c.name;
        EXPECT_FALSE(context().interval_.empty) << c.name;
        EXPECT_FALSE(context().superposition_.signal.empty()) << c.name;
        EXPECT_EQ(context().record_.class_code, before.class_code) << c.name;
        EXPECT_EQ(context().record_.fit_kind, 0) << c.name;
        EXPECT_EQ(context().record_.time, before.time) << c.name;
        // A rejected fit leaves the template's last accepted one.
        EXPECT_EQ(x().scale_, 0.75) << c.name;
        EXPECT_EQ(x().fit_error_, 0.125) << c.name;
    }
}

// ---- Which templates take part ----

TEST_F(ResolveSuperpositionTest, EligibilityDecidesWhichTemplatesArePaired) {
    const int window = 250000;  // 5 s at 50 kHz
    struct Case {
        const char* name;
        int firing_count;
        int segment;
        int last_firing;
        bool hazard_disabled;
        bool paired;
    };
    const Case cases[] = {
        {"established", 5, 99, kStart - 20000, false, true},
        {"never counted a firing", 0, 99, kStart - 20000, false, true},
        {"single firing", 1, 99, kStart - 20000, false, false},
        {"matched in this segment", 5, kNumber, kStart - 20000, false, false},
        // The window is measured from the segment's start, not the peak's.
        {"exactly 5 s before the segment", 5, 99, kStart - window, false, true},
        {"one sample more", 5, 99, kStart - window - 1, false, false},
        {"5 s after the segment start", 5, 99, kStart + window, false, true},
        {"one sample more after", 5, 99, kStart + window + 1, false, false},
        {"far, but without interval statistics", 5, 99, kStart - 10 * window, true, true},
    };
    for (const Case& c : cases) {
        renew_context();
        MotorUnitTemplate& t = y();
        t.firing_count_ = c.firing_count;
        t.segment_ = c.segment;
        t.last_firing_ = c.last_firing;
        t.hazard_disabled_ = c.hazard_disabled;
        overlap(1.0, 1.0);
        mark_context();
        ResolveSuperpositionState& state = ResolveSuperpositionState::instance();
        state.process(context());
        if (c.paired) {
            EXPECT_EQ(context().superposition_.template_a, 0) << c.name;
            EXPECT_EQ(context().superposition_.template_b, 1) << c.name;
        } else {
            // X alone: no pair, and nothing subtracted yet.
            EXPECT_EQ(state.outcome_, 0) << c.name;
            expect_context_unmarked(c.name);
        }
    }
}

TEST_F(ResolveSuperpositionTest, WithOneEligibleTemplateThereIsNoPair) {
    struct Case {
        const char* name;
        bool bound_energy;
        int outcome;
        int next;
    };
    const Case cases[] = {
        {"nothing subtracted yet: new template", false, 0, CREATE_CCT_STATE},
        {"something subtracted: unresolved", true, 1, STORE_DETECTION_STATE},
    };
    for (const Case& c : cases) {
        renew_context();
        x().firing_count_ = 1;
        overlap(1.0, 1.0);
        if (c.bound_energy) context().peak_bound_[0][5] = 0.25;
        mark_context();
        const DetectionRecord before = context().record_;
        ResolveSuperpositionState& state = ResolveSuperpositionState::instance();
        state.process(context());
        EXPECT_EQ(state.outcome_, c.outcome) << c.name;
        EXPECT_EQ(state.next()->id(), c.next) << c.name;
        expect_context_unmarked(c.name);
        EXPECT_EQ(context().record_.class_code, before.class_code) << c.name;
        EXPECT_EQ(context().record_.template_id, before.template_id) << c.name;
    }
}

// ---- Ties ----

TEST_F(ResolveSuperpositionTest, OnEqualCostsTheFirstPairFoundWins) {
    // Three copies of X: every ordered pair costs the same as the pair with
    // the ids swapped, so only the order of the search decides.
    kb().templates_.clear();
    for (int id = 0; id < 3; ++id) {
        MotorUnitTemplate t = established(x_firing(), kStart - 20000);
        t.id_ = id;
        kb().templates_[id] = t;
    }
    MultiChannelSignal samples = zeros(2, kLength);
    place(samples, x(), 30);
    place(samples, x(), 36, 0.5);
    prepare(make_segment(samples, kStart, kNumber, 1.0));
    context().peak_ = Peak{0, 12.0, 30, true};
    ResolveSuperpositionState::instance().process(context());
    EXPECT_EQ(context().superposition_.template_a, 0);
    EXPECT_EQ(context().superposition_.template_b, 1);
}

TEST_F(ResolveSuperpositionTest, WhenAllCostsAreEqualTheLowestIdsAndShiftsWin) {
    struct Case {
        const char* name;
        int half_span;
    };
    const Case cases[] = {{"span 1", 1}, {"span 3", 3}};
    for (const Case& c : cases) {
        renew_context();
        kb().templates_[2] = established(x_firing(), kStart - 20000);
        kb().templates_[2].id_ = 2;
        // Supports far before the window: every compared sample is 0.0 on
        // both sides, so each pair costs exactly -noise x ln(1 / 0.05).
        for (auto& entry : kb().templates_) {
            for (Interval& support : entry.second.support_intervals_) support = Interval{-100, -97, false};
        }
        parameters().half_span = c.half_span;
        overlap(1.0, 1.0);
        ResolveSuperpositionState& state = ResolveSuperpositionState::instance();
        state.process(context());
        EXPECT_DOUBLE_EQ(state.best_cost_, -TEMPLATE_PARAMETERS.noise * std::log(1.0 / 0.05)) << c.name;
        const SuperpositionFit& f = context().superposition_;
        EXPECT_EQ(f.template_a, 0) << c.name;
        EXPECT_EQ(f.shift_a, -c.half_span) << c.name;
        EXPECT_EQ(f.template_b, 1) << c.name;
        EXPECT_EQ(f.shift_b, -c.half_span) << c.name;
    }
}

// ---- The pair cost ----

TEST_F(ResolveSuperpositionTest, ThePairCostFollowsItsDefinition) {
    overlap(1.0, 0.8);
    const Interval window{24, 42, false};
    const MultiChannelSignal s = extract_interval(samples_, window);
    const int pos = kStart + 30;
    struct Case {
        const char* name;
        int sa;
        int sb;
        int ch;
        int smp;
    };
    // The largest |S| on channel 1 is Y's peak, on channel 0 X's; far
    // shifts and samples read past both ends of R and of B's shape.
    const Case cases[] = {
        {"true pair", 0, 0, 1, 11},
        {"shifted", 1, -2, 1, 11},
        {"on X's channel", -2, 1, 0, 6},
        {"reads before R", -20, 0, 1, 11},
        {"reads past R", 25, 3, 0, 2},
        {"B far away", 0, -30, 1, 40},
    };
    for (const Case& c : cases) {
        MultiChannelSignal r = s;
        remove(r, x().shape_, 6 + c.sa, x().peak_sample(), 1.0);
        const double expected = literal_pair_cost(s, r, x(), y(), c.sa, c.sb, c.ch, c.smp, 1.0 / 0.05);
        const double cost = ResolveSuperpositionState::fit_pair(s, r, x(), y(), c.sa, c.sb, c.ch, c.smp, pos);
        EXPECT_DOUBLE_EQ(cost, expected) << c.name;
    }
}

TEST_F(ResolveSuperpositionTest, TheTruePairLeavesOnlyTheHazardTerm) {
    overlap(1.0, 1.0);
    const MultiChannelSignal s = extract_interval(samples_, Interval{24, 42, false});
    MultiChannelSignal r = s;
    remove(r, x().shape_, 6, x().peak_sample(), 1.0);
    EXPECT_DOUBLE_EQ(ResolveSuperpositionState::fit_pair(s, r, x(), y(), 0, 0, 1, 11, kStart + 30),
                     -TEMPLATE_PARAMETERS.noise * std::log(1.0 / 0.05));
}

TEST_F(ResolveSuperpositionTest, AnEmptySupportIntervalIsRefused) {
    overlap(1.0, 1.0);
    const MultiChannelSignal s = extract_interval(samples_, Interval{24, 42, false});
    x().support_intervals_[1] = Interval{};
    EXPECT_THROW(ResolveSuperpositionState::fit_pair(s, s, x(), y(), 0, 0, 1, 11, kStart + 30),
                 EmptyIntervalEx);
}

// The search prices every shift of B in one pass; each of its costs must be
// fit_pair's (the literal per-shift sum) bit for bit, errors included, on
// random windows and templates: shifts that read past both ends of R and of
// B's shape, NaN samples, equal costs from small integer samples.
TEST_F(ResolveSuperpositionTest, AllShiftsInOnePassAreFitPairBitForBit) {
    std::mt19937 gen(11u);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
    auto value = [&](bool integers) {
        return integers ? static_cast<double>(pick(-2, 2)) : std::uniform_real_distribution<double>(-9.0, 9.0)(gen);
    };
    auto random_template = [&](int channels, bool integers) {
        MotorUnitTemplate t;
        const int length = pick(3, 25);
        t.shape_.assign(channels, std::vector<double>(length));
        t.support_intervals_.assign(channels, Interval{});
        t.shape_abs_peaks_.assign(channels, 0);
        for (int c = 0; c < channels; ++c) {
            for (double& v : t.shape_[c]) v = value(integers);
            t.shape_abs_peaks_[c] = pick(0, length - 1);
            const int first = pick(0, length - 1);
            t.support_intervals_[c] = Interval{first, pick(first, length - 1), pick(0, 30) == 0};
        }
        t.short_energy_ = std::uniform_real_distribution<double>(0.5, 90.0)(gen);
        t.last_firing_ = pick(kStart - 3000, kStart + 3000);
        t.mean_ipi_ = std::uniform_real_distribution<double>(0.0, 0.06)(gen);
        t.var_ipi_ = std::uniform_real_distribution<double>(1e-6, 1e-4)(gen);
        return t;
    };
    auto bits_equal = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };

    int compared = 0;
    for (int round = 0; round < 2000; ++round) {
        const int channels = pick(1, 3);
        const bool integers = pick(0, 1) == 1;
        const MotorUnitTemplate a = random_template(channels, integers);
        const MotorUnitTemplate b = random_template(channels, integers);
        const int length = pick(1, 40);
        MultiChannelSignal s(channels, std::vector<double>(length));
        MultiChannelSignal r(channels, std::vector<double>(length));
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < length; ++i) {
                s[c][i] = value(integers);
                r[c][i] = value(integers);
            }
        if (pick(0, 9) == 0) r[pick(0, channels - 1)][pick(0, length - 1)] = std::nan("");
        const int half_span = pick(-1, 6);
        const int shift_a = pick(-6, 6);
        const int channel = pick(0, channels - 1);
        const int sample = pick(-10, length + 10);
        const int position = kStart + pick(-20, 20);

        std::vector<double> costs;
        std::string fast_error;
        try {
            ResolveSuperpositionState::fit_pair_shifts(s, r, a, b, shift_a, half_span, channel, sample, position,
                                                       costs);
        } catch (const Exception& e) {
            fast_error = e.what();
        }
        if (fast_error.empty()) {
            ASSERT_EQ(costs.size(), half_span >= 0 ? 2u * half_span + 1 : 0u) << round;
        }
        for (int shift_b = -half_span; shift_b <= half_span; ++shift_b) {
            std::string literal_error;
            double literal = 0.0;
            try {
                literal = ResolveSuperpositionState::fit_pair(s, r, a, b, shift_a, shift_b, channel, sample, position);
            } catch (const Exception& e) {
                literal_error = e.what();
            }
            ASSERT_EQ(fast_error, literal_error) << round;
            if (!literal_error.empty()) continue;
            const double fast = costs[static_cast<std::size_t>(shift_b + half_span)];
            ASSERT_TRUE(bits_equal(fast, literal)) << "round " << round << " shift " << shift_b << ": " << fast
                                                   << " vs " << literal;
            ++compared;
        }
    }
    EXPECT_GT(compared, 5000);
}

// The search written out from its definition: every ordered pair at every
// pair of shifts, costed one at a time by fit_pair, the first of the lowest
// costs kept.
ResolveSuperpositionState::PairChoice literal_search(const MultiChannelSignal& window, int peak_index, int position,
                                                     const std::vector<const MotorUnitTemplate*>& candidates,
                                                     int half_span) {
    ResolveSuperpositionState::PairChoice choice;
    for (const MotorUnitTemplate* a : candidates) {
        for (int shift_a = -half_span; shift_a <= half_span; ++shift_a) {
            MultiChannelSignal r = window;
            subtract_scaled(r, a->shape_, peak_index + shift_a, a->peak_sample(), 1.0);
            int channel = -1;
            int sample = -1;
            double largest = 0.0;
            max_abs_location(r, channel, sample, largest);
            if (channel < 0) continue;
            for (const MotorUnitTemplate* b : candidates) {
                if (b == a) continue;
                for (int shift_b = -half_span; shift_b <= half_span; ++shift_b) {
                    const double cost =
                        ResolveSuperpositionState::fit_pair(window, r, *a, *b, shift_a, shift_b, channel, sample, position);
                    if (cost < choice.cost) {
                        choice = {true, cost, a->id_, b->id_, shift_a, shift_b, channel, sample, 0};
                    }
                }
            }
        }
    }
    return choice;
}

// The search gives up on shifts of B that cannot beat the best pair so far;
// what it chooses must be what costing every pair chooses, bit for bit, on
// random overlaps of two of a handful of templates: windows of two placed
// templates and noise (so that most pairs are given up early), copies of a
// template under another id and small integer samples (equal costs, where
// the first pair must win), NaN samples, empty support intervals (the error
// of the full search), energies that are not positive (nothing may be given
// up) and hazards that vary with the shift.
TEST_F(ResolveSuperpositionTest, TheSearchChoosesWhatCostingEveryPairChooses) {
    std::mt19937 gen(23u);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
    auto real = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(gen); };
    auto bits_equal = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };

    std::int64_t given_up = 0;
    int found = 0;
    int ties = 0;
    int errors = 0;
    for (int round = 0; round < 600; ++round) {
        const int channels = pick(1, 4);
        const bool integers = pick(0, 2) == 0;
        auto value = [&]() { return integers ? static_cast<double>(pick(-3, 3)) : real(-10.0, 10.0); };
        const int count = pick(1, 6);
        std::vector<MotorUnitTemplate> templates;
        std::vector<int> source;  // the id each template was copied from (its own when not a copy)
        for (int id = 0; id < count; ++id) {
            if (id > 0 && pick(0, 4) == 0) {
                // The same unit under another id: every cost with it ties.
                const int from = pick(0, id - 1);
                templates.push_back(templates[static_cast<std::size_t>(from)]);
                templates.back().id_ = id;
                source.push_back(source[static_cast<std::size_t>(from)]);
                continue;
            }
            source.push_back(id);
            MotorUnitTemplate t;
            t.id_ = id;
            const int length = pick(4, 30);
            t.shape_.assign(channels, std::vector<double>(length));
            t.support_intervals_.assign(channels, Interval{});
            t.shape_abs_peaks_.assign(channels, 0);
            double energy = 0.0;
            for (int c = 0; c < channels; ++c) {
                for (double& v : t.shape_[c]) v = value();
                t.shape_abs_peaks_[c] = pick(0, length - 1);
                const int first = pick(0, length - 1);
                t.support_intervals_[c] = Interval{first, pick(first, length - 1), pick(0, 150) == 0};
                for (int i = first; i <= t.support_intervals_[c].last; ++i) energy += t.shape_[c][i] * t.shape_[c][i];
            }
            const int energy_kind = pick(0, 30);
            t.short_energy_ = energy_kind == 0 ? 0.0 : energy_kind == 1 ? -energy : energy + 0.5;
            t.last_firing_ = kStart - pick(500, 4000);
            t.mean_ipi_ = real(0.0, 0.06);
            t.var_ipi_ = real(1e-6, 1e-4);
            templates.push_back(t);
        }
        const int length = pick(8, 60);
        MultiChannelSignal window(channels, std::vector<double>(length, 0.0));
        for (int c = 0; c < channels; ++c)
            for (double& v : window[c]) v = integers ? static_cast<double>(pick(-1, 1)) : real(-1.0, 1.0);
        const int peak_index = pick(0, length - 1);
        place(window, templates[static_cast<std::size_t>(pick(0, count - 1))], peak_index);
        place(window, templates[static_cast<std::size_t>(pick(0, count - 1))], peak_index + pick(-6, 6));
        if (pick(0, 40) == 0) window[pick(0, channels - 1)][pick(0, length - 1)] = std::nan("");
        const int half_span = pick(0, 12) == 0 ? pick(-1, 0) : pick(1, 9);
        const int position = kStart + pick(-20, 20);

        std::vector<const MotorUnitTemplate*> candidates;
        for (const MotorUnitTemplate& t : templates) candidates.push_back(&t);

        ResolveSuperpositionState::PairChoice fast;
        ResolveSuperpositionState::PairChoice literal;
        std::string fast_error;
        std::string literal_error;
        try {
            fast = ResolveSuperpositionState::search_pairs(window, peak_index, position, candidates, half_span);
        } catch (const Exception& e) {
            fast_error = e.what();
        }
        try {
            literal = literal_search(window, peak_index, position, candidates, half_span);
        } catch (const Exception& e) {
            literal_error = e.what();
        }
        ASSERT_EQ(fast_error, literal_error) << "round " << round;
        if (!literal_error.empty()) {
            ++errors;
            continue;
        }
        ASSERT_EQ(fast.found, literal.found) << "round " << round;
        ASSERT_TRUE(bits_equal(fast.cost, literal.cost)) << "round " << round << ": " << fast.cost << " vs "
                                                          << literal.cost;
        ASSERT_EQ(fast.a, literal.a) << "round " << round;
        ASSERT_EQ(fast.b, literal.b) << "round " << round;
        ASSERT_EQ(fast.shift_a, literal.shift_a) << "round " << round;
        ASSERT_EQ(fast.shift_b, literal.shift_b) << "round " << round;
        ASSERT_EQ(fast.channel, literal.channel) << "round " << round;
        ASSERT_EQ(fast.sample, literal.sample) << "round " << round;
        given_up += fast.groups_given_up;
        if (literal.found) ++found;
        // A copy of the chosen B under a later id costs the same: the tie
        // went to the lower id.
        if (literal.found) {
            for (int id = literal.b + 1; id < count; ++id) {
                if (id != literal.a && source[static_cast<std::size_t>(id)] == source[static_cast<std::size_t>(literal.b)])
                    ++ties;
            }
        }
    }
    // The rounds reached every path: pairs chosen, groups given up, ties, errors.
    EXPECT_GT(found, 300);
    EXPECT_GT(given_up, 1000);
    EXPECT_GT(ties, 10);
    EXPECT_GT(errors, 0);
}

// A unit whose intervals vary by only 1 % of their mean: its hazard is
// exactly 0 at 0.6 of the mean, and with p_miss 0 it is 0/0 at 1.4 of it.
TEST_F(ResolveSuperpositionTest, AHazardThatUnderflowsOnlyPenalisesThePair) {
    struct Case {
        const char* name;
        double p_miss;
        int since;  // samples from A's last firing to the peak (0.05 s = 2500)
        bool nan;
    };
    const Case cases[] = {
        {"hazard 0 at 0.6 of the mean", 0.1, 1500, false},
        {"hazard 0/0 at 1.4 of the mean", 0.0, 3500, true},
    };
    for (const Case& c : cases) {
        renew_context();
        TEMPLATE_PARAMETERS.p_miss = c.p_miss;
        for (auto& entry : kb().templates_) {
            entry.second.mean_ipi_ = 0.05;
            entry.second.var_ipi_ = (0.01 * 0.05) * (0.01 * 0.05);
            entry.second.last_firing_ = kStart + 30 - c.since;
        }
        overlap(1.0, 1.0);
        const double h = x().ipi_hazard(c.since * 2e-5);
        if (c.nan) {
            ASSERT_TRUE(std::isnan(h)) << c.name;
        } else {
            ASSERT_EQ(h, 0.0) << c.name;
        }

        const MultiChannelSignal s = extract_interval(samples_, Interval{24, 42, false});
        MultiChannelSignal r = s;
        remove(r, x().shape_, 6 + 1, x().peak_sample(), 1.0);
        // At shift 1 the interval is one sample longer: still no hazard.
        const double expected = literal_pair_cost(s, r, x(), y(), 1, -1, 1, 11, 0.001);
        double cost = 0.0;
        EXPECT_NO_THROW(cost = ResolveSuperpositionState::fit_pair(s, r, x(), y(), 1, -1, 1, 11, kStart + 30))
            << c.name;
        EXPECT_DOUBLE_EQ(cost, expected) << c.name;

        // The whole search runs through, and the floor is the same for every
        // pair, so the true pair still wins.
        ResolveSuperpositionState& state = ResolveSuperpositionState::instance();
        EXPECT_NO_THROW(state.process(context())) << c.name;
        EXPECT_EQ(state.outcome_, 2) << c.name;
        EXPECT_EQ(context().superposition_.template_a, 0) << c.name;
        EXPECT_EQ(context().superposition_.template_b, 1) << c.name;
        EXPECT_EQ(context().superposition_.shift_a, 0) << c.name;
    }
}

// Templates without short energy make every cost +inf (or NaN where the
// compared samples are all zero): no pair is ever remembered, and none is
// used.
TEST_F(ResolveSuperpositionTest, WhenNoCostIsFiniteNoPairIsUsed) {
    struct Case {
        const char* name;
        bool bound_energy;
        int outcome;
    };
    const Case cases[] = {
        {"nothing subtracted yet", false, 0},
        {"something subtracted", true, 1},
    };
    for (const Case& c : cases) {
        renew_context();
        for (auto& entry : kb().templates_) entry.second.short_energy_ = 0.0;
        overlap(1.0, 1.0);
        if (c.bound_energy) context().peak_bound_[0][1] = 1.0;
        mark_context();
        const DetectionRecord before = context().record_;
        ResolveSuperpositionState& state = ResolveSuperpositionState::instance();
        EXPECT_NO_THROW(state.process(context())) << c.name;
        EXPECT_FALSE(state.found_) << c.name;
        EXPECT_EQ(state.outcome_, c.outcome) << c.name;
        expect_context_unmarked(c.name);
        EXPECT_EQ(context().record_.class_code, before.class_code) << c.name;
    }
}

TEST_F(ResolveSuperpositionTest, UnknownOutcomesAreInvalid) {
    ResolveSuperpositionState& state = ResolveSuperpositionState::instance();
    for (int outcome : {-1, 3}) {
        state.outcome_ = outcome;
        EXPECT_THROW(state.next(), InvalidStateEx) << outcome;
    }
}

}  // namespace

// ---- The whole machine ----

namespace {

class SuperpositionRunTest : public StateTest {};

// Two established units, X (id 0) peaking on channel 0 and Y (id 1) on
// channel 1, whose firings overlap five samples apart: the single match
// fails for each of them even with its relaxed region, the span carries
// about twice the larger shape energy, and both units are candidates. The
// pair search and the double strike then place both firings.
TEST_F(SuperpositionRunTest, AnOverlapOfTwoKnownUnitsIsSeparated) {
    struct Case {
        const char* name;
        int x_at;
        int y_at;
    };
    const Case cases[] = {
        {"second unit fires later", 45, 50},
        {"second unit fires earlier", 45, 40},
    };
    for (const Case& c : cases) {
        renew_context();
        kb().templates_.clear();
        parameters().k1 = 0.2;
        parameters().k2 = 0.25;
        parameters().k3 = 0.3;
        parameters().super_thresh = 2.0;
        parameters().half_span = 3;
        parameters().cert_k1 = 0.25;
        parameters().cert_k2s = 0.35;
        TEMPLATE_PARAMETERS.max_long_template_semi_width = 20;

        // Smooth, wide waveforms (about 30 samples), so that five samples
        // apart most of each lies under the other.
        MultiChannelSignal fx = zeros(2, 60);
        MultiChannelSignal fy = zeros(2, 60);
        for (int k = -16; k <= 16; ++k) {
            const double g = std::exp(-0.5 * (k / 6.0) * (k / 6.0));
            fx[0][30 + k] = 18.0 * g;
            fx[1][30 + k] = -5.0 * g * (1.0 - k / 8.0);
            fy[0][30 + k] = 9.0 * g * (1.0 + k / 10.0);
            fy[1][30 + k] = 14.0 * g;
        }
        NEXT_TEMPLATE_ID = 0;
        kb().templates_[0] = established(fx, kStart - 20000);
        kb().templates_[1] = established(fy, kStart - 20000);
        // Both have been shape-updated, which gives the reference energy.
        for (auto& entry : kb().templates_) entry.second.updated_ = true;

        MultiChannelSignal samples = zeros(2, 100);
        place(samples, kb().templates_.at(0), c.x_at);
        place(samples, kb().templates_.at(1), c.y_at);
        run_state_machine(context(), make_segment(samples, kStart, kNumber, 1.0));

        const std::vector<DetectionRecord>& records = context().results_->records_;
        ASSERT_EQ(records.size(), 2u) << c.name;
        EXPECT_LE(records[0].time, records[1].time) << c.name;
        for (const DetectionRecord& r : records) {
            const int truth = kStart + (r.template_id == 0 ? c.x_at : c.y_at);
            EXPECT_EQ(r.class_code, r.template_id == 0 ? 7 : 8) << c.name;
            EXPECT_LE(std::abs(r.time - truth), 3) << c.name << " template " << r.template_id;
            EXPECT_EQ(r.reason_codes.count(4), 1u) << c.name;
        }
        // No new template; both units fired once more, in this segment.
        EXPECT_EQ(kb().templates_.size(), 2u) << c.name;
        EXPECT_EQ(context().results_->template_ids(), (std::set<std::int32_t>{0, 1})) << c.name;
        for (const auto& entry : kb().templates_) {
            EXPECT_EQ(entry.second.firing_count_, 6) << c.name;
            EXPECT_EQ(entry.second.segment_, kNumber) << c.name;
        }
    }
}

}  // namespace
