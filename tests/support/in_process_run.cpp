/*
 * Snapshots and restores the process-wide values a run changes, and drives an in-process run
 * around them. SavedProcessValues reads each value on construction and writes it back on
 * destruction. start_run and end_run bracket a run with one such snapshot. The file also runs the
 * recording writer tool and reads back the true firings of a recording.
 */
#include "support/in_process_run.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "app/knowledge_base.h"
#include "signal/noise_maps.h"
#include "support/run_context.h"

// The destructor writes back exactly the values listed here.
SavedProcessValues::SavedProcessValues()
    : context_(RUN_CONTEXT),
      channel_count_(CHANNEL_COUNT),
      names_(RUN_FILE_NAMES),
      data_path_(DATA_FILE_PATH),
      param_path_(PARAM_FILE_PATH),
      long_map_(LONG_NOISE_RMS_MAP),
      short_map_(NOISE_RMS_MAP),
      template_parameters_(TEMPLATE_PARAMETERS),
      next_run_id_(NEXT_RUN_ID),
      next_template_id_(NEXT_TEMPLATE_ID),
      trail_file_name_(TRAIL_FILE_NAME),
      next_unit_id_(NEXT_UNIT_ID),
      next_unit_pair_id_(NEXT_UNIT_PAIR_ID),
      stored_unit_count_(STORED_UNIT_COUNT),
      redistribution_history_(FiringRedistribution::REDISTRIBUTION_HISTORY),
      analysis_window_start_(ANALYSIS_WINDOW_START),
      analysis_window_end_(ANALYSIS_WINDOW_END) {}

SavedProcessValues::~SavedProcessValues() {
    RUN_CONTEXT = context_;
    CHANNEL_COUNT = channel_count_;
    RUN_FILE_NAMES = names_;
    DATA_FILE_PATH = data_path_;
    PARAM_FILE_PATH = param_path_;
    LONG_NOISE_RMS_MAP = long_map_;
    NOISE_RMS_MAP = short_map_;
    TEMPLATE_PARAMETERS = template_parameters_;
    NEXT_RUN_ID = next_run_id_;
    NEXT_TEMPLATE_ID = next_template_id_;
    TRAIL_FILE_NAME = trail_file_name_;
    NEXT_UNIT_ID = next_unit_id_;
    NEXT_UNIT_PAIR_ID = next_unit_pair_id_;
    STORED_UNIT_COUNT = stored_unit_count_;
    FiringRedistribution::REDISTRIBUTION_HISTORY = redistribution_history_;
    ANALYSIS_WINDOW_START = analysis_window_start_;
    ANALYSIS_WINDOW_END = analysis_window_end_;
}

void InProcessRunTest::start_run(const std::string& data_path) {
    // A run already started is ended first, so its snapshot is restored before a new one is taken.
    // Otherwise the new snapshot would capture the previous run's values.
    end_run();
    saved_.emplace();
    NEXT_RUN_ID = 0;
    NEXT_TEMPLATE_ID = 0;
    NEXT_UNIT_ID = 1;
    NEXT_UNIT_PAIR_ID = 1;
    STORED_UNIT_COUNT = 0;
    TRAIL_FILE_NAME.clear();
    // Each run gets a new knowledge base, which end_run hands to release_run_context.
    RUN_CONTEXT = new KnowledgeBase();
    data_path_ = data_path;
    param_path_ = dir_ / "params.xml";
    RUN_FILE_NAMES.data_path = data_path_;
    RUN_FILE_NAMES.parameter_path = param_path_;
    // The strings live as long as the run: the run's values point into them.
    DATA_FILE_PATH = data_path_.c_str();
    PARAM_FILE_PATH = param_path_.c_str();
}

void InProcessRunTest::end_run() {
    // Returns at once when no run is open, so end_run may be called twice or before any start.
    if (!saved_) return;
    release_run_context(RUN_CONTEXT);
    // Resetting saved_ restores every value, RUN_CONTEXT included, after the run's own context has
    // been released.
    saved_.reset();
}

void InProcessRunTest::write_synthetic(const std::string& path, const std::vector<std::string>& options) {
    std::vector<std::string> args = {"synthetic", path};
    args.insert(args.end(), options.begin(), options.end());
    // The writer runs in the test folder. A non-zero status fails the test, shows the writer's
    // error output and returns early.
    const RunResult w = run_captured(tool_exe("ombrel-recwriter"), args, dir_.path().string());
    ASSERT_EQ(w.status, 0) << w.err;
}

std::vector<TrueFiring> read_firings(const std::string& path) {
    std::ifstream in(path);
    std::vector<TrueFiring> firings;
    std::string line;
    while (std::getline(in, line)) {
        // Blank lines and lines starting with '#' are skipped. Every other line is read as unit
        // then sample and always adds a record.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        TrueFiring f{};
        fields >> f.unit >> f.sample;
        firings.push_back(f);
    }
    return firings;
}

std::pair<int, double> nearest_firing(const FiringTimes& times, double time, double tolerance) {
    // times must be sorted. Pairing with unit -1 makes lower_bound stop at the first firing not
    // before time - tolerance.
    auto it = std::lower_bound(times.begin(), times.end(), std::make_pair(time - tolerance, -1));
    int unit = -1;
    // best starts beyond the tolerance, so with no firing in the window the result is unit -1 at
    // distance tolerance + 1.
    double best = tolerance + 1.0;
    for (; it != times.end() && it->first <= time + tolerance; ++it) {
        const double d = std::fabs(it->first - time);
        if (d < best) {
            best = d;
            unit = it->second;
        }
    }
    // Example: firings at 100 and 130, time 118, tolerance 20. Both lie in [98, 138] at distances
    // 18 and 12, so the firing at 130 wins. On equal distances the earlier firing is kept.
    return {best <= tolerance ? unit : -1, best};
}
