// The loaded recording, held by the run context from data loading until the
// process ends: the selected channels as read, filtered at 20000 samples per
// second, and the same converted to 50000.
//
// The run context never frees it: the gap segments and most active segments
// read upsampled_ in place (GetSegments), so it outlives every segment and
// must not change once the segments are cut. Code that frees a run context
// (tests, benchmarks) releases the segments first and deletes the recording
// after them.
#pragma once

#include "signal/multi_channel_signal.h"

class RecordingData {
public:
    // Reads the data file through DataFileReader with the run context's
    // channel selection; filtered_ and upsampled_ start empty.
    explicit RecordingData(const char* data_path);
    // No channels: for code that fills the channels itself.
    RecordingData() = default;

    // A copy of raw_.
    MultiChannelSignal get_channels() const { return raw_; }

    MultiChannelSignal filtered_;   // 20 kHz, after the baseline filter
    MultiChannelSignal upsampled_;  // filtered_ at 50 kHz; read in place by segments
    MultiChannelSignal raw_;        // as the reader returned them
};
