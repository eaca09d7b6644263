/*
 * Test fixture for pass tests. Once per suite it starts Xerces and loads the example parameter
 * set, so SetUpTestSuite must run before any SetUp. Each test saves four globals and sets them to
 * fixed values, gets its own copy of the parameter set in a fresh knowledge base, and keeps the
 * segments it adds alive; TearDown releases these and restores the globals. Free helpers build
 * two-channel test signals and match trace lines.
 */
#include "front_end_test_support.h"

#include <cmath>
#include <regex>

#include <xercesc/util/PlatformUtils.hpp>

#include "app/process_values.h"
#include "processing/run.h"
#include "processing/template_trail.h"
#include "support/test_support.h"

namespace pass_test {

namespace {

// A function-local static, so every test of the suite shares one set.
RefPtr<ParameterSet>& suite_parameters() {
    static RefPtr<ParameterSet> parameters;
    return parameters;
}

}  // namespace

void PassTest::SetUpTestSuite() {
    xercesc::XMLPlatformUtils::Initialize();
    const std::string path = source_path("examples/params.xml");
    suite_parameters() = RefPtr<ParameterSet>::adopt(new ParameterSet(path.c_str()));
}

void PassTest::TearDownTestSuite() {
    // Released before Xerces is terminated, the reverse of the order in SetUpTestSuite.
    suite_parameters().reset();
    xercesc::XMLPlatformUtils::Terminate();
}

void PassTest::SetUp() {
    saved_template_parameters_ = TEMPLATE_PARAMETERS;
    saved_channel_count_ = CHANNEL_COUNT;
    saved_next_template_id_ = NEXT_TEMPLATE_ID;
    saved_next_run_id_ = NEXT_RUN_ID;
    CHANNEL_COUNT = 2;
    NEXT_TEMPLATE_ID = 0;
    NEXT_RUN_ID = 0;

    // The copy carries the count of the suite's set (1), so it is adopted.
    parameters_ = RefPtr<ParameterSet>::adopt(new ParameterSet(*suite_parameters()));
    kb_ = std::make_unique<KnowledgeBase>();
    kb_->parameters_ = parameters_.get();  // borrowed, as the driver's is
}

void PassTest::TearDown() {
    // A null pointer means the test never made a run or trails, so there is nothing to release.
    if (kb_->current_run_ != nullptr) kb_->current_run_->release();
    if (kb_->template_trails_ != nullptr) kb_->template_trails_->release();
    kb_.reset();
    parameters_.reset();
    segments_.clear();
    TEMPLATE_PARAMETERS = saved_template_parameters_;
    CHANNEL_COUNT = saved_channel_count_;
    NEXT_TEMPLATE_ID = saved_next_template_id_;
    NEXT_RUN_ID = saved_next_run_id_;
}

DataSegment* PassTest::add_segment(const MultiChannelSignal& samples, int number) {
    // The start sample is 5000 times the number; number 3, for example, starts at 15000. segments_
    // owns the segment, and the knowledge base gets a raw pointer to it.
    segments_.push_back(RefPtr<DataSegment>::adopt(new DataSegment(samples, 5000 * number, number, 100.0, 2)));
    segments_.back()->find_peak();
    kb_->active_segments_.push_back(segments_.back().get());
    return segments_.back().get();
}

void PassTest::add_quiet_segments(int n, int stride, int offset) {
    // The numbers run offset, offset + stride, and so on; n = 3, stride 2, offset 1 gives 1, 3, 5.
    for (int i = 0; i < n; ++i) add_segment(quiet(40), i * stride + offset);
}

MultiChannelSignal quiet(int n) {
    return MultiChannelSignal(2, std::vector<double>(static_cast<std::size_t>(n), 0.0));
}

MultiChannelSignal one_potential(int n, int at, double scale) {
    MultiChannelSignal x = quiet(n);
    // A positive main phase at `at` and a weaker, wider negative one after it.
    for (int i = 0; i < n; ++i) {
        const double a = (i - at) / 4.0;
        const double b = (i - at - 10) / 6.0;
        const double v = 1000.0 * scale * (std::exp(-0.5 * a * a) - 0.4 * std::exp(-0.5 * b * b));
        // Values below 1e-6 are set to zero, so the tails are exactly quiet.
        x[0][static_cast<std::size_t>(i)] = std::fabs(v) < 1e-6 ? 0.0 : v;
        x[1][static_cast<std::size_t>(i)] = 0.5 * x[0][static_cast<std::size_t>(i)];
    }
    return x;
}

bool is_trace_line(const std::string& line, const std::string& text, const std::string& source,
                   const std::string& trace) {
    const std::string head = text + source + "::" + trace + "\t\t\t\t***Duration So Far: ";
    if (line.compare(0, head.size(), head) != 0) return false;
    // The rest must read as digits, a colon, a number, then three asterisks, such as
    // "12:3.5e-2***".
    static const std::regex duration("[0-9]+:[0-9.e+-]+\\*\\*\\*");
    return std::regex_match(line.substr(head.size()), duration);
}

}  // namespace pass_test
