// Running the pipeline's steps in-process: the process-wide values they read
// or set, saved and put back; a fixture that gives each run a run context of
// its own on files in a temporary folder; and the true firings the
// test-recording writer lists for a synthetic recording, with the search for
// the one nearest to a detection.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/process_values.h"
#include "processing/templates/motor_unit_template.h"
#include "umax/firing_redistribution.h"
#include "support/test_support.h"

class KnowledgeBase;

// The run context, the data and parameter paths and names, the trail file
// name, the channel count, the two noise maps, the template parameters, the
// run, template, unit and unit-pair id counters, the stored unit count, the
// redistribution history and the analysis window: saved when made, put back
// when destroyed.
class SavedProcessValues {
public:
    SavedProcessValues();
    ~SavedProcessValues();
    SavedProcessValues(const SavedProcessValues&) = delete;
    SavedProcessValues& operator=(const SavedProcessValues&) = delete;

private:
    KnowledgeBase* context_;
    std::int32_t channel_count_;
    RunFileNames names_;
    const char* data_path_;
    const char* param_path_;
    std::map<int, double> long_map_;
    std::map<int, double> short_map_;
    TemplateParameters template_parameters_;
    std::int32_t next_run_id_;
    std::int32_t next_template_id_;
    std::string trail_file_name_;
    std::int32_t next_unit_id_;
    std::int32_t next_unit_pair_id_;
    std::int32_t stored_unit_count_;
    std::vector<FiringRedistribution::PairSelection> redistribution_history_;
    std::int32_t analysis_window_start_;
    std::int32_t analysis_window_end_;
};

// A test that runs steps of the pipeline on files in its temporary folder
// (data "rec.raw" and parameters "params.xml" unless a run names another data
// file), each run in a run context of its own with the id counters, the
// stored unit count and the trail file name as a process starts them (run
// and template ids from 0, unit and unit-pair ids from 1). When a run ends,
// what the steps left in the run context is freed and every process-wide
// value is put back.
class InProcessRunTest : public testing::Test {
protected:
    void SetUp() override { start_run(dir_ / "rec.raw"); }
    void TearDown() override { end_run(); }

    // Ends the open run, if any, and starts one on the data file.
    void start_run(const std::string& data_path);
    // Safe to call when no run is open.
    void end_run();

    // Writes a synthetic recording at `path` with the test-recording writer,
    // started in the test's folder with `options` after the path.
    void write_synthetic(const std::string& path, const std::vector<std::string>& options);

    TempFolder dir_;
    std::string data_path_;
    std::string param_path_;

private:
    std::optional<SavedProcessValues> saved_;
};

// One firing of a synthetic unit, as the test-recording writer lists it: the
// unit and the sample at 20 kHz.
struct TrueFiring {
    int unit;
    std::int64_t sample;
};

// The firings listed in the writer's "--firings" file, in the file's order
// (lines that are empty or start with '#' are skipped).
std::vector<TrueFiring> read_firings(const std::string& path);

// True firing times at 50 kHz with their units, in time order.
using FiringTimes = std::vector<std::pair<double, int>>;

// The unit of the firing in `times` nearest to `time`, and how far it lies;
// unit -1 when none lies within `tolerance`.
std::pair<int, double> nearest_firing(const FiringTimes& times, double time, double tolerance);
