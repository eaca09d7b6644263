/*
 * Fixture for the pass tests. The example parameter file is loaded once per suite, and each test
 * gets its own copy with a fresh knowledge base that borrows it. Process-wide values are
 * snapshotted in SetUp and restored in TearDown. The fixture owns the segments, while the
 * knowledge base only lists raw pointers to them. Helpers build synthetic two-channel signals and
 * recognise trace lines by their fixed head and their elapsed-time tail.
 */
#include "support/front_end_test_support.h"

#include <cmath>
#include <regex>

#include "model/process_values.h"
#include "processing/tracking/run.h"
#include "processing/templates/template_trail.h"
#include "support/parameter_files.h"
#include "support/test_support.h"

namespace pass_test {

namespace {

SuiteParameterSet& suite_parameters() {
    // A function-local static, so the loaded set is built on first use and outlives every test.
    static SuiteParameterSet parameters;
    return parameters;
}

}  // namespace

void PassTest::SetUpTestSuite() { suite_parameters().load(source_path("examples/params.xml")); }

void PassTest::TearDownTestSuite() { suite_parameters().unload(); }

void PassTest::SetUp() {
    // The snapshot is taken before the globals below are changed, so TearDown restores the values
    // from before the test.
    saved_.emplace();
    CHANNEL_COUNT = 2;
    NEXT_TEMPLATE_ID = 0;
    NEXT_RUN_ID = 0;
    parameters_ = suite_parameters().copy();
    kb_ = std::make_unique<KnowledgeBase>();
    kb_->parameters_ = parameters_.get();  // borrowed, as the driver's is
}

void PassTest::TearDown() {
    // The run and the template trails are released while kb_ still exists. saved_ is reset last,
    // so the process-wide values return only after everything using them is gone.
    if (kb_->current_run_ != nullptr) kb_->current_run_->release();
    if (kb_->template_trails_ != nullptr) kb_->template_trails_->release();
    kb_.reset();
    parameters_.reset();
    segments_.clear();
    saved_.reset();
}

DataSegment* PassTest::add_segment(const MultiChannelSignal& samples, int number) {
    // adopt takes over the new segment's reference, and segments_ holds it until TearDown clears
    // the vector.
    segments_.push_back(RefPtr<DataSegment>::adopt(new DataSegment(samples, 5000 * number, number, 100.0, 2)));
    segments_.back()->find_peak();
    kb_->active_segments_.push_back(segments_.back().get());
    return segments_.back().get();
}

void PassTest::add_quiet_segments(int n, int stride, int offset) {
    // Segment numbers run offset, offset + stride, and so on: n = 3, stride 2, offset 1 gives 1, 3
    // and 5.
    for (int i = 0; i < n; ++i) add_segment(quiet(40), i * stride + offset);
}

MultiChannelSignal quiet(int n) {
    return MultiChannelSignal(2, std::vector<double>(static_cast<std::size_t>(n), 0.0));
}

MultiChannelSignal one_potential(int n, int at, double scale) {
    MultiChannelSignal x = quiet(n);
    // A positive main phase at `at` and a weaker, wider negative one after it.
    for (int i = 0; i < n; ++i) {
        // The main phase is a Gaussian of width 4 samples. Ten samples later comes one of width 6
        // at 0.4 of its height, subtracted as the negative phase.
        const double a = (i - at) / 4.0;
        const double b = (i - at - 10) / 6.0;
        const double v = 1000.0 * scale * (std::exp(-0.5 * a * a) - 0.4 * std::exp(-0.5 * b * b));
        // Magnitudes below 1e-6 are set to exactly 0, so the tails read as quiet.
        x[0][static_cast<std::size_t>(i)] = std::fabs(v) < 1e-6 ? 0.0 : v;
        x[1][static_cast<std::size_t>(i)] = 0.5 * x[0][static_cast<std::size_t>(i)];
    }
    return x;
}

bool is_trace_line(const std::string& line, const std::string& text, const std::string& source,
                   const std::string& trace) {
    // The head must match exactly, four tabs included. Only the duration after it is matched by
    // pattern.
    const std::string head = text + source + "::" + trace + "\t\t\t\t***Duration So Far: ";
    if (line.compare(0, head.size(), head) != 0) return false;
    static const std::regex duration("[0-9]+:[0-9.e+-]+\\*\\*\\*");
    return std::regex_match(line.substr(head.size()), duration);
}

}  // namespace pass_test
