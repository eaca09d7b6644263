// Fixture shared by the tests of the two passes over the segments and the
// anchor generator: the example parameter file, a two-channel run context
// with active segments, and the process-wide counters and template
// parameters, all restored after each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/knowledge_base.h"
#include "model/ref_count.h"
#include "params/parameter_set.h"
#include "signal/data_segment.h"
#include "support/in_process_run.h"

namespace pass_test {

class PassTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Appends a segment (two channels, start = 5000 x number, threshold 100)
    // to the run context's active segments; held until the test ends.
    DataSegment* add_segment(const MultiChannelSignal& samples, int number);
    // n segments of 40 zero samples, numbered number_of(index).
    void add_quiet_segments(int n, int stride = 1, int offset = 0);

    ParameterSet& parameters() { return *parameters_; }
    KnowledgeBase& kb() { return *kb_; }

    RefPtr<ParameterSet> parameters_;
    std::unique_ptr<KnowledgeBase> kb_;

private:
    std::vector<RefPtr<DataSegment>> segments_;
    std::optional<SavedProcessValues> saved_;
};

// Two channels of n zero samples.
MultiChannelSignal quiet(int n);

// Two channels of n samples holding one biphasic action potential, its
// positive phase (about 900 x scale on channel 0, half of it on channel 1)
// near sample `at`.
MultiChannelSignal one_potential(int n, int at, double scale = 1.0);

// True when line is text + "FrontEnd::FrontEnd::process" (or source::trace)
// followed by a well-formed elapsed-time line.
bool is_trace_line(const std::string& line, const std::string& text, const std::string& source,
                   const std::string& trace);

}  // namespace pass_test
