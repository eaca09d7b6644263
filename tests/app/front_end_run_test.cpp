// The initial signal processing on synthetic recordings, from the loaded
// recording to the certainty anchor of the main pass: the calibration pass
// leaves nothing behind, the main pass builds a template for every unit that
// stands well above the noise, and its firings lie on the true firing times.
// The first test runs the steps in-process to look at what they built; the
// second runs the whole program and reads its console.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/driver_test_support.h"
#include "app/knowledge_base.h"
#include "model/process_values.h"
#include "model/detection.h"
#include "model/detection_holder.h"
#include "params/parameter_set.h"
#include "processing/tracking/acceptance_region_evaluator.h"
#include "processing/tracking/anchor_generator.h"
#include "processing/tracking/front_end.h"
#include "processing/templates/motor_unit_template.h"
#include "processing/tracking/run.h"
#include "processing/templates/template_trail.h"
#include "signal/data_file_reader.h"
#include "signal/get_segments.h"
#include "signal/load_data.h"
#include "signal/recording_data.h"
#include "support/in_process_run.h"
#include "support/parameter_files.h"
#include "support/test_support.h"
#include "support/xml_library.h"

namespace {

testing::Environment* const XML_LIBRARY = testing::AddGlobalTestEnvironment(new XmlLibrary);

// The first 4097 samples at 20 kHz are zeroed by the baseline filter.
constexpr int kFilterSilence = 4097;
// A detection is on a firing when it lies within 0.5 ms (25 samples at
// 50 kHz) of it.
constexpr double kTolerance = 25.0;

// The four channels of a raw recording as written.
MultiChannelSignal read_raw(const std::string& path) {
    std::array<std::int32_t, DataFileReader::max_channels> keys{};
    for (int c = 0; c < 4; ++c) keys[static_cast<std::size_t>(c)] = 1;
    return DataFileReader(4, keys).load(path);
}

// What the test knows of each synthetic unit, measured on the noise-free
// recording: its firings and the size of its action potential.
struct UnitTruth {
    std::vector<std::int64_t> firings;
    double peak = 0.0;  // median over firings of the largest |x| over channels
    // Where the largest |x| over channels of the unit's average filtered
    // potential lies, relative to the firing time (the baseline filter can
    // make another phase the largest).
    int offset = 0;
};

// Runs the steps of the pipeline from data loading to the anchor of the main
// pass on one recording, in a run context of its own; every process-wide
// value they read or set is put back afterwards.
class FrontEndRun : public InProcessRunTest {
protected:
    void TearDown() override {
        evaluator_.reset();
        anchor_.reset();
        InProcessRunTest::TearDown();
    }

    // Writes the recording (and its noise-free twin, whose units and firings
    // are the same) and reads what the test needs to know about its units.
    void write_recording(const std::vector<std::string>& options) {
        std::vector<std::string> args = {"--firings", dir_ / "firings.txt"};
        args.insert(args.end(), options.begin(), options.end());
        ASSERT_NO_FATAL_FAILURE(write_synthetic(data_path_, args));
        args = {"--firings", dir_ / "clean_firings.txt", "--no-noise"};
        args.insert(args.end(), options.begin(), options.end());
        ASSERT_NO_FATAL_FAILURE(write_synthetic(dir_ / "clean.raw", args));
        ASSERT_EQ(read_file(dir_ / "firings.txt"), read_file(dir_ / "clean_firings.txt"));

        const MultiChannelSignal clean = read_raw(dir_ / "clean.raw");
        double power = 0.0;
        std::size_t count = 0;
        for (const std::vector<double>& channel : clean) {
            for (double v : channel) power += v * v;
            count += channel.size();
        }
        signal_rms_ = std::sqrt(power / static_cast<double>(count));
        for (const TrueFiring& f : read_firings(dir_ / "firings.txt")) {
            UnitTruth& unit = units_[f.unit];
            unit.firings.push_back(f.sample);
        }
        for (auto& [id, unit] : units_) {
            std::vector<double> peaks;
            for (std::int64_t t : unit.firings) {
                double m = 0.0;
                for (const std::vector<double>& channel : clean)
                    m = std::max(m, std::fabs(channel[static_cast<std::size_t>(t)]));
                peaks.push_back(m);
            }
            std::sort(peaks.begin(), peaks.end());
            unit.peak = peaks[peaks.size() / 2];
        }
    }

    // Steps 12 to 18 of the driver, their console kept in out_.
    void run_steps() {
        out_ = captured_stdout([&] {
            RUN_CONTEXT->parameters_ = new ParameterSet();
            LoadData().action();
            GetSegments().action();
            evaluator_ = std::make_unique<AcceptanceRegionEvaluator>(RUN_CONTEXT);
            evaluator_->process();
            after_calibration_.templates = RUN_CONTEXT->templates_.size();
            after_calibration_.trails = RUN_CONTEXT->template_trails_ ? RUN_CONTEXT->template_trails_->trails_.size() : 0;
            after_calibration_.segment_detections = RUN_CONTEXT->segment_detections_.size();
            after_calibration_.next_template_id = NEXT_TEMPLATE_ID;
            after_calibration_.next_run_id = NEXT_RUN_ID;
            after_calibration_.k = {RUN_CONTEXT->parameters_->k1, RUN_CONTEXT->parameters_->k2,
                                    RUN_CONTEXT->parameters_->k3};
            after_calibration_.cert = {RUN_CONTEXT->parameters_->cert_k1, RUN_CONTEXT->parameters_->cert_k2,
                                       RUN_CONTEXT->parameters_->cert_k2s};
            FrontEnd(RUN_CONTEXT->parameters_, RUN_CONTEXT).process();
            anchor_ = std::make_unique<AnchorGenerator>(RUN_CONTEXT->current_run_, RUN_CONTEXT);
        });
        find_filtered_peaks();
    }

    // Averages the filtered recording over each unit's firings (the other
    // units and the noise average out) and finds the unit's largest sample.
    void find_filtered_peaks() {
        const MultiChannelSignal& x = RUN_CONTEXT->recording_->filtered_;
        const std::int64_t reach = 100;  // 5 ms
        const std::int64_t length = static_cast<std::int64_t>(x.at(0).size());
        for (auto& [id, unit] : units_) {
            double best = -1.0;
            for (std::int64_t o = -reach; o <= reach; ++o) {
                for (const std::vector<double>& channel : x) {
                    double sum = 0.0;
                    int n = 0;
                    for (std::int64_t t : unit.firings) {
                        if (t < kFilterSilence + reach || t + reach >= length) continue;
                        sum += channel[static_cast<std::size_t>(t + o)];
                        ++n;
                    }
                    const double v = n > 0 ? std::fabs(sum / n) : 0.0;
                    if (v > best) {
                        best = v;
                        unit.offset = static_cast<int>(o);
                    }
                }
            }
        }
    }

    // The true firings at 50 kHz (20 kHz sample t lies at 2.5 t + 9), for the
    // firings after the filter's silent start.
    FiringTimes true_times() const {
        FiringTimes times;
        for (const auto& [id, unit] : units_)
            for (std::int64_t t : unit.firings)
                if (t >= kFilterSilence) times.emplace_back(2.5 * static_cast<double>(t + unit.offset) + 9.0, id);
        std::sort(times.begin(), times.end());
        return times;
    }

    std::string out_;
    std::map<int, UnitTruth> units_;
    double signal_rms_ = 0.0;
    std::unique_ptr<AcceptanceRegionEvaluator> evaluator_;
    std::unique_ptr<AnchorGenerator> anchor_;
    struct {
        std::size_t templates = 0, trails = 0, segment_detections = 0;
        std::int32_t next_template_id = -1, next_run_id = -1;
        std::array<double, 3> k{}, cert{};
    } after_calibration_;
};

// The unit whose true firing lies nearest to time, and how far; unit -1 when
// none lies within the tolerance.
std::pair<int, double> nearest_unit(const FiringTimes& times, double time) {
    return nearest_firing(times, time, kTolerance);
}

TEST_F(FrontEndRun, TheMainPassModelsEveryStrongUnitOnItsTrueFirings) {
    write_recording({"--channels", "4", "--seconds", "20", "--units", "6", "--snr-db", "20", "--seed", "1"});
    write_file(param_path_, read_file(source_path("examples/params.xml")));
    run_steps();
    KnowledgeBase& kb = *RUN_CONTEXT;
    const double noise_rms = signal_rms_ / 10.0;  // 20 dB

    // The calibration pass left only its run id behind.
    EXPECT_EQ(after_calibration_.templates, 0u);
    EXPECT_EQ(after_calibration_.trails, 0u);
    EXPECT_EQ(after_calibration_.segment_detections, 0u);
    EXPECT_EQ(after_calibration_.next_template_id, 0);
    EXPECT_EQ(after_calibration_.next_run_id, 1);
    const ParameterSet example(source_path("examples/params.xml").c_str());
    EXPECT_EQ(after_calibration_.k, (std::array<double, 3>{example.k1, example.k2, example.k3}));
    EXPECT_EQ(after_calibration_.cert, (std::array<double, 3>{example.cert_k1, example.cert_k2, example.cert_k2s}));

    // The main pass is run 1 and numbers its templates 0 .. K - 1, one new
    // template per class-2 detection.
    ASSERT_NE(kb.current_run_, nullptr);
    EXPECT_EQ(kb.current_run_->id_, 1);
    EXPECT_EQ(kb.run_tag_, 1);
    const int K = static_cast<int>(kb.templates_.size());
    EXPECT_EQ(NEXT_TEMPLATE_ID, K);
    int id = 0;
    for (const auto& [key, t] : kb.templates_) {
        EXPECT_EQ(key, id++);
        EXPECT_EQ(t.id_, key);
    }
    std::size_t detections = 0;
    int new_templates = 0;
    for (const auto& [entry_id, entry] : kb.current_run_->results_->track_entries_) {
        detections += entry.track_.detections_.size();
        for (const Detection* d : entry.track_.detections_) new_templates += d->class_code == 2 ? 1 : 0;
    }
    EXPECT_EQ(new_templates, K);
    EXPECT_EQ(kb.run_detection_holders_.size(), detections);
    EXPECT_EQ(kb.holder_index_.size(), detections);
    std::set<const Detection*> indexed;
    for (const auto& [segment, holders] : kb.segment_detections_)
        for (const DetectionHolder* h : holders) {
            EXPECT_EQ(h->detection_->segment, segment);
            indexed.insert(h->detection_);
        }
    EXPECT_EQ(indexed.size(), detections);

    // Each template belongs to the unit on whose true firings most of its
    // detections lie.
    const FiringTimes times = true_times();
    std::map<int, int> template_unit;
    for (const auto& [entry_id, entry] : kb.current_run_->results_->track_entries_) {
        std::map<int, int> votes;
        for (const Detection* d : entry.track_.detections_) ++votes[nearest_unit(times, d->time).first];
        int best = -1, most = 0;
        for (const auto& [unit, n] : votes)
            if (unit != -1 && n > most) best = unit, most = n;
        template_unit[entry_id] = best;
    }
    // Per unit: its templates, and their class-0/3 firings on the unit's own
    // true firings (matched), on another unit's (crossed) or on none.
    struct Figures {
        int templates = 0, matched = 0, crossed = 0, stray = 0;
        double worst = 0.0;  // ms, over the matched ones
    };
    std::map<int, Figures> figures;
    for (const auto& [entry_id, entry] : kb.current_run_->results_->track_entries_) {
        const int unit = template_unit[entry_id];
        Figures& f = figures[unit];
        ++f.templates;
        for (const Detection* d : entry.track_.detections_) {
            if (d->class_code != 0 && d->class_code != 3) continue;
            const auto [near, distance] = nearest_unit(times, d->time);
            if (near == -1) {
                ++f.stray;
            } else if (near == unit) {
                ++f.matched;
                f.worst = std::max(f.worst, distance / 50.0);
            } else {
                ++f.crossed;
            }
        }
    }
    std::ostringstream report;
    Figures all;
    for (const auto& [unit, f] : figures) {
        if (unit == -1) {
            report << "no unit: " << f.templates << " templates, " << f.matched + f.crossed + f.stray << " firings\n";
        } else {
            report << "unit " << unit << " (peak " << units_.at(unit).peak / noise_rms << " x noise): " << f.templates
                   << " templates; firings " << f.matched << " on its own, " << f.crossed << " on another unit's, "
                   << f.stray << " on none; worst " << f.worst << " ms\n";
        }
        all.matched += f.matched;
        all.crossed += f.crossed;
        all.stray += f.stray;
    }
    std::cout << report.str();

    // Every unit 10 times above the noise has a template (all six here).
    for (const auto& [unit, truth] : units_) {
        if (truth.peak >= 10.0 * noise_rms) {
            EXPECT_GT(figures[unit].templates, 0) << "unit " << unit << "\n" << report.str();
        }
    }
    // Measured: 58 firings on their unit's own true firings, 2 on another
    // unit's and none away from every true firing.
    EXPECT_GE(all.matched, 45) << report.str();
    EXPECT_GE(all.matched, 9 * (all.crossed + all.stray)) << report.str();
    EXPECT_LE(all.stray, 2) << report.str();
}

// The whole program on a short recording: the trace lines of the two passes
// and the anchor in their order, and a segment key beyond the list refused
// through the driver's catch.
TEST(FrontEndProgram, TraceLinesComeInTheirOrderAndBadSegmentKeysEndTheRun) {
    struct Case {
        const char* name;
        ParameterValues overrides;
        std::vector<std::string> texts;  // the trace lines' texts and names, in order
        std::string error;               // a pattern of the standard error stream's first line, or empty
    };
    const std::string signal_processing = "*  Performing Initial Signal Processing  *";
    const std::string anchor = "\t\t\t~*~Ending function AnchorGenerator::AnchorGenerator::AnchorGenerator";
    const std::string evaluator =
        "\t\t\t~*~Ending function AcceptanceRegionEvaluator::AcceptanceRegionEvaluator::process";
    const std::string start = "\t\t\t~*~Starting function FrontEnd::FrontEnd::process";
    const std::string entering = "\t\t\t~*~Entering ProcessForwardFrontEnd::FrontEnd::process";
    const std::string finishing = "\t\t\t~*~Finishing ProcessForwardFrontEnd::FrontEnd::process";
    const std::string end = "\t\t\t~*~Ending function FrontEnd::FrontEnd::process";
    const std::vector<Case> cases = {
        {"backward", {}, {signal_processing, anchor, evaluator, start, end, anchor}, ""},
        {"forward",
         {{"start_segment", "0"}, {"end_segment", "20"}},
         {signal_processing, anchor, evaluator, start, entering, finishing, end, anchor},
         ""},
        {"start beyond the last segment",
         {{"start_segment", "100000"}},
         {signal_processing, anchor, evaluator},
         "Invalid parameter: start_segment = 100000 \\(the recording has [0-9]+ active segments\\)"},
        {"fraction above 1",
         {{"map_segment_fraction", "1.5"}},
         {signal_processing, anchor, evaluator},
         "Invalid parameter: map_segment_fraction = 1.5 \\(the recording has [0-9]+ active segments\\)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder work;
        // A 3 s recording is too short for the example's padding to give a
        // conclusive match (the run would end in utility maximization); with
        // a padding of 100 it goes through every stage.
        ParameterValues values = {{"padding", "100"}};
        values.insert(values.end(), c.overrides.begin(), c.overrides.end());
        write_file(work / "params.xml", example_parameters_with(values));
        const RunResult w = run_captured(tool_exe("ombrel-recwriter"), {"synthetic", "rec.raw", "--seconds", "3"},
                                         work.path().string());
        ASSERT_EQ(w.status, 0) << w.err;
        ProgramFolder program(ombrel_exe());
        const RunResult r = run_captured(program.program(), {"params.xml", "rec.raw"}, work.path());

        // The lines of the stage, each a text followed by the elapsed-time
        // line where it has one.
        const std::vector<std::string> lines = lines_of(r.out);
        const int first = find_line(lines, signal_processing);
        ASSERT_GE(first, 0) << r.out << r.err;
        const std::regex elapsed("\t\t\t\t\\*\\*\\*Duration So Far: [0-9]+:[0-9.]+\\*\\*\\*");
        std::vector<std::string> seen;
        for (std::size_t i = static_cast<std::size_t>(first); i < lines.size(); ++i) {
            const std::string& line = lines[i];
            if (line == signal_processing) {
                seen.push_back(line);
                continue;
            }
            const std::size_t at = line.find("\t\t\t\t***Duration So Far: ");
            if (at == std::string::npos) continue;
            const std::string head = line.substr(0, at);
            if (head.find("FrontEnd") == std::string::npos && head.find("AnchorGenerator") == std::string::npos &&
                head.find("AcceptanceRegionEvaluator") == std::string::npos)
                continue;
            EXPECT_TRUE(std::regex_match(line.substr(at), elapsed)) << line;
            seen.push_back(head);
        }
        EXPECT_EQ(seen, c.texts);

        if (c.error.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err.find("Exception:"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.status, 1);
            const std::vector<std::string> err = lines_of(r.err);
            ASSERT_GE(err.size(), 3u) << r.err;
            EXPECT_TRUE(std::regex_match(err[0], std::regex(c.error))) << err[0];
            EXPECT_EQ(err[1], "Exception: Parameter file is not properly formatted");
            EXPECT_EQ(err[2], "Premature termination");
        }
    }
}

}  // namespace
