// The template trails: for every template id, a copy of the template as it
// stood after its last update in each segment where the unit was matched,
// and the writer of the run's ".trail" file built from them.
//
// The ".trail" file is a little-endian uint32 count of the selected template
// ids, followed by one `TrailRecord` per selected version (trails in
// ascending template id, versions in ascending segment number) up to the end
// of the file. The count is that of the ids, not of the records.
//
// Writers append to a file opened for binary writing ("wb") by the caller
// and never report a failed write themselves: the caller checks the file's
// error indicator (std::ferror) when it cares.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <vector>

#include "model/ref_count.h"
#include "processing/templates/motor_unit_template.h"
#include "signal/multi_channel_signal.h"

// One template version in the ".trail" file, little-endian and unpadded
// (I support intervals, C channels, N samples per channel; 33 + 8I + 4NC
// bytes):
//
//   0       int32    id_
//   4       int32    segment_
//   8       int32    last_firing_ (absolute sample at 50 kHz)
//   12      float64  mean_ipi_ (seconds)
//   20      uint8    updated_ (0 or 1)
//   21      uint32   C
//   25      uint32   I
//   29      I x (int32 first, int32 last)  support intervals, channel order
//   29+8I   uint32   N
//   33+8I   N x C float32  channel 0's window, then channel 1's, ...
//
// The window is `waveform_` from max(shape_first_ - 256, 0) up to but
// excluding min(shape_last_ + 256, waveform length): the shape's span with
// up to 256 samples before it and 255 after it, each sample rounded to the
// nearest float.
struct TrailRecord {
    // The bytes of one record. Throws EmptyIntervalEx for an empty support
    // interval, LengthMismatchEx when the channels of `waveform_` differ in
    // length, and OutOfRangeEx when the shape's window lies outside
    // `waveform_` (the window would have a negative length).
    static std::vector<std::uint8_t> encode(const MotorUnitTemplate& t);

    // Appends one record at the file's current position, in a single write.
    // On an exception nothing of this record is written.
    static void write(std::FILE* file, const MotorUnitTemplate& t);

    // The leading count of the ".trail" file.
    static void write_header(std::FILE* file, std::uint32_t id_count);
};

// One unit's versions, keyed by the segment of the template's latest match.
struct TemplateTrail {
    // Stores a copy of t under t.segment_ (a later version of the same
    // segment replaces the earlier one) and widens the two ranges. The copy
    // is a kept copy with its waveform (MotorUnitTemplate::assign_kept_copy):
    // no short, long or core template and no segment sets, which no reader
    // of a version uses.
    void add(const MotorUnitTemplate& t);

    // Appends, in ascending segment order, the record of every version whose
    // `id_` is in ids; nothing for an empty list.
    void write(std::FILE* file, const std::vector<std::int32_t>& ids) const;

    // The version whose `last_firing_` lies nearest to time. A lone version
    // is the answer whatever its last firing; otherwise versions that never
    // fired (last firing -1) do not count, and the first in segment order
    // wins among equally near ones. When no version counts (an empty trail
    // too) it prints "Template not found error" on the standard output and
    // ends the process with status 1.
    const MotorUnitTemplate& closest_template(std::int32_t time) const;

    std::map<std::int32_t, MotorUnitTemplate> versions_;
    std::int32_t id_ = -1;      // id of the template added last
    Interval time_range_;       // smallest and largest last firing added
    Interval segment_range_;    // smallest and largest segment added
};

// Every trail of a pass, by template id. Counted: the run context holds the
// current map, and each new pass's results replace it.
class TemplateTrailMap : public RefCount {
public:
    // Adds t to the trail of t.id_, starting that trail when there is none.
    void add(const MotorUnitTemplate& t);

    // TemplateTrail::write for every trail in ascending template id.
    void write(std::FILE* file, const std::vector<std::int32_t>& ids) const;

    // The trail of id, or null; never inserts one.
    const TemplateTrail* find(std::int32_t id) const;

    // Number of versions in the trail of id; 0 when id has none.
    std::size_t version_count(std::int32_t id) const;

    // TemplateTrail::closest_template on the trail of id. An id without a
    // trail is treated as an empty trail: the same message and status 1.
    const MotorUnitTemplate& closest_template(std::int32_t id, std::int32_t time) const;

    std::map<std::int32_t, TemplateTrail> trails_;
};
