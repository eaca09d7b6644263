/*
 * Sets up the state machine tests. A parameter file holding every required key is written and
 * parsed once per suite. Each test then gets a fresh copy of that parameter set, a new run context
 * and a state context bound to both, with the template parameters reset to the small unit's values
 * plus a few overrides. Segments a test makes are held in the fixture, so their raw pointers stay
 * valid until TearDown, which destroys the state context before the run context it points into.
 * zeros and put build the multi-channel signals the tests feed in.
 */
#include "support/state_test_support.h"

#include <map>
#include <string>

#include "model/process_values.h"
#include "processing/states/create_residual_segment_state.h"
#include "processing/templates/template_trail.h"
#include "support/parameter_files.h"
#include "support/test_support.h"

namespace state_test {

namespace {

// Every key the parameter file must give, with a harmless value; the values
// the states read are set below.
std::map<std::string, std::string> parameter_values() {
    static const char* const keys[] = {
        "start_segment", "end_segment", "padding", "no_channels", "channel_0", "channel_1",
        "channel_2", "channel_3", "channel_4", "channel_5", "channel_6", "channel_7", "channel_8",
        "channel_9", "channel_10", "channel_11", "channel_12", "channel_13", "channel_14",
        "channel_15", "scan_threshold", "bandpass_low_cutoff", "bandpass_high_cutoff",
        "max_segment_length", "highpass_filter", "envelope_fraction", "half_span", "k1", "k2", "k3",
        "frontend_error_rate", "length_bias", "rec_mag_thresh", "rec_min_tail_length",
        "high_energy_floor", "p_miss", "noise", "default_mean_ipi", "default_var_ipi",
        "update_ceiling", "max_segs_shape", "max_segs_ipi", "max_long_template_semi_width",
        "int_mag_thresh", "int_slope_thresh", "int_max_sub_thresh", "int_extra", "super_thresh",
        "cert_k1", "cert_k2", "cert_k2s", "map_segment_fraction", "umax_min_prob",
    };
    std::map<std::string, std::string> values;
    // Later assignments overwrite this default, so a key set below keeps only its own value;
    // no_channels becomes 2 to match the two-channel signals and the channel count that
    // use_unit_parameters sets.
    for (const char* key : keys) values[key] = "1";
    values["no_channels"] = "2";
    values["max_segs_ipi"] = "4";
    values["envelope_fraction"] = "0.5";
    values["int_mag_thresh"] = "0.1";
    values["int_slope_thresh"] = "0.1";
    values["int_max_sub_thresh"] = "2";
    values["int_extra"] = "1";
    values["high_energy_floor"] = "50";
    values["update_ceiling"] = "0.5";
    values["cert_k1"] = "0.3";
    values["cert_k2"] = "0.6";
    return values;
}

// Parsed once per suite; every test works on its own copy.
SuiteParameterSet& suite_parameters() {
    static SuiteParameterSet parameters;
    return parameters;
}

}  // namespace

// load runs while the file still exists; the folder and file are deleted when this function
// returns, leaving only the parsed set in the static.
void StateTest::SetUpTestSuite() {
    TempFolder folder;
    const std::string path = folder / "parameters.xml";
    write_file(path, declared_parameter_file(parameter_values()));
    suite_parameters().load(path);
}

// Runs after every test of the suite, whose own copies were already reset in each TearDown.
void StateTest::TearDownTestSuite() { suite_parameters().unload(); }

void StateTest::SetUp() {
    // The small unit's parameters from a clean set, with the hazard and the
    // interval statistics at work, a wider long template and a lower tail
    // threshold.
    TemplateParameters& tp = TEMPLATE_PARAMETERS;
    // A default-constructed set comes first so values left by an earlier test do not carry over.
    // The overrides must follow use_unit_parameters, which sets max_long_template_semi_width to 5
    // and rec_mag_thresh to 0.5; they are replaced here by 10 and 0.05.
    tp = TemplateParameters();
    template_test::use_unit_parameters();
    tp.length_bias = 0.0;
    tp.noise = 0.5;
    tp.p_miss = 0.1;
    tp.max_segs_ipi = 4;
    tp.max_long_template_semi_width = 10;
    tp.rec_mag_thresh = 0.05;

    parameters_ = suite_parameters().copy();
    kb_ = std::make_unique<KnowledgeBase>();
    // The context is built last because it takes raw pointers to the copied parameters and the run
    // context, so both must outlive it.
    context_ = std::make_unique<StateContext>(parameters_.get(), kb_.get());
}

void StateTest::TearDown() {
    // Order matters: the state context goes first since it points into the run context and the
    // parameters; the template trails are released while the run context still exists, then the
    // run context, the parameters and the held segments go.
    context_.reset();
    if (kb_->template_trails_ != nullptr) kb_->template_trails_->release();
    kb_.reset();
    parameters_.reset();
    segments_.clear();
}

DataSegment* StateTest::make_segment(const MultiChannelSignal& samples, int start, int number,
                                     double threshold) {
    // adopt takes over the new segment's first reference, so segments_ holds it and the returned
    // raw pointer stays valid until TearDown clears the vector.
    segments_.push_back(RefPtr<DataSegment>::adopt(new DataSegment(samples, start, number, threshold, 2)));
    return segments_.back().get();
}

void StateTest::prepare(DataSegment* segment) {
    context_->segment_ = segment;
    // The segment must be on the context before process is called, since the state reads it from
    // there.
    CreateResidualSegmentState::instance().process(*context_);
}

void StateTest::renew_context() {
    // parameters_ and kb_ are left as they are, so templates and trails built so far remain
    // visible to the new context.
    context_.reset();
    context_ = std::make_unique<StateContext>(parameters_.get(), kb_.get());
}

MultiChannelSignal zeros(int channels, int n) {
    return MultiChannelSignal(static_cast<std::size_t>(channels), std::vector<double>(static_cast<std::size_t>(n), 0.0));
}

void put(MultiChannelSignal& x, int c, int first, const std::vector<double>& values) {
    // Values are added, not assigned, so overlapping calls sum: put(x, 0, 18, {1, 5}) then put(x,
    // 0, 19, {2}) leaves x[0][19] at 7. No bounds check is made, so first plus values.size() must
    // not exceed the channel's length.
    for (std::size_t i = 0; i < values.size(); ++i) x[static_cast<std::size_t>(c)][static_cast<std::size_t>(first) + i] += values[i];
}

}  // namespace state_test
