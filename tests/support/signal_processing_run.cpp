#include "support/signal_processing_run.h"

#include <algorithm>
#include <cstdint>

#include "app/knowledge_base.h"
#include "model/process_values.h"
#include "params/parameter_set.h"
#include "processing/tracking/front_end.h"
#include "processing/tracking/get_tracks.h"
#include "signal/get_segments.h"
#include "signal/load_data.h"

namespace {

// The baseline filter zeroes the first 4097 samples at 20 kHz.
constexpr std::int64_t kFilterSilence = 4097;
// On a firing: within 0.5 ms, 25 samples at 50 kHz.
constexpr double kTolerance = 25.0;

}  // namespace

void SignalProcessingRunTest::TearDown() {
    promoter_.reset();
    subsumer_.reset();
    anchor_.reset();
    evaluator_.reset();
    InProcessRunTest::TearDown();
}

void SignalProcessingRunTest::write_inputs(const std::vector<std::string>& options, const ParameterValues& overrides) {
    std::vector<std::string> args = {"--firings", dir_ / "firings.txt"};
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_NO_FATAL_FAILURE(write_synthetic(data_path_, args));
    for (const TrueFiring& f : read_firings(dir_ / "firings.txt")) {
        // A 20 kHz sample t lies at 2.5 t + 9 at 50 kHz.
        if (f.sample >= kFilterSilence) truth_.emplace_back(2.5 * static_cast<double>(f.sample) + 9.0, f.unit);
    }
    std::sort(truth_.begin(), truth_.end());
    write_file(param_path_, example_parameters_with(overrides));
}

void SignalProcessingRunTest::run_steps() {
    captured_stdout([&] {
        KnowledgeBase* kb = RUN_CONTEXT;
        kb->parameters_ = new ParameterSet();
        LoadData().action();
        GetSegments().action();
        // With a non-negative error rate the calibration pass leaves
        // nothing behind but the run id it takes; skipping it keeps the
        // tests quick.
        if (kb->parameters_->frontend_error_rate < 0.0) {
            evaluator_ = std::make_unique<AcceptanceRegionEvaluator>(kb);
            evaluator_->process();
        } else {
            ++NEXT_RUN_ID;
        }
        FrontEnd(kb->parameters_, kb).process();
        anchor_ = std::make_unique<AnchorGenerator>(kb->current_run_, kb);
        GetTracks(kb).action();
        subsumer_ = std::make_unique<Subsumer>(150);
        subsumer_->process();
        promoter_ = std::make_unique<DetectionPromoter>(kb);
        promoter_->process();
    });
}

int SignalProcessingRunTest::nearest_unit(double time) const { return nearest_firing(truth_, time, kTolerance).first; }
