#include "interpretation/probability_generator.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <deque>
#include <map>

#include "model/exceptions.h"
#include "signal/multichannel_routines.h"
#include "signal/vector_routines.h"

namespace {

using Index = std::ptrdiff_t;

// The amplitude-ratio band: the single-precision tolerance 0.05f widened to
// double on both sides, so the band is not symmetric around 1.0 in double.
const double BAND_LOW = 1.0 - static_cast<double>(0.05f);
const double BAND_HIGH = 1.0 + static_cast<double>(0.05f);
const double BAND_LOW_RECIPROCAL = 1.0 / BAND_LOW;

// ---------------------------------------------------------------------------
// The projection sums of consecutive positions, several side by side.
//
// Each position's sum runs over the channels in order and, within a channel,
// over m = 0 .. M-1, adding taps[m] * x[position + m * s] to one running sum
// that starts at 0.0. One kernel call does one channel for T consecutive
// positions: lane t continues its running sum from acc[t] and leaves it
// there, so calling it channel after channel gives exactly the order of the
// one-position loop. The lanes are independent, so computing W of them per
// vector instruction changes no bit (no fused multiply-add: the build
// forbids contraction).

typedef double Vec2 __attribute__((vector_size(16)));
typedef double Vec4 __attribute__((vector_size(32)));
typedef double Vec8 __attribute__((vector_size(64)));

template <class V, int W, int B>
[[gnu::always_inline]] inline void projection_lanes(const double* X, const double* taps, Index s, Index M, Index T,
                                                    double* acc) {
    constexpr Index BLOCK = static_cast<Index>(W) * B;
    Index t = 0;
    for (; t + BLOCK <= T; t += BLOCK) {
        V a[B];
#pragma GCC unroll 16
        for (int b = 0; b < B; ++b) __builtin_memcpy(&a[b], acc + t + b * W, sizeof a[b]);
        const double* p = X + t;
        for (Index m = 0; m < M; ++m, p += s) {
            const double tap = taps[m];
#pragma GCC unroll 16
            for (int b = 0; b < B; ++b) {
                V x;
                __builtin_memcpy(&x, p + b * W, sizeof x);
                a[b] += x * tap;
            }
        }
#pragma GCC unroll 16
        for (int b = 0; b < B; ++b) __builtin_memcpy(acc + t + b * W, &a[b], sizeof a[b]);
    }
    for (; t < T; ++t) {
        double a = acc[t];
        for (Index m = 0; m < M; ++m) a += taps[m] * X[t + m * s];
        acc[t] = a;
    }
}

using ProjectionKernel = void (*)(const double*, const double*, Index, Index, Index, double*);

void projection_portable(const double* X, const double* taps, Index s, Index M, Index T, double* acc) {
    projection_lanes<Vec2, 2, 4>(X, taps, s, M, T, acc);
}

[[gnu::target("avx")]] void projection_avx(const double* X, const double* taps, Index s, Index M, Index T,
                                           double* acc) {
    projection_lanes<Vec4, 4, 4>(X, taps, s, M, T, acc);
}

[[gnu::target("avx512f")]] void projection_avx512(const double* X, const double* taps, Index s, Index M, Index T,
                                                  double* acc) {
    projection_lanes<Vec8, 8, 4>(X, taps, s, M, T, acc);
}

ProjectionKernel kernel_for(CorrelationKernel kernel) {
    switch (kernel) {
        case CorrelationKernel::Avx512:
            return projection_avx512;
        case CorrelationKernel::Avx:
            return projection_avx;
        case CorrelationKernel::Portable:
            return projection_portable;
        case CorrelationKernel::Auto:
            break;
    }
    if (correlation_kernel_available(CorrelationKernel::Avx512)) return projection_avx512;
    if (correlation_kernel_available(CorrelationKernel::Avx)) return projection_avx;
    return projection_portable;
}

ProjectionKernel& current_kernel() {
    static ProjectionKernel kernel = kernel_for(CorrelationKernel::Auto);
    return kernel;
}

// Positions are computed in runs of a few vectors of lanes, so that a lone
// candidate costs little more than its own sum; the runs of a block of
// positions go channel after channel, so that the block's stretch of one
// channel stays in the first-level cache while its runs read it.
constexpr Index PROJECTION_RUN = 32;
constexpr Index PROJECTION_BLOCK = 512;

// The channel counts of the signal and the template must agree: the
// projection pairs every channel of the signal with the same channel of the
// template.
void check_channels(const MultiChannelSignal& signal, const MultiChannelSignal& waveform) {
    if (waveform.size() != signal.size())
        throw ChannelMismatchEx(static_cast<int>(signal.size()), static_cast<int>(waveform.size()));
}

}  // namespace

ProbabilityGenerator::ProbabilityGenerator(KnowledgeBase* knowledge_base, OverlapEnergyCache* energy_cache,
                                           ScanBuffers* buffers)
    : knowledge_base_(knowledge_base), energy_cache_(energy_cache), buffers_(buffers) {}

std::vector<CandidateFiring> ProbabilityGenerator::generate_nonsegmental(const MultiChannelSignal& signal,
                                                                         const MotorUnitTemplate& unit_template,
                                                                         int scored_group, int analyzed_group) {
    min_correlation_ = 0.2;
    min_probability_ = 0.65;
    peak_window_ = 100;
    step_ = 3;
    if (knowledge_base_ == nullptr) throw NullPointerEx();
    const MultiChannelSignal& t = unit_template.shape_;
    const int n_t = sample_count(t);
    sample_count(signal);
    candidates_.clear();
    // A template without samples has no position to score.
    if (n_t == 0) return {};
    check_channels(signal, t);
    const double e_t = grid_energy(t);
    std::shared_ptr<const std::vector<double>> shared_energy;
    if (energy_cache_ != nullptr && &energy_cache_->recording() == &signal)
        shared_energy = energy_cache_->energy(n_t, t.size(), static_cast<unsigned>(step_));
    ScanBuffers own;
    ScanBuffers& buffers = buffers_ != nullptr ? *buffers_ : own;
    CorrelatorNonsegmental().correlate_into(signal, t, static_cast<unsigned>(step_), shared_energy.get(),
                                            buffers.correlation, buffers.energy);
    const std::vector<double>& c = buffers.correlation;
    make_filtered_records_nonsegmental(signal, t, unit_template.id_, c, e_t, scored_group, analyzed_group);
    store_results();
    return select();
}

std::vector<double> ProbabilityGenerator::generate(const MultiChannelSignal& segment,
                                                   const MultiChannelSignal& waveform, double* best_ratio) {
    min_correlation_ = -1.0;
    min_probability_ = 0.65;
    peak_window_ = 100;
    step_ = 3;
    const Index n_s = sample_count(segment);
    const Index n_t = sample_count(waveform);
    const Index n = std::max<Index>(0, n_s + n_t - 1);
    candidates_.clear();
    std::vector<double> r(static_cast<std::size_t>(n), 0.0);
    std::vector<double> q(static_cast<std::size_t>(n), 0.0);
    if (n_t > 0) {
        check_channels(segment, waveform);
        const double e_t = grid_energy(waveform);
        const std::vector<double> c = Correlator().correlate(segment, waveform, static_cast<unsigned>(step_));
        make_records(segment, waveform, c, candidate_positions(c), e_t);
        filter();
        for (const CandidateFiring& record : candidates_) {
            r[static_cast<std::size_t>(record.time)] = record.probability;
            q[static_cast<std::size_t>(record.time)] = record.amplitude_ratio;
        }
    }
    // An empty result has no best index.
    if (best_ratio != nullptr) *best_ratio = r.empty() ? 0.0 : q[static_cast<std::size_t>(first_max_index(r))];
    return r;
}

std::vector<std::int32_t> ProbabilityGenerator::candidate_positions(const std::vector<double>& correlation) const {
    std::vector<std::int32_t> positions;
    for (std::size_t k = 0; k < correlation.size(); ++k)
        if (correlation[k] > min_correlation_) positions.push_back(static_cast<std::int32_t>(k));
    return positions;
}

void ProbabilityGenerator::make_records_nonsegmental(const MultiChannelSignal& signal,
                                                     const MultiChannelSignal& waveform, std::int32_t unit_id,
                                                     const std::vector<double>& correlation,
                                                     const std::vector<std::int32_t>& positions,
                                                     double template_energy, int scored_group, int analyzed_group) {
    // A ragged template throws below; the last scan's records are gone by then.
    candidates_.clear();
    // The template's peak sample at each position; times grow with k.
    const std::int32_t n_t = sample_count(waveform);
    const std::int32_t peak = argmax_sample(waveform);
    fill_records(signal, waveform, unit_id, correlation, positions, template_energy, 1 - n_t + peak, scored_group,
                 analyzed_group);
}

void ProbabilityGenerator::make_records(const MultiChannelSignal& segment, const MultiChannelSignal& waveform,
                                        const std::vector<double>& correlation,
                                        const std::vector<std::int32_t>& positions, double template_energy) {
    fill_records(segment, waveform, 0, correlation, positions, template_energy, 0, 0, 0);
}

void ProbabilityGenerator::fill_records(const MultiChannelSignal& signal, const MultiChannelSignal& waveform,
                                        std::int32_t unit_id, const std::vector<double>& correlation,
                                        const std::vector<std::int32_t>& positions, double template_energy,
                                        std::int32_t time_shift, int scored_group, int analyzed_group) {
    candidates_.clear();
    const std::vector<double> num = projections(signal, waveform, positions);
    candidates_.reserve(positions.size());
    for (std::size_t n = 0; n < positions.size(); ++n) {
        const std::int32_t k = positions[n];
        const double ratio = num[n] / template_energy;
        CandidateFiring record;
        record.unit_id = unit_id;
        record.position_index = static_cast<std::int32_t>(n);
        record.time = k + time_shift;
        record.correlation = correlation[static_cast<std::size_t>(k)];
        record.amplitude_ratio = ratio;
        record.probability = banded_probability(ratio, record.correlation);
        record.scored_group = scored_group;
        record.analyzed_group = analyzed_group;
        candidates_.push_back(record);
    }
}

void ProbabilityGenerator::make_filtered_records_nonsegmental(const MultiChannelSignal& signal,
                                                              const MultiChannelSignal& waveform,
                                                              std::int32_t unit_id,
                                                              const std::vector<double>& correlation,
                                                              double template_energy, int scored_group,
                                                              int analyzed_group) {
    candidates_.clear();
    const std::int32_t n_t = sample_count(waveform);
    const std::int32_t peak = argmax_sample(waveform);
    const std::int32_t time_shift = 1 - n_t + peak;
    // Each position's projection and record depend on that position alone,
    // so a stretch at a time gives every record its bits; the records reach
    // the filter in increasing time, as the positions increase.
    constexpr std::size_t STRETCH = 8192;
    std::vector<std::int32_t> positions;
    positions.reserve(STRETCH);
    std::vector<double> num(STRETCH);
    PeakWindowFilter peaks(peak_window_, candidates_);
    std::int32_t n = 0;  // the index of the position among all of the scan's
    for (std::size_t k0 = 0; k0 < correlation.size(); k0 += STRETCH) {
        const std::size_t k1 = std::min(correlation.size(), k0 + STRETCH);
        positions.clear();
        for (std::size_t k = k0; k < k1; ++k)
            if (correlation[k] > min_correlation_) positions.push_back(static_cast<std::int32_t>(k));
        if (positions.empty()) continue;
        projections_into(signal, waveform, positions.data(), positions.size(), num.data());
        for (std::size_t j = 0; j < positions.size(); ++j) {
            const std::int32_t k = positions[j];
            CandidateFiring record;
            record.unit_id = unit_id;
            record.position_index = n++;
            record.time = k + time_shift;
            record.correlation = correlation[static_cast<std::size_t>(k)];
            record.amplitude_ratio = num[j] / template_energy;
            record.probability = banded_probability(record.amplitude_ratio, record.correlation);
            record.scored_group = scored_group;
            record.analyzed_group = analyzed_group;
            peaks.add(record);
        }
    }
    peaks.finish();
}

double ProbabilityGenerator::candidate_probability(const MultiChannelSignal& signal,
                                                   const MultiChannelSignal& waveform, const Interval& window,
                                                   double correlation, double template_energy, double& ratio) const {
    if (window.empty) throw EmptyIntervalEx();
    if (waveform.size() < signal.size())
        throw ChannelMismatchEx(static_cast<int>(signal.size()), static_cast<int>(waveform.size()));
    const Index s = static_cast<Index>(step_) + 1;
    const Index first = window.first;
    double num = 0.0;
    for (std::size_t ch = 0; ch < signal.size(); ++ch) {
        const Index hi = std::min<Index>(window.last, static_cast<Index>(signal[ch].size()));
        const Index length = static_cast<Index>(waveform[ch].size());
        // The template's sample m meets the signal's sample first + m, also
        // when the template starts before the signal; the index last itself
        // takes no part.
        for (Index m = 0; first + m < hi && m < length; m += s) num += waveform[ch][m] * signal[ch][first + m];
    }
    ratio = num / template_energy;
    return banded_probability(ratio, correlation);
}

double ProbabilityGenerator::banded_probability(double ratio, double correlation) {
    // A ratio that is not positive (or not a number) matches nothing.
    if (!(ratio > 0.0)) return 0.0;
    if (ratio < BAND_LOW) return (ratio * correlation) * BAND_LOW_RECIPROCAL;
    if (ratio <= BAND_HIGH) return correlation;
    return (correlation * BAND_HIGH) / ratio;
}

double ProbabilityGenerator::grid_energy(const MultiChannelSignal& waveform) const {
    const std::size_t s = static_cast<std::size_t>(step_) + 1;
    double e = 0.0;
    for (const auto& channel : waveform)
        for (std::size_t i = 0; i < channel.size(); i += s) e += channel[i] * channel[i];
    return e;
}

void ProbabilityGenerator::filter() {
    // A record survives when the largest probability within the window
    // around it is not greater than its own. The records are in time order,
    // so both ends of the window only move forwards: a sliding maximum over
    // a queue of decreasing probabilities finds every window's largest value
    // in linear time. A probability that is not a number never beats another
    // and so never enters the queue.
    const std::size_t n = candidates_.size();
    std::vector<char> keep(n, 0);
    std::deque<std::size_t> queue;
    std::size_t next = 0;
    const std::int64_t w = peak_window_;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t t = candidates_[i].time;
        while (next < n && static_cast<std::int64_t>(candidates_[next].time) <= t + w) {
            const double p = candidates_[next].probability;
            if (!std::isnan(p)) {
                while (!queue.empty() && candidates_[queue.back()].probability <= p) queue.pop_back();
                queue.push_back(next);
            }
            ++next;
        }
        while (!queue.empty() && static_cast<std::int64_t>(candidates_[queue.front()].time) < t - w)
            queue.pop_front();
        keep[i] = queue.empty() || !(candidates_[queue.front()].probability > candidates_[i].probability);
    }
    std::size_t out = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (keep[i]) candidates_[out++] = candidates_[i];
    candidates_.resize(out);
}

void ProbabilityGenerator::store_results() {
    if (candidates_.empty()) return;
    if (knowledge_base_ == nullptr) throw NullPointerEx();
    auto [entry, inserted] = knowledge_base_->stored_candidates_.try_emplace(candidates_.front().unit_id);
    // The first store of a unit wins.
    if (!inserted) return;
    for (const CandidateFiring& record : candidates_)
        entry->second.emplace_hint(entry->second.end(), record.time, record);
}

void PeakWindowFilter::add(const CandidateFiring& record) {
    // The decided records at the front are dropped once they are half the
    // held ones, so the buffer stays as small as the window's records.
    if (head_ > 0 && 2 * head_ >= held_.size()) {
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(head_));
        next_ -= head_;
        head_ = 0;
    }
    held_.push_back(record);
    decide(false);
}

void PeakWindowFilter::decide(bool last) {
    // The steps of ProbabilityGenerator::filter for each record in turn,
    // stopping (until more records come) at the first record whose window
    // may still take records not yet added.
    const std::size_t n = held_.size();
    while (head_ < n) {
        const std::int64_t t = held_[head_].time;
        while (next_ < n && static_cast<std::int64_t>(held_[next_].time) <= t + window_) {
            const double p = held_[next_].probability;
            if (!std::isnan(p)) {
                while (!queue_.empty() && queue_.back().probability <= p) queue_.pop_back();
                queue_.push_back(Entry{held_[next_].time, p});
            }
            ++next_;
        }
        if (next_ == n && !last) return;
        while (!queue_.empty() && queue_.front().time < t - window_) queue_.pop_front();
        if (queue_.empty() || !(queue_.front().probability > held_[head_].probability))
            kept_->push_back(held_[head_]);
        ++head_;
    }
}

std::vector<CandidateFiring> ProbabilityGenerator::select() const {
    std::vector<CandidateFiring> selected;
    for (const CandidateFiring& record : candidates_)
        if (record.probability > min_probability_) selected.push_back(record);
    return selected;
}

std::vector<double> ProbabilityGenerator::projections(const MultiChannelSignal& signal,
                                                      const MultiChannelSignal& waveform,
                                                      const std::vector<std::int32_t>& positions) const {
    std::vector<double> num(positions.size(), 0.0);
    projections_into(signal, waveform, positions.data(), positions.size(), num.data());
    return num;
}

void ProbabilityGenerator::projections_into(const MultiChannelSignal& signal, const MultiChannelSignal& waveform,
                                            const std::int32_t* positions, std::size_t count, double* num) const {
    if (count == 0) return;
    const Index s = static_cast<Index>(step_) + 1;
    const Index n_s = sample_count(signal);
    const Index n_t = sample_count(waveform);
    check_channels(signal, waveform);
    const Index channels = static_cast<Index>(signal.size());
    // Positions n_t - 1 .. n_s lay the template's start inside the signal and
    // end the window at the position itself: their sums all have the terms
    // m = 0, s, 2s, ... below n_t - 1. The others (the template hanging over
    // either end) go one at a time.
    const Index inner_first = n_t - 1;
    const Index inner_last = std::min(n_s, n_s + n_t - 2);
    const Index terms = n_t >= 2 ? (n_t - 2) / s + 1 : 0;
    std::vector<std::vector<double>> taps(static_cast<std::size_t>(channels));
    std::vector<const double*> tap_rows(static_cast<std::size_t>(channels));
    for (Index c = 0; c < channels; ++c) {
        for (Index m = 0; m < terms; ++m) taps[c].push_back(waveform[c][m * s]);
        tap_rows[c] = taps[c].data();
    }
    const ProjectionKernel kernel = current_kernel();
    double sums[PROJECTION_BLOCK];
    std::vector<Index> runs;
    std::size_t n = 0;
    while (n < count) {
        const Index k = positions[n];
        if (k < inner_first || k > inner_last) {
            double ratio = 0.0;
            const Interval window{static_cast<std::int32_t>(std::max<Index>(0, k - n_t + 1)),
                                  static_cast<std::int32_t>(k), false};
            candidate_probability(signal, waveform, window, 0.0, 1.0, ratio);
            num[n++] = ratio;
            continue;
        }
        // A block of positions from k, as far as the inner range goes; the
        // runs in it that hold a candidate are computed, every candidate
        // inside takes its sum from there.
        const Index block_end = std::min(k + PROJECTION_BLOCK, inner_last + 1);
        runs.clear();
        for (std::size_t j = n; j < count && positions[j] < block_end; ++j) {
            const Index run = k + (positions[j] - k) / PROJECTION_RUN * PROJECTION_RUN;
            if (runs.empty() || runs.back() != run) runs.push_back(run);
        }
        std::fill(sums, sums + (block_end - k), 0.0);
        for (Index c = 0; c < channels; ++c) {
            const double* x = signal[static_cast<std::size_t>(c)].data();
            for (Index run : runs)
                kernel(x + (run - n_t + 1), tap_rows[static_cast<std::size_t>(c)], s, terms,
                       std::min(PROJECTION_RUN, block_end - run), sums + (run - k));
        }
        while (n < count && positions[n] < block_end) {
            num[n] = sums[positions[n] - k];
            ++n;
        }
    }
}

OverlapEnergyCache::OverlapEnergyCache(const MultiChannelSignal& recording, const std::vector<int>& planned_lengths)
    : recording_(&recording) {
    for (int length : planned_lengths) ++remaining_[length];
}

std::shared_ptr<const std::vector<double>> OverlapEnergyCache::energy(int template_length, std::size_t channels,
                                                                       unsigned decimation) {
    auto planned = remaining_.find(template_length);
    if (planned == remaining_.end()) return nullptr;
    const bool shared_later = --planned->second > 0;
    if (!shared_later) remaining_.erase(planned);
    auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return e.template_length == template_length && e.channels == channels && e.decimation == decimation;
    });
    if (entry != entries_.end()) {
        std::shared_ptr<const std::vector<double>> energy = entry->energy;
        // The last scan of this length takes the vector with it.
        if (!shared_later) entries_.erase(entry);
        return energy;
    }
    if (!shared_later || entries_.size() >= MAX_ENTRIES) return nullptr;
    entries_.push_back(Entry{template_length, channels, decimation,
                             std::make_shared<const std::vector<double>>(CorrelatorNonsegmental::overlap_energy(
                                 *recording_, template_length, channels, decimation))});
    return entries_.back().energy;
}

bool select_projection_kernel(CorrelationKernel kernel) {
    if (!correlation_kernel_available(kernel)) return false;
    current_kernel() = kernel_for(kernel);
    return true;
}
