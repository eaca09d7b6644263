#include "processing/states/resolve_superposition_state.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "app/knowledge_base.h"
#include "model/process_values.h"
#include "model/exceptions.h"
#include "processing/templates/motor_unit_template.h"
#include "processing/states/state_context.h"
#include "processing/states/state_machine.h"
#include "processing/templates/template_shape.h"
#include "signal/data_segment.h"
#include "signal/lane_routines.h"
#include "signal/multichannel_routines.h"

namespace {

// Sample interval in seconds at 50 kHz.
constexpr double kSampleSeconds = 2e-5;
// Hazard used when the hazard function gives nothing positive, as in the
// single-template match: the pair becomes unlikely, never impossible.
constexpr double kHazardFloor = 0.001;

// Index of the first largest |v|; 0 for an empty channel.
int first_largest_abs(const std::vector<double>& v) {
    std::size_t best = 0;
    double best_abs = v.empty() ? 0.0 : std::fabs(v[0]);
    for (std::size_t i = 1; i < v.size(); ++i) {
        const double a = std::fabs(v[i]);
        if (a > best_abs) {
            best_abs = a;
            best = i;
        }
    }
    return static_cast<int>(best);
}

// A template takes part in the search when its last firing is recent enough
// to say something about this segment (or it has no interval statistics to
// weigh), it has fired more than once, and it has not been made or matched
// in this very segment.
bool eligible(const MotorUnitTemplate& t, const DataSegment& segment, double window_seconds) {
    const std::int64_t since = std::llabs(static_cast<std::int64_t>(segment.start_) - t.last_firing_);
    const bool recent = static_cast<double>(since) <= window_seconds * SAMPLE_RATE;
    return (t.hazard_disabled_ || recent) && t.firing_count_ != 1 && t.segment_ != segment.number_;
}

// A's support and B's shape must cover every channel of r, and both must
// have a peak on `channel`.
void require_pair_inputs(const MultiChannelSignal& r, const MotorUnitTemplate& a, const MotorUnitTemplate& b,
                         int channel) {
    const std::size_t channels = r.size();
    if (a.support_intervals_.size() < channels || b.shape_.size() < channels)
        throw ChannelMismatchEx(static_cast<int>(channels),
                                static_cast<int>(std::min(a.support_intervals_.size(), b.shape_.size())));
    if (channel < 0 || static_cast<std::size_t>(channel) >= a.shape_abs_peaks_.size() ||
        static_cast<std::size_t>(channel) >= b.shape_abs_peaks_.size())
        throw OutOfRangeEx();
}

// The squared difference between r and B over every second sample of A's
// support intervals (every second sample is enough to rank the pairs and
// halves the work of the search). A's support is laid out from m, the
// first largest |S| on the channel, moved by shift_a; B is placed with its
// peak on that channel at sample + shift_b.
double pair_difference(const MultiChannelSignal& r, const MotorUnitTemplate& a,
                       const MotorUnitTemplate& b, int shift_a, int shift_b, int channel,
                       int sample, int m) {
    const std::size_t channels = r.size();
    require_pair_inputs(r, a, b, channel);
    const std::int64_t a_peak = a.shape_abs_peaks_[static_cast<std::size_t>(channel)];
    const std::int64_t b_peak = b.shape_abs_peaks_[static_cast<std::size_t>(channel)];

    double sum = 0.0;
    for (std::size_t c = 0; c < channels; ++c) {
        const Interval& support = a.support_intervals_[c];
        if (support.empty) throw EmptyIntervalEx();
        const std::int64_t f = support.first;
        const std::int64_t span = static_cast<std::int64_t>(support.last) - f;
        for (std::int64_t k = 0; k <= span; k += 2) {
            const std::int64_t i = f - a_peak + m + shift_a + k;
            const double rv = sample_or_zero(r[c], i);
            const std::int64_t j = i + b_peak - shift_b - sample;
            const double bv = sample_or_zero(b.shape_[c], j);
            const double d = rv - bv;
            sum += d * d;
        }
    }
    return sum;
}

// A limit that never gives up: nothing compares as at least NaN.
constexpr double kNoLimit = std::numeric_limits<double>::quiet_NaN();

// Samples (in steps of 2) between two looks at whether a group of lanes can
// still win; a look costs about as much as one step.
constexpr std::int64_t kLookEvery = 16;

// pair_difference for `Lanes` consecutive entries u0 .. u0 + Lanes - 1 of
// pair_differences (below), kept side by side: each entry's sum gets
// exactly the terms, in exactly the order, that pair_difference adds for its
// shift, and the lanes' additions overlap. Only B's sample moves with the
// shift: for entry u it is j = top - u, and one outside B's shape counts as
// 0.0 (rv - 0.0 is rv).
//
// Gives up, returning false with `out` in no useful state, as soon as every
// lane's running sum is at least `limit` (see pair_limit: no such lane can
// win any more); a NaN limit never gives up. Returns true with the sums
// otherwise.
template <int Lanes>
bool pair_lanes(const MultiChannelSignal& r, const MotorUnitTemplate& a, const MotorUnitTemplate& b,
                std::int64_t a_peak, std::int64_t b_peak, std::int64_t start, int sample, std::int64_t u0,
                double* out, double limit) {
    double acc[Lanes];
    #pragma GCC unroll 8
    for (int l = 0; l < Lanes; ++l) acc[l] = out[l];
    auto beyond_limit = [&]() __attribute__((always_inline)) {
        bool all = true;
        #pragma GCC unroll 8
        for (int l = 0; l < Lanes; ++l) all = all && acc[l] >= limit;
        return all;
    };
    for (std::size_t c = 0; c < r.size(); ++c) {
        const Interval& support = a.support_intervals_[c];
        if (support.empty) throw EmptyIntervalEx();
        const std::int64_t f = support.first;
        const std::int64_t span = static_cast<std::int64_t>(support.last) - f;
        const std::vector<double>& bc = b.shape_[c];
        const std::int64_t nb = static_cast<std::int64_t>(bc.size());
        const double* bp = bc.data();
        const std::vector<double>& rc = r[c];
        const std::int64_t nr = static_cast<std::int64_t>(rc.size());
        const std::int64_t base = f - a_peak + start;        // i for k = 0
        const std::int64_t offset = b_peak - sample - u0;    // top - i
        // Samples that read r and every lane's B inside both: k in
        // [fast_first, fast_end), the same steps of 2 as everywhere.
        const std::int64_t fast_first = std::max(-base, (Lanes - 1) - base - offset);
        const std::int64_t fast_end = std::min(nr - base, nb - base - offset);
        auto edge = [&](std::int64_t k) __attribute__((always_inline)) {
            const std::int64_t i = base + k;
            const double rv = sample_or_zero(rc, i);
            const std::int64_t top = i + offset;
            // Lanes l with top - l inside B's shape: lo .. hi.
            const std::int64_t lo = std::max<std::int64_t>(top - nb + 1, 0);
            const std::int64_t hi = std::min<std::int64_t>(top, Lanes - 1);
            const double outside = rv * rv;
            #pragma GCC unroll 8
            for (int l = 0; l < Lanes; ++l) {
                if (l < lo || l > hi) {
                    acc[l] += outside;
                } else {
                    const double d = rv - bp[top - l];
                    acc[l] += d * d;
                }
            }
        };
        std::int64_t k = 0;
        for (; k <= span && k < fast_first; k += 2) edge(k);
        if constexpr (Lanes % 2 == 0) {
            // Two lanes per vector, element by element as the scalar
            // operations. Lane l reads B at top - l, so the vectors hold
            // the lanes from the last down: vector h holds lanes
            // Lanes - 1 - 2h and Lanes - 2 - 2h, in memory order.
            DoublePair vacc[Lanes / 2];
            #pragma GCC unroll 4
            for (int h = 0; h < Lanes / 2; ++h) vacc[h] = DoublePair{acc[Lanes - 1 - 2 * h], acc[Lanes - 2 - 2 * h]};
            const DoublePair vlimit = {limit, limit};
            const std::int64_t stop = std::min(span + 1, fast_end);
            while (k < stop) {
                const std::int64_t look = std::min(stop, k + 2 * kLookEvery);
                for (; k < look; k += 2) {
                    const std::int64_t i = base + k;
                    const DoublePair rv = {rc[static_cast<std::size_t>(i)], rc[static_cast<std::size_t>(i)]};
                    const double* lowest = bp + (i + offset - (Lanes - 1));
                    #pragma GCC unroll 4
                    for (int h = 0; h < Lanes / 2; ++h) {
                        const DoublePair d = rv - load_pair(lowest + 2 * h);
                        vacc[h] += d * d;
                    }
                }
                // All lanes at or above the limit (a NaN lane or limit is not).
                auto reached = vacc[0] >= vlimit;
                #pragma GCC unroll 4
                for (int h = 1; h < Lanes / 2; ++h) reached &= vacc[h] >= vlimit;
                if (reached[0] && reached[1]) return false;
            }
            #pragma GCC unroll 4
            for (int h = 0; h < Lanes / 2; ++h) {
                acc[Lanes - 1 - 2 * h] = vacc[h][0];
                acc[Lanes - 2 - 2 * h] = vacc[h][1];
            }
        } else {
            const std::int64_t stop = std::min(span + 1, fast_end);
            while (k < stop) {
                const std::int64_t look = std::min(stop, k + 2 * kLookEvery);
                for (; k < look; k += 2) {
                    const std::int64_t i = base + k;
                    const double rv = rc[static_cast<std::size_t>(i)];
                    const double* bk = bp + (i + offset);
                    #pragma GCC unroll 8
                    for (int l = 0; l < Lanes; ++l) {
                        const double d = rv - bk[-l];
                        acc[l] += d * d;
                    }
                }
                if (beyond_limit()) return false;
            }
        }
        for (; k <= span; k += 2) edge(k);
        if (beyond_limit()) return false;
    }
    #pragma GCC unroll 8
    for (int l = 0; l < Lanes; ++l) out[l] = acc[l];
    return true;
}

// pair_difference for the shifts shift_b = u - half_span, u = 0 .. 2
// half_span: sums[u] is what pair_difference returns for that shift, bit
// for bit.
void pair_differences(const MultiChannelSignal& r, const MotorUnitTemplate& a, const MotorUnitTemplate& b,
                      int shift_a, int half_span, int channel, int sample, int m, std::vector<double>& sums) {
    sums.assign(half_span < 0 ? 0 : 2 * static_cast<std::size_t>(half_span) + 1, 0.0);
    if (sums.empty()) return;
    require_pair_inputs(r, a, b, channel);
    const std::int64_t a_peak = a.shape_abs_peaks_[static_cast<std::size_t>(channel)];
    // Entry u is shift_b = u - half_span: j = i + b_peak - shift_b - sample.
    const std::int64_t b_peak =
        static_cast<std::int64_t>(b.shape_abs_peaks_[static_cast<std::size_t>(channel)]) + half_span;
    const std::int64_t start = static_cast<std::int64_t>(m) + shift_a;
    const std::int64_t count = static_cast<std::int64_t>(sums.size());
    double* out = sums.data();

    // Eight at a time, then the rest in one group (a group of one lane
    // costs about as much as one of eight).
    std::int64_t u = 0;
    for (; count - u > 8; u += 8) pair_lanes<8>(r, a, b, a_peak, b_peak, start, sample, u, out + u, kNoLimit);
    switch (count - u) {
        case 8: pair_lanes<8>(r, a, b, a_peak, b_peak, start, sample, u, out + u, kNoLimit); break;
        case 7: pair_lanes<7>(r, a, b, a_peak, b_peak, start, sample, u, out + u, kNoLimit); break;
        case 6: pair_lanes<6>(r, a, b, a_peak, b_peak, start, sample, u, out + u, kNoLimit); break;
        case 5: pair_lanes<5>(r, a, b, a_peak, b_peak, start, sample, u, out + u, kNoLimit); break;
        case 4: pair_lanes<4>(r, a, b, a_peak, b_peak, start, sample, u, out + u, kNoLimit); break;
        case 3: pair_lanes<3>(r, a, b, a_peak, b_peak, start, sample, u, out + u, kNoLimit); break;
        case 2: pair_lanes<2>(r, a, b, a_peak, b_peak, start, sample, u, out + u, kNoLimit); break;
        case 1: pair_lanes<1>(r, a, b, a_peak, b_peak, start, sample, u, out + u, kNoLimit); break;
        default: break;
    }
}

// noise x ln(hazard of A) for A firing at the peak's absolute sample
// `position` moved by shift_a; it depends on neither B nor its shift.
double hazard_term(const MotorUnitTemplate& a, int shift_a, int position) {
    const std::int64_t since =
        std::llabs(static_cast<std::int64_t>(shift_a) - a.last_firing_ + position);
    double h = a.ipi_hazard(static_cast<double>(since) * kSampleSeconds);
    // A unit whose intervals barely vary gives a hazard that underflows to 0
    // (or 0/0) away from its mean interval; that pair is merely unlikely.
    if (!(h > 0.0)) h = kHazardFloor;
    return TEMPLATE_PARAMETERS.noise * std::log(h);
}

// The smallest pair difference found by pair_limit's search at which the
// cost (difference / energy - hazard, rounded as the search rounds it) is no
// longer below `best`: a pair whose difference reaches it cannot win.
// NaN (nothing is given up) when no such value is safe to use: an energy
// that is not positive and finite (division would not keep the order of the
// differences), a hazard or best that is not finite.
//
// Why giving up on a lane at or above the limit L never changes the choice:
//  - a lane's difference is a sum of squares d * d, each +0 or more (or NaN),
//    added in a fixed order; rounding to nearest is monotone and x is
//    representable, so x + d * d rounds to x or more: the running sum never
//    decreases, and the final sum S is at least any running sum, so S >= L
//    (a NaN term makes S NaN: its cost is NaN and compares below nothing);
//  - for an energy E > 0, S / E rounds to at least L / E, and subtracting the
//    same hazard h rounds to at least L / E - h, both by the same monotony;
//    L was checked to give L / E - h >= best with exactly these operations,
//    so the lane's cost is >= best and "cost < best" is false;
//  - best only decreases as the search goes on, so the comparison fails at
//    the lane's own turn too. The lanes given up are exactly pairs the full
//    search would have passed over; every other pair is compared, in the
//    same order, against the same best.
// No margin is needed: the check uses the cost's own rounded operations.
double pair_limit(double best, double energy, double hazard) {
    if (!(energy > 0.0) || !std::isfinite(energy) || !std::isfinite(hazard) || !std::isfinite(best))
        return kNoLimit;
    double limit = (best + hazard) * energy;
    if (std::isnan(limit)) return kNoLimit;
    if (limit < 0.0) limit = 0.0;
    // The estimate may round a little low; step up until the check holds.
    for (int step = 0; step < 64 && !(limit / energy - hazard >= best); ++step)
        limit = std::nextafter(limit, std::numeric_limits<double>::infinity());
    return limit / energy - hazard >= best ? limit : kNoLimit;
}

// Whether every pair with t can be computed for a window of `channels`
// channels without an error: support intervals, shape channels and peaks on
// all of them, no support interval empty. Groups of lanes are given up only
// when every candidate passes, so that a search that would fail still fails
// as the full search does.
bool complete_for(const MotorUnitTemplate& t, std::size_t channels) {
    if (t.support_intervals_.size() < channels || t.shape_.size() < channels || t.shape_abs_peaks_.size() < channels)
        return false;
    for (std::size_t c = 0; c < channels; ++c) {
        if (t.support_intervals_[c].empty) return false;
    }
    return true;
}

// The costs of one group of `Lanes` shifts of B (entries u0 ..), compared in
// ascending shift against the best so far; gives the group up where none of
// its shifts can win.
template <int Lanes>
void search_group(const MultiChannelSignal& r, const MotorUnitTemplate& a, const MotorUnitTemplate& b,
                  std::int64_t a_peak, std::int64_t b_peak, std::int64_t start, int sample, std::int64_t u0,
                  int half_span, int shift_a, int channel, double hazard, bool may_give_up,
                  ResolveSuperpositionState::PairChoice& choice) {
    double sums[Lanes] = {};
    const double limit = may_give_up ? pair_limit(choice.cost, a.short_energy_, hazard) : kNoLimit;
    if (!pair_lanes<Lanes>(r, a, b, a_peak, b_peak, start, sample, u0, sums, limit)) {
        ++choice.groups_given_up;
        return;
    }
    for (int l = 0; l < Lanes; ++l) {
        const double cost = sums[l] / a.short_energy_ - hazard;
        // Strictly lower only: the first pair found keeps a tie.
        if (cost < choice.cost) {
            choice.found = true;
            choice.cost = cost;
            choice.a = a.id_;
            choice.b = b.id_;
            choice.shift_a = shift_a;
            choice.shift_b = static_cast<std::int32_t>(u0 + l - half_span);
            choice.channel = channel;
            choice.sample = sample;
        }
    }
}

}  // namespace

ResolveSuperpositionState& ResolveSuperpositionState::instance() {
    static ResolveSuperpositionState state;
    return state;
}

double ResolveSuperpositionState::fit_pair(const MultiChannelSignal& s, const MultiChannelSignal& r,
                                           const MotorUnitTemplate& a, const MotorUnitTemplate& b,
                                           int shift_a, int shift_b, int channel, int sample,
                                           int position) {
    if (channel < 0 || static_cast<std::size_t>(channel) >= s.size()) throw OutOfRangeEx();
    const int m = first_largest_abs(s[static_cast<std::size_t>(channel)]);
    return pair_difference(r, a, b, shift_a, shift_b, channel, sample, m) / a.short_energy_ -
           hazard_term(a, shift_a, position);
}

void ResolveSuperpositionState::fit_pair_shifts(const MultiChannelSignal& s, const MultiChannelSignal& r,
                                                const MotorUnitTemplate& a, const MotorUnitTemplate& b,
                                                int shift_a, int half_span, int channel, int sample,
                                                int position, std::vector<double>& costs) {
    if (channel < 0 || static_cast<std::size_t>(channel) >= s.size()) throw OutOfRangeEx();
    const int m = first_largest_abs(s[static_cast<std::size_t>(channel)]);
    pair_differences(r, a, b, shift_a, half_span, channel, sample, m, costs);
    if (costs.empty()) return;
    const double hazard = hazard_term(a, shift_a, position);
    for (double& cost : costs) cost = cost / a.short_energy_ - hazard;
}

ResolveSuperpositionState::PairChoice ResolveSuperpositionState::search_pairs(
    const MultiChannelSignal& window, int peak_index, int position,
    const std::vector<const MotorUnitTemplate*>& candidates, int half_span) {
    PairChoice choice;
    bool may_give_up = true;
    for (const MotorUnitTemplate* t : candidates) may_give_up = may_give_up && complete_for(*t, window.size());

    const std::int64_t count = half_span < 0 ? 0 : 2 * static_cast<std::int64_t>(half_span) + 1;
    MultiChannelSignal without_a;  // the window minus A, its room reused
    for (const MotorUnitTemplate* a : candidates) {
        const int a_peak_sample = a->peak_sample();
        for (int shift_a = -half_span; shift_a <= half_span; ++shift_a) {
            without_a = window;
            subtract_scaled(without_a, a->shape_, peak_index + shift_a, a_peak_sample, 1.0);
            int channel = -1;
            int sample = -1;
            double largest = 0.0;
            max_abs_location(without_a, channel, sample, largest);
            // Nothing comparable left (every sample NaN): nothing to place B on.
            if (channel < 0) continue;
            // What fit_pair computes, with the parts that depend on neither B
            // nor its shift taken out of the inner loops.
            const int m = first_largest_abs(window[static_cast<std::size_t>(channel)]);
            const double hazard = hazard_term(*a, shift_a, position);
            const std::int64_t start = static_cast<std::int64_t>(m) + shift_a;
            for (const MotorUnitTemplate* b : candidates) {
                if (b == a || count == 0) continue;
                require_pair_inputs(without_a, *a, *b, channel);
                const std::int64_t a_peak = a->shape_abs_peaks_[static_cast<std::size_t>(channel)];
                // Entry u is shift_b = u - half_span: j = i + b_peak - shift_b - sample.
                const std::int64_t b_peak =
                    static_cast<std::int64_t>(b->shape_abs_peaks_[static_cast<std::size_t>(channel)]) + half_span;
                // Eight shifts at a time, then the rest in one group, as
                // pair_differences groups them.
                std::int64_t u = 0;
                for (; count - u > 8; u += 8)
                    search_group<8>(without_a, *a, *b, a_peak, b_peak, start, sample, u, half_span, shift_a, channel,
                                    hazard, may_give_up, choice);
                switch (count - u) {
#define OMBREL_PAIR_GROUP(n)                                                                                  \
    case n:                                                                                                   \
        search_group<n>(without_a, *a, *b, a_peak, b_peak, start, sample, u, half_span, shift_a, channel, hazard, \
                        may_give_up, choice);                                                                 \
        break;
                    OMBREL_PAIR_GROUP(8)
                    OMBREL_PAIR_GROUP(7)
                    OMBREL_PAIR_GROUP(6)
                    OMBREL_PAIR_GROUP(5)
                    OMBREL_PAIR_GROUP(4)
                    OMBREL_PAIR_GROUP(3)
                    OMBREL_PAIR_GROUP(2)
                    OMBREL_PAIR_GROUP(1)
#undef OMBREL_PAIR_GROUP
                    default:
                        break;
                }
            }
        }
    }
    return choice;
}

void ResolveSuperpositionState::process(StateContext& context) {
    const ParameterSet& parameters = *context.parameters_;
    const DataSegment& segment = *context.segment_;
    const Peak& peak = context.peak_;
    window_seconds_ = parameters.match_window_seconds;

    // The window around the peak, in residual samples.
    const DataSegment data = residual_segment(context);
    const Interval interval =
        find_interval(data, peak.sample, peak.magnitude, parameters.int_mag_thresh,
                      parameters.int_slope_thresh, parameters.int_max_sub_thresh, parameters.int_extra);
    if (interval.empty) throw EmptyIntervalEx();
    const MultiChannelSignal window = extract_interval(context.residual_, interval);

    const int p = peak.sample - interval.first;  // the peak's index in the window
    const int pos = segment.start_ + peak.sample;
    const int half_span = parameters.half_span;

    std::vector<const MotorUnitTemplate*> candidates;  // ascending id: the map's order
    for (const auto& entry : context.knowledge_base_->templates_) {
        if (eligible(entry.second, segment, window_seconds_)) candidates.push_back(&entry.second);
    }

    const PairChoice choice = search_pairs(window, p, pos, candidates, half_span);
    found_ = choice.found;
    best_cost_ = choice.cost;
    if (found_) {
        best_a_ = choice.a;
        best_b_ = choice.b;
        best_shift_a_ = choice.shift_a;
        best_shift_b_ = choice.shift_b;
        best_channel_ = choice.channel;
        best_sample_ = choice.sample;
    }

    const bool bound_energy = bound_has_energy(context);
    if (!found_) {
        outcome_ = bound_energy ? 1 : 0;
        return;
    }

    MotorUnitTemplate& a = known_template(context, best_a_);
    const MotorUnitTemplate& b = known_template(context, best_b_);
    const std::size_t ch = static_cast<std::size_t>(best_channel_);

    // A is fitted on what the window leaves once B is taken out, B placed
    // with its peak on the pair's channel.
    MultiChannelSignal without_b = window;
    subtract_scaled(without_b, b.shape_, best_sample_ + best_shift_b_, b.shape_abs_peaks_[ch], 1.0);
    const DataSegment rest(std::move(without_b), segment.start_, segment.number_);
    double scale = 0.0;
    double error = 0.0;
    const bool accepted = a.fit(rest, p + best_shift_a_, peak.channel, parameters.k1 * parameters.super_thresh,
                                parameters.k2 * parameters.super_thresh,
                                parameters.k3 * parameters.super_thresh, scale, error);

    SuperpositionFit& fit = context.superposition_;
    fit.template_a = best_a_;
    fit.template_b = best_b_;
    fit.shift_a = best_shift_a_;
    fit.shift_b = best_shift_b_;
    fit.sample = best_sample_;
    fit.channel = best_channel_;
    fit.signal = window;
    context.interval_ = interval;

    if (!accepted) {
        outcome_ = bound_energy ? 1 : 0;
        return;
    }
    DetectionRecord& record = context.record_;
    record.template_id = a.id_;
    record.fit_kind = 2;
    record.class_code = 7;
    record.scale = a.scale_;
    record.error = a.fit_error_;
    record.channel = static_cast<std::int16_t>(peak.channel);
    // Not limited to the segment: a firing placed before the segment's start
    // keeps its own time.
    record.time = segment.start_ + peak.sample -
                  a.shape_abs_peaks_[static_cast<std::size_t>(peak.channel)] + a.peak_sample() +
                  best_shift_a_;
    outcome_ = 2;
}

State* ResolveSuperpositionState::next() {
    switch (outcome_) {
        case 0:
            return STATE_FACTORY->create(CREATE_CCT_STATE);
        case 1:
            return STATE_FACTORY->create(STORE_DETECTION_STATE);
        case 2:
            return STATE_FACTORY->create(DOUBLE_STRIKE_STATE);
        default:
            throw InvalidStateEx();
    }
}
