// Where one motor unit may have fired in a signal: the unit's template slides
// along the signal with the decimated normalised correlation, every position
// whose correlation exceeds a minimum becomes a scored candidate firing (the
// correlation, scaled down when the signal's amplitude there does not match
// the template's), and only the candidates that are local maxima of that
// score within a window are kept.
//
// In:  the signal and the template (or waveform) given; nothing else.
// Out: generate_nonsegmental stores the unit's kept candidates in the run
//      context's stored_candidates_ (the first store of a unit wins);
//      generate stores nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "app/knowledge_base.h"
#include "interpretation/candidate_firing.h"
#include "interpretation/correlator.h"
#include "processing/templates/motor_unit_template.h"
#include "signal/multi_channel_signal.h"

class OverlapEnergyCache;

// Room for the correlation and the overlap energy of a whole-recording scan,
// kept from one scan to the next: each is as long as the recording, and a
// new one per scan would be allocated and first touched again every time.
struct ScanBuffers {
    std::vector<double> correlation;
    std::vector<double> energy;
};

class ProbabilityGenerator {
public:
    // The run context is borrowed; it is only needed by
    // generate_nonsegmental, to store the kept records. A cache, when given,
    // shares the overlap energy of its recording between scans of templates
    // of one length; it is used only for scans of that recording. Buffers,
    // when given (borrowed), hold the whole-recording scan's correlation and
    // energy; otherwise the scan allocates its own.
    explicit ProbabilityGenerator(KnowledgeBase* knowledge_base, OverlapEnergyCache* energy_cache = nullptr,
                                  ScanBuffers* buffers = nullptr);
    virtual ~ProbabilityGenerator() = default;

    // Scans the whole recording with the unit's `shape_`: positions whose
    // correlation exceeds 0.2, the peak-window filter of +-100 samples, the
    // store in stored_candidates_, and the kept records whose probability
    // exceeds 0.65, in time order. A record's time is the recording sample on
    // which the template's peak sample falls; it may lie outside the
    // recording. A template without samples scores no position. Throws
    // LengthMismatchEx on ragged input, ChannelMismatchEx when the signal and
    // the template differ in channel count, NullPointerEx without a run
    // context; nothing is stored then.
    std::vector<CandidateFiring> generate_nonsegmental(const MultiChannelSignal& signal,
                                                       const MotorUnitTemplate& unit_template, int scored_group,
                                                       int analyzed_group);

    // Scans one segment with a waveform: one value per correlation index
    // (n_s + n_t - 1), the probability of the kept record there and 0.0
    // elsewhere; *best_ratio receives the amplitude ratio at the first
    // largest value (0.0 when there is no index). Nothing is stored.
    std::vector<double> generate(const MultiChannelSignal& segment, const MultiChannelSignal& waveform,
                                 double* best_ratio);

    // The steps of a scan, in the order used.

    // Every correlation index whose value exceeds min_correlation_, ascending.
    std::vector<std::int32_t> candidate_positions(const std::vector<double>& correlation) const;

    // The records of a whole-recording scan into candidates_ (replacing
    // them), one per position, in time order.
    void make_records_nonsegmental(const MultiChannelSignal& signal, const MultiChannelSignal& waveform,
                                   std::int32_t unit_id, const std::vector<double>& correlation,
                                   const std::vector<std::int32_t>& positions, double template_energy,
                                   int scored_group, int analyzed_group);

    // The records of a segment scan into candidates_, keyed by the
    // correlation index itself.
    void make_records(const MultiChannelSignal& segment, const MultiChannelSignal& waveform,
                      const std::vector<double>& correlation, const std::vector<std::int32_t>& positions,
                      double template_energy);

    // The probability of one position: the projection of the signal on the
    // template over `window` (grid of step_ + 1 from window.first, the index
    // window.last excluded) over template_energy gives the amplitude ratio
    // (written to `ratio`), which bands `correlation`. Throws
    // EmptyIntervalEx for an empty window, ChannelMismatchEx when the
    // template has fewer channels than the signal.
    double candidate_probability(const MultiChannelSignal& signal, const MultiChannelSignal& waveform,
                                 const Interval& window, double correlation, double template_energy,
                                 double& ratio) const;

    // The correlation scaled by the amplitude-ratio band: unchanged for a
    // ratio within 5 % (the single-precision tolerance widened to double),
    // scaled down outside it, 0.0 for a ratio that is not positive.
    static double banded_probability(double ratio, double correlation);

    // Sum of T[c][i]^2 over the channels in order and i = 0, s, 2s, ...
    // (s = step_ + 1), one running sum.
    double grid_energy(const MultiChannelSignal& waveform) const;

    // Keeps the records of candidates_ that no record within peak_window_ of
    // their time (both ends included) beats with a strictly greater
    // probability, judged against the unfiltered set.
    void filter();

    // What make_records_nonsegmental followed by filter leaves in
    // candidates_, the same records bit for bit, without holding every
    // position's record at once: the positions are taken a stretch of the
    // correlation at a time and each record goes through PeakWindowFilter
    // as soon as it is made, so only the kept ones stay.
    void make_filtered_records_nonsegmental(const MultiChannelSignal& signal, const MultiChannelSignal& waveform,
                                            std::int32_t unit_id, const std::vector<double>& correlation,
                                            double template_energy, int scored_group, int analyzed_group);

    // Stores a copy of candidates_ under the unit id of its earliest record
    // unless the unit already has an entry; nothing when there is no record.
    void store_results();

    // The records with probability above min_probability_, in time order.
    std::vector<CandidateFiring> select() const;

    // The records of the last scan, in increasing time (times are distinct).
    std::vector<CandidateFiring> candidates_;
    double min_correlation_ = 0.2;
    double min_probability_ = 0.65;
    int peak_window_ = 100;
    int step_ = 3;
    KnowledgeBase* knowledge_base_;  // borrowed: the run context
    OverlapEnergyCache* energy_cache_;  // borrowed, may be null
    ScanBuffers* buffers_;              // borrowed, may be null

private:
    // The projection of the signal on the template for every position (a
    // correlation index k with the window max(0, k - n_t + 1) .. k).
    std::vector<double> projections(const MultiChannelSignal& signal, const MultiChannelSignal& waveform,
                                    const std::vector<std::int32_t>& positions) const;
    // The same for count ascending positions from `positions`, into num.
    void projections_into(const MultiChannelSignal& signal, const MultiChannelSignal& waveform,
                          const std::int32_t* positions, std::size_t count, double* num) const;

    // The records of `positions` into candidates_ (replacing them): record n
    // at time positions[n] + time_shift, scored against the projection of
    // the signal on the template.
    void fill_records(const MultiChannelSignal& signal, const MultiChannelSignal& waveform, std::int32_t unit_id,
                      const std::vector<double>& correlation, const std::vector<std::int32_t>& positions,
                      double template_energy, std::int32_t time_shift, int scored_group, int analyzed_group);
};

// The peak-window filter of ProbabilityGenerator::filter fed one record at a
// time, in increasing time: a record is decided as soon as the first record
// beyond its window arrives (or at finish), so only the records still
// undecided are held. The kept records come out in the order they went in,
// the same as filter leaves them.
class PeakWindowFilter {
public:
    PeakWindowFilter(std::int64_t window, std::vector<CandidateFiring>& kept) : window_(window), kept_(&kept) {}

    // The next record; its time must be greater than the last one's.
    void add(const CandidateFiring& record);

    // Decides the records still held (nothing can come after them).
    void finish() { decide(true); }

private:
    void decide(bool last);

    // A record in the sliding maximum: its time and probability.
    struct Entry {
        std::int64_t time;
        double probability;
    };
    std::int64_t window_;
    std::vector<CandidateFiring>* kept_;  // borrowed
    std::vector<CandidateFiring> held_;   // from held_[head_] on: added, not yet decided
    std::size_t head_ = 0;                // the first undecided record
    std::size_t next_ = 0;                // the first held record not yet in queue_
    std::deque<Entry> queue_;             // decreasing probabilities
};

// The overlap energy of whole-recording scans, shared by the scans of
// templates of one length: it depends only on the recording, the length, the
// channel count and the decimation. The cache is told the template lengths
// of the scans to come; it keeps a length's energy only while another scan
// of that length is still to come, and at most a few lengths at a time (each
// is as long as the recording).
class OverlapEnergyCache {
public:
    OverlapEnergyCache(const MultiChannelSignal& recording, const std::vector<int>& planned_lengths);

    // The recording the cached vectors belong to.
    const MultiChannelSignal& recording() const { return *recording_; }

    // Takes one planned scan of this length: the shared overlap energy, or
    // null when no later scan would share it (the scan then sums its own).
    std::shared_ptr<const std::vector<double>> energy(int template_length, std::size_t channels,
                                                      unsigned decimation);

    // Lengths kept at once, at most.
    static constexpr std::size_t MAX_ENTRIES = 4;

private:
    struct Entry {
        int template_length;
        std::size_t channels;
        unsigned decimation;
        std::shared_ptr<const std::vector<double>> energy;
    };
    const MultiChannelSignal* recording_;
    std::map<int, int> remaining_;  // planned scans still to come, by length
    std::vector<Entry> entries_;
};

// Selects the implementation of the projection sums (for tests and
// benchmarks); all give the same bits. Returns false, keeping the current
// choice, when the processor lacks the instructions.
bool select_projection_kernel(CorrelationKernel kernel);
