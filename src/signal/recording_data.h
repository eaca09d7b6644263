// The loaded recording, held by the run context from data loading until the
// process ends: the selected channels as read, filtered at 20000 samples per
// second, and the same converted to 50000.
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
    MultiChannelSignal upsampled_;  // filtered_ at 50 kHz
    MultiChannelSignal raw_;        // as the reader returned them
};
