// The tracks of a synthetic recording, from the loaded recording through
// the main pass to the promoted detections: every synthetic unit that the
// main pass modelled with at least two certain firings ends with a track,
// and the track's firings, certain and promoted, lie on the unit's true
// firing times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/knowledge_base.h"
#include "model/process_values.h"
#include "model/detection.h"
#include "model/track.h"
#include "params/parameter_set.h"
#include "processing/tracking/acceptance_region_evaluator.h"
#include "processing/tracking/anchor_generator.h"
#include "processing/tracking/detection_promoter.h"
#include "processing/tracking/front_end.h"
#include "processing/tracking/get_tracks.h"
#include "processing/states/results.h"
#include "processing/tracking/run.h"
#include "processing/tracking/subsumer.h"
#include "signal/get_segments.h"
#include "signal/load_data.h"
#include "support/in_process_run.h"
#include "support/parameter_files.h"
#include "support/test_support.h"
#include "support/xml_library.h"

namespace {

testing::Environment* const XML_LIBRARY = testing::AddGlobalTestEnvironment(new XmlLibrary);

// The baseline filter zeroes the first 4097 samples at 20 kHz.
constexpr std::int64_t kFilterSilence = 4097;
// On a firing: within 0.5 ms, 25 samples at 50 kHz.
constexpr double kTolerance = 25.0;

// Runs the pipeline from the parameters to the promoter in a run context of
// its own; every process-wide value the steps read or set is put back.
class TracksOnRecording : public InProcessRunTest {
protected:
    void TearDown() override {
        promoter_.reset();
        subsumer_.reset();
        anchor_.reset();
        evaluator_.reset();
        InProcessRunTest::TearDown();
    }

    // The recording and its true firings (unit, 20 kHz sample), and the
    // example parameters with some values replaced.
    void write_inputs(const std::vector<std::string>& options, const ParameterValues& overrides = {}) {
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

    // Steps 12 to 21 of the pipeline, their console discarded.
    void run_steps() {
        captured_stdout([&] {
            KnowledgeBase* kb = RUN_CONTEXT;
            kb->parameters_ = new ParameterSet();
            LoadData().action();
            GetSegments().action();
            // With a non-negative error rate the calibration pass leaves
            // nothing behind but the run id it takes; skipping it keeps the
            // test quick.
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

    // The unit with a true firing nearest to time, -1 when none lies within
    // the tolerance.
    int nearest_unit(double time) const { return nearest_firing(truth_, time, kTolerance).first; }

    FiringTimes truth_;

private:
    std::unique_ptr<AcceptanceRegionEvaluator> evaluator_;
    std::unique_ptr<AnchorGenerator> anchor_;
    std::unique_ptr<Subsumer> subsumer_;
    std::unique_ptr<DetectionPromoter> promoter_;
};

TEST_F(TracksOnRecording, EveryModelledUnitHasATrackOnItsTrueFirings) {
    write_inputs({"--channels", "4", "--seconds", "20", "--units", "6", "--snr-db", "20", "--seed", "1"});
    run_steps();
    const KnowledgeBase& kb = *RUN_CONTEXT;
    ASSERT_NE(kb.current_run_, nullptr);

    // Each template stands for the synthetic unit on whose true firings
    // most of its detections lie.
    struct Share {
        int on = 0, off = 0;
    };
    struct Figures {
        int templates = 0, tracks = 0;
        Share certain, promoted;
    };
    std::map<int, Figures> figures;
    int modelled = 0;
    for (const auto& [id, entry] : kb.current_run_->results_->track_entries_) {
        std::map<int, int> votes;
        int certain = 0;
        for (const Detection* d : entry.track_.detections_) {
            ++votes[nearest_unit(d->time)];
            certain += d->is_certain() ? 1 : 0;
        }
        int unit = -1, most = 0;
        for (const auto& [u, n] : votes)
            if (u != -1 && n > most) unit = u, most = n;
        Figures& f = figures[unit];
        ++f.templates;

        const Track* t = kb.find_track(id);
        if (certain >= 2 && unit != -1) {
            ++modelled;
            ASSERT_NE(t, nullptr) << "template " << id << " of unit " << unit;
        }
        if (t == nullptr) continue;
        ++f.tracks;
        EXPECT_EQ(t->run_tag_, 1);
        for (const Detection* d : t->detections_) {
            Share& s = d->promoted != 0 ? f.promoted : f.certain;
            ++(nearest_unit(d->time) == unit && unit != -1 ? s.on : s.off);
        }
    }
    EXPECT_GT(modelled, 0);

    Share certain, promoted;
    std::ostringstream report;
    for (const auto& [unit, f] : figures) {
        report << "unit " << unit << ": " << f.templates << " templates, " << f.tracks << " tracks; certain "
               << f.certain.on << " on / " << f.certain.off << " off; promoted " << f.promoted.on << " on / "
               << f.promoted.off << " off\n";
        certain.on += f.certain.on;
        certain.off += f.certain.off;
        promoted.on += f.promoted.on;
        promoted.off += f.promoted.off;
    }
    std::cout << report.str();
    // Nine in ten certain firings of a track lie on its unit's true firings,
    // and most of the promoted ones.
    EXPECT_GT(certain.on, 0);
    EXPECT_GE(certain.on, 9 * certain.off) << report.str();
    EXPECT_GE(promoted.on, promoted.off) << report.str();
}

}  // namespace
