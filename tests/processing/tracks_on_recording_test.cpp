// The tracks of a synthetic recording, from the loaded recording through
// the main pass to the promoted detections: every synthetic unit that the
// main pass modelled with at least two certain firings ends with a track,
// and the track's firings, certain and promoted, lie on the unit's true
// firing times.
#include <gtest/gtest.h>

#include <xercesc/util/PlatformUtils.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/knowledge_base.h"
#include "app/process_values.h"
#include "model/detection.h"
#include "model/track.h"
#include "params/parameter_set.h"
#include "processing/acceptance_region_evaluator.h"
#include "processing/anchor_generator.h"
#include "processing/detection_promoter.h"
#include "processing/front_end.h"
#include "processing/get_tracks.h"
#include "processing/motor_unit_template.h"
#include "processing/results.h"
#include "processing/run.h"
#include "processing/subsumer.h"
#include "processing/template_trail.h"
#include "signal/adaptive_segmenter.h"
#include "signal/data_segment.h"
#include "signal/get_segments.h"
#include "signal/load_data.h"
#include "signal/noise_maps.h"
#include "signal/recording_data.h"
#include "support/test_support.h"

namespace {

// The baseline filter zeroes the first 4097 samples at 20 kHz.
constexpr std::int64_t kFilterSilence = 4097;
// On a firing: within 0.5 ms, 25 samples at 50 kHz.
constexpr double kTolerance = 25.0;

// Runs the pipeline from the parameters to the promoter in a run context of
// its own; every process-wide value the steps read or set is put back.
class TracksOnRecording : public testing::Test {
protected:
    static void SetUpTestSuite() { xercesc::XMLPlatformUtils::Initialize(); }
    static void TearDownTestSuite() { xercesc::XMLPlatformUtils::Terminate(); }

    void SetUp() override {
        saved_context_ = RUN_CONTEXT;
        saved_channel_count_ = CHANNEL_COUNT;
        saved_names_ = RUN_FILE_NAMES;
        saved_data_path_ = DATA_FILE_PATH;
        saved_param_path_ = PARAM_FILE_PATH;
        saved_long_map_ = LONG_NOISE_RMS_MAP;
        saved_short_map_ = NOISE_RMS_MAP;
        saved_template_parameters_ = TEMPLATE_PARAMETERS;
        saved_run_id_ = NEXT_RUN_ID;
        saved_template_id_ = NEXT_TEMPLATE_ID;
        NEXT_RUN_ID = 0;
        NEXT_TEMPLATE_ID = 0;
        RUN_CONTEXT = new KnowledgeBase();
        data_path_ = dir_ / "rec.raw";
        param_path_ = dir_ / "params.xml";
        RUN_FILE_NAMES.data_path = data_path_;
        RUN_FILE_NAMES.parameter_path = param_path_;
        DATA_FILE_PATH = data_path_.c_str();
        PARAM_FILE_PATH = param_path_.c_str();
    }

    void TearDown() override {
        KnowledgeBase* kb = RUN_CONTEXT;
        promoter_.reset();
        subsumer_.reset();
        anchor_.reset();
        evaluator_.reset();
        for (auto& [id, t] : kb->tracks_) delete t;
        if (kb->current_run_ != nullptr) kb->current_run_->release();
        if (kb->template_trails_ != nullptr) kb->template_trails_->release();
        for (DataSegment* s : kb->active_segments_) s->release();
        for (DataSegment* s : kb->gap_segments_) s->release();
        if (kb->segmenter_ != nullptr) kb->segmenter_->release();
        delete kb->recording_;
        if (kb->parameters_ != nullptr) kb->parameters_->release();
        delete kb;
        RUN_CONTEXT = saved_context_;
        CHANNEL_COUNT = saved_channel_count_;
        RUN_FILE_NAMES = saved_names_;
        DATA_FILE_PATH = saved_data_path_;
        PARAM_FILE_PATH = saved_param_path_;
        LONG_NOISE_RMS_MAP = saved_long_map_;
        NOISE_RMS_MAP = saved_short_map_;
        TEMPLATE_PARAMETERS = saved_template_parameters_;
        NEXT_RUN_ID = saved_run_id_;
        NEXT_TEMPLATE_ID = saved_template_id_;
    }

    // The recording and its true firings (unit, 20 kHz sample), and the
    // example parameters with some values replaced.
    void write_inputs(const std::vector<std::string>& options,
                      const std::vector<std::pair<std::string, std::string>>& overrides = {}) {
        std::vector<std::string> args = {"synthetic", data_path_, "--firings", dir_ / "firings.txt"};
        args.insert(args.end(), options.begin(), options.end());
        const RunResult w = run_captured(tool_exe("ombrel-recwriter"), args, dir_.path().string());
        ASSERT_EQ(w.status, 0) << w.err;
        std::ifstream in(dir_ / "firings.txt");
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream fields(line);
            int unit = 0;
            std::int64_t sample = 0;
            fields >> unit >> sample;
            // A 20 kHz sample t lies at 2.5 t + 9 at 50 kHz.
            if (sample >= kFilterSilence) truth_.emplace_back(2.5 * static_cast<double>(sample) + 9.0, unit);
        }
        std::sort(truth_.begin(), truth_.end());
        std::string parameters = read_file(source_path("examples/params.xml"));
        for (const auto& [key, value] : overrides) {
            const std::string open = "<" + key + ">", close = "</" + key + ">";
            const std::size_t from = parameters.find(open);
            ASSERT_NE(from, std::string::npos) << key;
            const std::size_t to = parameters.find(close, from);
            ASSERT_NE(to, std::string::npos) << key;
            parameters.replace(from + open.size(), to - from - open.size(), value);
        }
        write_file(param_path_, parameters);
    }

    // Steps 12 to 21 of the pipeline, their console discarded.
    void run_steps() {
        testing::internal::CaptureStdout();
        try {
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
        } catch (...) {
            testing::internal::GetCapturedStdout();
            throw;
        }
        testing::internal::GetCapturedStdout();
    }

    // The unit with a true firing nearest to time, -1 when none lies within
    // the tolerance.
    int nearest_unit(double time) const {
        auto it = std::lower_bound(truth_.begin(), truth_.end(), std::make_pair(time - kTolerance, -1));
        int unit = -1;
        double best = kTolerance + 1.0;
        for (; it != truth_.end() && it->first <= time + kTolerance; ++it) {
            if (std::fabs(it->first - time) < best) {
                best = std::fabs(it->first - time);
                unit = it->second;
            }
        }
        return unit;
    }

    TempFolder dir_;
    std::string data_path_;
    std::string param_path_;
    std::vector<std::pair<double, int>> truth_;  // (50 kHz time, unit), by time

private:
    std::unique_ptr<AcceptanceRegionEvaluator> evaluator_;
    std::unique_ptr<AnchorGenerator> anchor_;
    std::unique_ptr<Subsumer> subsumer_;
    std::unique_ptr<DetectionPromoter> promoter_;
    KnowledgeBase* saved_context_ = nullptr;
    std::int32_t saved_channel_count_ = 0;
    RunFileNames saved_names_;
    const char* saved_data_path_ = nullptr;
    const char* saved_param_path_ = nullptr;
    std::map<int, double> saved_long_map_;
    std::map<int, double> saved_short_map_;
    TemplateParameters saved_template_parameters_;
    std::int32_t saved_run_id_ = 0;
    std::int32_t saved_template_id_ = 0;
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
