#include "signal/load_data.h"

#include <iostream>
#include <map>
#include <utility>
#include <vector>

#include "app/knowledge_base.h"
#include "model/process_values.h"
#include "model/exceptions.h"
#include "model/timer.h"
#include "params/parameter_set.h"
#include "platform/output_commit.h"
#include "signal/band_pass_filter.h"
#include "signal/high_pass_filter.h"
#include "signal/multichannel_routines.h"
#include "signal/noise_maps.h"
#include "signal/recording_data.h"
#include "signal/sample_rate_converter.h"

namespace {

// The filter reads raw_ (which stays as read) and writes its own output
// channels; its result is handed over rather than copied again.
MultiChannelSignal remove_baseline(const MultiChannelSignal& x, const ParameterSet& parameters) {
    if (parameters.highpass_filter) return std::move(HighPassFilter(x).filtered_);
    BandPassFilter filter(parameters.bandpass_low_cutoff, parameters.bandpass_high_cutoff);
    // Without samples the filter is not run and its copy is the result.
    if (sample_count(x) == 0) return x;
    filter.filter_into_signal(x);
    return std::move(filter.signal_);
}

// Left behind by earlier runs in the working folder; a missing file is not
// an error. They go when the run's outputs take their names: a run that
// fails changes nothing in the folder, these included.
void delete_scratch_files() {
    platform::remove_at_commit("SimulatedBaseline.dat");
    platform::remove_at_commit("SummedMUAPs.dat");
}

}  // namespace

void LoadData::action() {
    if (RUN_CONTEXT == nullptr || RUN_CONTEXT->parameters_ == nullptr) throw NullPointerEx();
    const ParameterSet& parameters = *RUN_CONTEXT->parameters_;

    RecordingData* recording = new RecordingData(DATA_FILE_PATH);
    RUN_CONTEXT->recording_ = recording;

    // An "hpf" recording can deliver channels of different lengths; nothing
    // below may work on them. (filtered_ starts as raw_; the check on raw_
    // is the same check without the copy.)
    sample_count(recording->raw_);

    MultiChannelSignal filtered = remove_baseline(recording->raw_, parameters);

    const SampleRateConverter converter;
    MultiChannelSignal upsampled;
    upsampled.reserve(filtered.size());
    for (const std::vector<double>& channel : filtered) upsampled.push_back(converter.interpolate(channel));

    std::cout << "add_TimeVaryingResidual: " << 0 << std::endl;

    recording->upsampled_ = std::move(upsampled);
    recording->filtered_ = std::move(filtered);

    delete_scratch_files();

    const MultiChannelSignal& u = recording->upsampled_;
    const int n = sample_count(u);
    NOISE_RMS_MAP = n > 0 ? short_noise_rms(u[0]) : std::map<int, double>();

    std::cout << "File Length: " << n * 2e-5 << "sec" << std::endl;

    const int c = argmax_channel(u);
    LONG_NOISE_RMS_MAP = c >= 0 ? long_noise_rms(u[c]) : std::map<int, double>();

    trace_action_end("LoadData", "LoadData::action");
}
