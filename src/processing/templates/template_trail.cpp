#include "processing/templates/template_trail.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "model/exceptions.h"
#include "platform/process.h"

namespace {

// The record has a u8 at offset 20 followed by u32 fields, so it is built
// byte by byte in little-endian order rather than copied from a struct.
void put_u8(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_i32(std::vector<std::uint8_t>& out, std::int32_t v) { put_u32(out, static_cast<std::uint32_t>(v)); }

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_f64(std::vector<std::uint8_t>& out, double v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    put_u64(out, bits);
}

void put_f32(std::vector<std::uint8_t>& out, float v) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    put_u32(out, bits);
}

void widen(Interval& range, std::int32_t v) {
    if (range.empty) {
        range.first = v;
        range.last = v;
        range.empty = false;
    } else if (v > range.last) {
        range.last = v;
    } else if (v < range.first) {
        range.first = v;
    }
}

[[noreturn]] void template_not_found() {
    std::cout << "Template not found error" << std::endl;
    platform::exit_process(1);
}

}  // namespace

std::vector<std::uint8_t> TrailRecord::encode(const MotorUnitTemplate& t) {
    const MultiChannelSignal& w = t.waveform_;
    const std::size_t channels = w.size();
    const std::size_t length = channels == 0 ? 0 : w[0].size();
    for (const Interval& iv : t.support_intervals_) {
        if (iv.empty) throw EmptyIntervalEx();
    }
    for (const std::vector<double>& ch : w) {
        if (ch.size() != length) throw LengthMismatchEx();
    }

    // Worked out in 64 bits so that no shape bound can overflow.
    const std::int64_t start = std::max<std::int64_t>(std::int64_t{t.shape_first_} - 256, 0);
    const std::int64_t stop_wanted = std::int64_t{t.shape_last_} + 256;
    const std::int64_t stop =
        stop_wanted < static_cast<std::int64_t>(length) ? stop_wanted : static_cast<std::int64_t>(length);
    // A shape lying beyond the waveform would give a negative sample count.
    if (stop < start) throw OutOfRangeEx();
    const std::size_t n = static_cast<std::size_t>(stop - start);

    std::vector<std::uint8_t> out;
    out.reserve(33 + 8 * t.support_intervals_.size() + 4 * n * channels);
    put_i32(out, t.id_);
    put_i32(out, t.segment_);
    put_i32(out, t.last_firing_);
    put_f64(out, t.mean_ipi_);
    put_u8(out, t.updated_ ? 1 : 0);
    put_u32(out, static_cast<std::uint32_t>(channels));
    put_u32(out, static_cast<std::uint32_t>(t.support_intervals_.size()));
    for (const Interval& iv : t.support_intervals_) {
        put_i32(out, iv.first);
        put_i32(out, iv.last);
    }
    put_u32(out, static_cast<std::uint32_t>(n));
    for (const std::vector<double>& ch : w) {
        for (std::size_t i = 0; i < n; ++i) put_f32(out, static_cast<float>(ch[static_cast<std::size_t>(start) + i]));
    }
    return out;
}

void TrailRecord::write(std::FILE* file, const MotorUnitTemplate& t) {
    const std::vector<std::uint8_t> bytes = encode(t);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
}

void TrailRecord::write_header(std::FILE* file, std::uint32_t id_count) {
    std::vector<std::uint8_t> bytes;
    put_u32(bytes, id_count);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
}

void TemplateTrail::add(const MotorUnitTemplate& t) {
    // Nothing reads a version's short, long or core template or its segment
    // sets: the record is cut from the waveform, and the later stages
    // compare shapes. A trail keeps a version per matched segment, so these
    // are never copied; a later version of the same segment reuses the
    // earlier one's storage.
    versions_.try_emplace(t.segment_).first->second.assign_kept_copy(t, true);
    id_ = t.id_;
    widen(time_range_, t.last_firing_);
    widen(segment_range_, t.segment_);
}

void TemplateTrail::write(std::FILE* file, const std::vector<std::int32_t>& ids) const {
    if (ids.empty()) return;
    for (const auto& [segment, version] : versions_) {
        if (std::find(ids.begin(), ids.end(), version.id_) != ids.end()) TrailRecord::write(file, version);
    }
}

const MotorUnitTemplate& TemplateTrail::closest_template(std::int32_t time) const {
    if (versions_.size() == 1) return versions_.begin()->second;
    const MotorUnitTemplate* best = nullptr;
    std::int64_t best_distance = 0;
    for (const auto& [segment, version] : versions_) {
        if (version.last_firing_ == -1) continue;
        const std::int64_t d = std::llabs(std::int64_t{version.last_firing_} - std::int64_t{time});
        // Strictly nearer only: the earliest segment keeps a tie.
        if (best == nullptr || d < best_distance) {
            best = &version;
            best_distance = d;
        }
    }
    if (best == nullptr) template_not_found();
    return *best;
}

void TemplateTrailMap::add(const MotorUnitTemplate& t) { trails_[t.id_].add(t); }

void TemplateTrailMap::write(std::FILE* file, const std::vector<std::int32_t>& ids) const {
    for (const auto& [id, trail] : trails_) trail.write(file, ids);
}

const TemplateTrail* TemplateTrailMap::find(std::int32_t id) const {
    auto it = trails_.find(id);
    return it == trails_.end() ? nullptr : &it->second;
}

std::size_t TemplateTrailMap::version_count(std::int32_t id) const {
    const TemplateTrail* trail = find(id);
    return trail == nullptr ? 0 : trail->versions_.size();
}

const MotorUnitTemplate& TemplateTrailMap::closest_template(std::int32_t id, std::int32_t time) const {
    const TemplateTrail* trail = find(id);
    if (trail == nullptr) template_not_found();
    return trail->closest_template(time);
}
