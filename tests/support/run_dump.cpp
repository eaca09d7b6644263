/*
 * Writes one line per computed item of a run context, with each value reduced to a 64-bit FNV-1a
 * hash of its raw bytes or to its exact bits in hex. Hash takes in bytes field by field. The
 * *_hash helpers feed it a fixed list of fields of a template, trail version, detection or record.
 * dump_run_context walks the context in a fixed order, so that two dumps line up line by line.
 */
#include "support/run_dump.h"

#include <cstdint>
#include <cstring>
#include <iomanip>
#include <map>
#include <set>
#include <vector>

#include "app/knowledge_base.h"
#include "model/detection.h"
#include "model/detection_holder.h"
#include "model/track.h"
#include "processing/templates/motor_unit_template.h"
#include "processing/states/results.h"
#include "processing/templates/template_trail.h"
#include "processing/tracking/run.h"
#include "model/detection_record.h"
#include "signal/data_segment.h"
#include "signal/noise_maps.h"
#include "signal/recording_data.h"

namespace {

// Folds in bytes one at a time: h_ is XORed with the byte, then multiplied by the 64-bit FNV
// prime, wrapping modulo 2^64. Each container is prefixed with its element count, so channels
// {1,2},{3} and {1},{2,3} hash differently although their bytes run the same.
class Hash {
public:
    void bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < n; ++i) {
            h_ ^= b[i];
            h_ *= 1099511628211ULL;
        }
    }
    template <typename T>
    void value(const T& v) {
        // Hashes the bytes of v as they lie in memory. A double therefore counts by its bits, so
        // 0.0 and -0.0 give different hashes, and a size_t counts with its platform width.
        bytes(&v, sizeof v);
    }
    void doubles(const std::vector<double>& v) {
        value(v.size());
        if (!v.empty()) bytes(v.data(), v.size() * sizeof(double));
    }
    void signal(const MultiChannelSignal& x) {
        value(x.size());
        for (const auto& channel : x) doubles(channel);
    }
    void ints(const std::vector<std::int32_t>& v) {
        value(v.size());
        if (!v.empty()) bytes(v.data(), v.size() * sizeof(std::int32_t));
    }
    void int_set(const std::set<int>& s) {
        value(s.size());
        // A std::set iterates in ascending order, so the hash depends only on which values the set
        // holds.
        for (int v : s) value(v);
    }
    std::uint64_t get() const { return h_; }

private:
    // The FNV-1a offset basis; a Hash that is fed nothing returns it.
    std::uint64_t h_ = 14695981039346656037ULL;
};

// memcpy gives the exact bit pattern of the double without the aliasing that a pointer cast would
// involve, so signed zeros and NaN payloads print apart.
std::uint64_t bits(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

std::ostream& hex(std::ostream& out, std::uint64_t v) {
    // Writes sixteen zero-padded hex digits, then sets the base and fill back to decimal and space
    // so that numbers written afterwards print as usual.
    return out << std::hex << std::setw(16) << std::setfill('0') << v << std::dec << std::setfill(' ');
}

void dump_map(std::ostream& out, const char* name, const std::map<int, double>& m) {
    Hash h;
    // Entries go in ascending key order, with the key's bytes before the value's bytes.
    for (const auto& [k, v] : m) {
        h.value(k);
        h.value(v);
    }
    out << name << " entries " << m.size() << " hash ";
    hex(out, h.get()) << "\n";
}

// Every field of a template that the program computes.
std::uint64_t template_hash(const MotorUnitTemplate& t) {
    Hash h;
    // Field order is part of the hash: moving or adding a field changes every template line even
    // when all values agree.
    h.value(t.peak_number_);
    h.value(t.updated_);
    h.value(t.id_);
    h.value(t.scale_);
    h.value(t.fit_error_);
    h.value(t.last_firing_);
    h.value(t.segment_);
    h.signal(t.short_template_);
    h.value(t.support_intervals_.size());
    for (const Interval& r : t.support_intervals_) {
        h.value(r.first);
        h.value(r.last);
        h.value(r.empty);
    }
    h.value(t.short_energy_);
    h.signal(t.shape_);
    h.signal(t.long_template_);
    h.value(t.skipped_updates_);
    h.signal(t.core_template_);
    h.value(t.shape_first_);
    h.value(t.shape_last_);
    h.value(t.long_first_);
    h.value(t.long_last_);
    h.signal(t.waveform_);
    h.value(t.peak_index_);
    h.value(t.peak_value_);
    h.value(t.peak_channel_);
    h.ints(t.waveform_abs_peaks_);
    h.ints(t.waveform_max_indices_);
    h.ints(t.waveform_min_indices_);
    h.ints(t.shape_abs_peaks_);
    h.ints(t.shape_max_indices_);
    h.ints(t.shape_min_indices_);
    h.value(t.shape_energy_);
    h.value(t.mean_ipi_);
    h.value(t.var_ipi_);
    h.int_set(t.shape_segments_);
    h.int_set(t.ipi_segments_);
    h.value(t.firing_count_);
    h.value(t.hazard_disabled_);
    return h.get();
}

// What the trail record, closest_template and the later stages read of a
// trail version: identity, firing, shape and its peaks, the waveform the
// record is cut from, the support intervals and the energies.
std::uint64_t trail_version_hash(const MotorUnitTemplate& t) {
    // Covers a subset of template_hash's fields, so versions that differ only in other fields dump
    // the same line.
    Hash h;
    h.value(t.id_);
    h.value(t.last_firing_);
    h.value(t.segment_);
    h.value(t.firing_count_);
    h.signal(t.shape_);
    h.ints(t.shape_abs_peaks_);
    h.value(t.shape_first_);
    h.value(t.shape_last_);
    h.signal(t.waveform_);
    h.value(t.support_intervals_.size());
    for (const Interval& r : t.support_intervals_) {
        h.value(r.first);
        h.value(r.last);
        h.value(r.empty);
    }
    h.value(t.shape_energy_);
    h.value(t.short_energy_);
    return h.get();
}

std::uint64_t detection_hash(const Detection& d) {
    Hash h;
    h.value(d.flag_a);
    h.value(d.flag_b);
    h.value(d.promoted);
    h.value(d.unit_id);
    h.value(d.initial_unit_id);
    h.value(d.train_number);
    h.value(d.assigned_unit_id);
    h.value(d.second_unit_id);
    h.value(d.interval_first);
    h.value(d.interval_last);
    h.value(d.expected_ipi);
    h.value(d.certainty);
    h.value(d.correlation);
    h.value(d.line_value);
    h.value(d.segment);
    h.value(d.time);
    h.value(d.class_code);
    h.value(d.peak_number);
    h.value(d.scale);
    h.value(d.error);
    h.value(d.acceptance);
    h.value(d.distance);
    h.value(d.explained_energy);
    // Copied into a std::set, the codes hash sorted and once each: {3,1,3} and {1,3} give the same
    // hash.
    h.int_set(std::set<int>(d.reason_codes.begin(), d.reason_codes.end()));
    h.value(d.merged);
    h.value(d.uncertain);
    // Only the number of duplicates is hashed, not what they hold.
    h.value(d.duplicates.size());
    return h.get();
}

std::uint64_t record_hash(const DetectionRecord& r) {
    Hash h;
    h.value(r.template_id);
    h.value(r.time);
    h.value(r.scale);
    h.value(r.error);
    h.value(r.acceptance);
    h.value(r.distance);
    h.value(r.explained_energy);
    h.value(r.class_code);
    h.value(r.segment);
    h.value(r.fit_kind);
    h.value(r.new_template);
    h.value(r.channel);
    h.value(r.interval_first);
    h.value(r.interval_last);
    h.value(r.peak_number);
    h.int_set(r.reason_codes);
    h.value(r.residual_distance);
    h.value(r.scale_deviation);
    h.value(r.candidates.size());
    // Candidates go in list order, so the same candidates in another order give another hash.
    for (const MatchEntry& m : r.candidates) {
        h.value(m.template_id);
        h.value(m.score);
        h.value(m.distance);
    }
    h.value(r.uncertain);
    return h.get();
}

// The segment's length, read as the segment offers it: through length()
// where the field is private, else the field itself (older trees, which the
// comparison of builds still dumps).
template <class Segment>
std::int32_t segment_length(const Segment& s) {
    // The requires-expression is decided at compile time, so only the branch taken has to compile
    // for the Segment type at hand.
    if constexpr (requires { s.length(); })
        return s.length();
    else
        return s.length_;
}

void dump_segments(std::ostream& out, const char* name, const std::vector<DataSegment*>& segments) {
    out << name << " count " << segments.size() << "\n";
    // Segments are named by their index in the vector, so two dumps line up only when both runs
    // keep the segments in the same order.
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const DataSegment& s = *segments[i];
        Hash h;
        h.signal(s.get_data());  // a copy: the one form every version of the segment has
        out << name << " " << i << " start " << s.start_ << " number " << s.number_ << " length " << segment_length(s)
            << " threshold ";
        // Threshold and peak value are written as raw bits; start, number, length and peak sample
        // are written in decimal.
        hex(out, bits(s.threshold_)) << " peak " << s.peak_sample_ << " ";
        hex(out, bits(s.peak_value_)) << " samples ";
        hex(out, h.get()) << "\n";
    }
}

}  // namespace

void dump_run_context(const KnowledgeBase& context, std::ostream& out) {
    // The noise maps are process-wide values rather than part of the context, so they are dumped
    // from the globals. A null recording, trail set, run or results drops that whole section, and
    // that alone makes two dumps differ.
    dump_map(out, "noise_rms_map", NOISE_RMS_MAP);
    dump_map(out, "long_noise_rms_map", LONG_NOISE_RMS_MAP);
    if (context.recording_ != nullptr) {
        const MultiChannelSignal& u = context.recording_->upsampled_;
        out << "upsampled channels " << u.size() << "\n";
        // Writes one line per upsampled channel, each with its sample count, so a difference
        // points to the channel.
        for (std::size_t c = 0; c < u.size(); ++c) {
            Hash h;
            h.doubles(u[c]);
            out << "upsampled " << c << " samples " << u[c].size() << " hash ";
            hex(out, h.get()) << "\n";
        }
    }
    dump_segments(out, "active", context.active_segments_);
    dump_segments(out, "gap", context.gap_segments_);

    out << "templates " << context.templates_.size() << "\n";
    for (const auto& [id, t] : context.templates_) {
        out << "template " << id << " ";
        hex(out, template_hash(t)) << "\n";
    }
    if (context.template_trails_ != nullptr) {
        for (const auto& [id, trail] : context.template_trails_->trails_) {
            out << "trail " << id << " last id " << trail.id_ << " time " << trail.time_range_.first << " "
                << trail.time_range_.last << " segments " << trail.segment_range_.first << " "
                << trail.segment_range_.last << " versions " << trail.versions_.size() << "\n";
            // Each trail's ranges come first, then one line per version, in the order versions_
            // holds them and keyed by segment.
            for (const auto& [segment, version] : trail.versions_) {
                out << "trail " << id << " version " << segment << " ";
                hex(out, trail_version_hash(version)) << "\n";
            }
        }
    }
    if (context.current_run_ != nullptr && context.current_run_->results_) {
        const std::vector<DetectionRecord>& records = context.current_run_->results_->records_;
        out << "records " << records.size() << "\n";
        for (const DetectionRecord& r : records) {
            out << "record ";
            hex(out, record_hash(r)) << "\n";
        }
    }
    for (const auto& [segment, holders] : context.segment_detections_) {
        out << "segment detections " << segment << " count " << holders.size() << "\n";
        for (const DetectionHolder* holder : holders) {
            out << "  detection ";
            // A holder without a detection still gets a line, so the number of lines per segment
            // follows the number of holders.
            if (holder->detection_ == nullptr)
                out << "none\n";
            else
                hex(out, detection_hash(*holder->detection_)) << "\n";
        }
    }
    for (const auto& [unit, detections] : context.best_detections_) {
        // Writes one line per unit and time; detection_hash hashes the whole detection.
        for (const auto& [time, d] : detections) {
            out << "best " << unit << " " << time << " ";
            hex(out, detection_hash(d)) << "\n";
        }
    }
    for (const auto& [unit, track] : context.tracks_) {
        // Null tracks are skipped and get no line.
        if (track == nullptr) continue;
        Hash h;
        // The track hash folds in each detection's hash in track order, then the track's own
        // fields and its coincidences.
        for (const Detection* d : track->detections_) h.value(detection_hash(*d));
        h.value(track->mean_ipi_samples_);
        h.int_set(std::set<int>(track->template_ids_.begin(), track->template_ids_.end()));
        h.value(track->subsumed_);
        for (const Coincidence& c : track->coincidences_) {
            h.value(c.earlier_unit_id);
            h.value(c.later_unit_id);
            h.value(c.lag);
        }
        h.value(track->unit_id_);
        h.value(track->run_tag_);
        h.value(track->first_segment_);
        h.value(track->last_segment_);
        out << "track " << unit << " detections " << track->detections_.size() << " ";
        hex(out, h.get()) << "\n";
    }
}
