#include "umax/analysis_by_synthesis.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "model/detection.h"
#include "model/exceptions.h"
#include "model/motor_unit_train.h"
#include "processing/templates/motor_unit_template.h"
#include "signal/data_segment.h"
#include "support/umax_test_support.h"

namespace {

using umax_test::Firing;
using umax_test::UmaxTest;
using SegmentFiring = AnalysisBySynthesis::SegmentFiring;
using Placements = AnalysisBySynthesis::Placements;

// A template whose peak (8 at sample 2) and first sample both lie on the
// 4-sample grids of the correlation and the amplitude ratio when it starts
// two samples past a multiple of 4: there it matches the signal with
// correlation 1 and ratio 1, and nowhere else comes close.
const std::vector<double> kShape = {1.0, -2.0, 8.0, -3.0, 2.0, 1.0, -1.0};

// `length` zeros with kShape, times `scale`, from sample `at` on.
std::vector<double> with_shape(std::size_t length, std::size_t at, double scale = 1.0) {
    std::vector<double> v(length, 0.0);
    for (std::size_t i = 0; i < kShape.size(); ++i) v[at + i] = scale * kShape[i];
    return v;
}

class AnalysisBySynthesisTest : public UmaxTest {};

TEST_F(AnalysisBySynthesisTest, TakesTheSegmentListsAndOneAmplitudePerDistinctTemplateAmplitude) {
    set_template_shape(4, {1.0, -6.0});
    set_template_shape(5, {2.0});
    set_template_shape(7, {6.0});  // the same amplitude as 4: only the later id stays
    kb().templates_[9];            // a default template, without channels: -1.0
    add_active_segment(0, 1000, std::vector<double>(10, 0.0));
    add_gap_segment(0, 1010, std::vector<double>(5, 0.0));

    const AnalysisBySynthesis synthesis(RUN_CONTEXT);
    EXPECT_EQ(synthesis.amplitudes_, (std::map<std::int32_t, double>{{5, 2.0}, {7, 6.0}, {9, -1.0}}));
    EXPECT_EQ(synthesis.placements_,
              (std::map<std::int32_t, Placements>{{5, {}}, {7, {}}, {9, {}}}));
    // The segments are shared, not copied.
    EXPECT_EQ(synthesis.active_segments_, kb().active_segments_);
    EXPECT_EQ(synthesis.gap_segments_, kb().gap_segments_);
    EXPECT_THROW(AnalysisBySynthesis(nullptr), NullPointerEx);
}

TEST_F(AnalysisBySynthesisTest, FiringsGoToTheirActiveSegmentOrToTheFirstGapThatHoldsThem) {
    // Active segments 0: 1000..1099, 1: 2000..2049. Gaps 0: 1100..1199
    // (strictly inside: 1101..1198), 1: 1150..1999 (overlapping gap 0).
    add_active_segment(0, 1000, 100);
    add_active_segment(1, 2000, 50);
    add_gap_segment(0, 1100, std::vector<double>(100, 0.0));
    add_gap_segment(0, 1150, std::vector<double>(850, 0.0));

    struct Case {
        std::string name;
        Firing firing;
        std::set<SegmentFiring> in_segments;
        std::set<SegmentFiring> in_gaps;
    };
    const Case cases[] = {
        {"first sample of segment 0", {1000, 3, 0}, {{0, 3, 1000}}, {}},
        {"last sample of segment 0", {1099, 3, 0}, {{0, 3, 1099}}, {}},
        {"inside segment 1", {2049, 4, 1}, {{1, 4, 2049}}, {}},
        {"outside its segment, on a gap's first sample", {1100, 3, 0}, {}, {}},
        {"one past a gap's first sample", {1101, 3, 0}, {}, {{0, 3, 1101}}},
        {"a gap's next to last sample", {1198, 3, 1}, {}, {{0, 3, 1198}}},
        {"a gap's last sample, inside the next gap", {1199, 3, 1}, {}, {{1, 3, 1199}}},
        {"in both gaps: the first one", {1160, 3, 0}, {}, {{0, 3, 1160}}},
        {"outside every segment", {5000, 3, 1}, {}, {}},
        {"no segment index", {1050, 3, -1}, {}, {}},
        {"segment index past the list", {1050, 3, 2}, {}, {}},
    };
    for (const Case& c : cases) {
        add_train(1, {c.firing});
        AnalysisBySynthesis synthesis(RUN_CONTEXT);
        synthesis.collect_segment_detections();
        synthesis.collect_gap_detections();
        EXPECT_EQ(synthesis.segment_firings_, c.in_segments) << c.name;
        EXPECT_EQ(synthesis.gap_firings_, c.in_gaps) << c.name;
    }
}

TEST_F(AnalysisBySynthesisTest, RemovedTrainsTakeNoPart) {
    add_active_segment(0, 0, 100);
    add_train(1, {{10, 1, 0}, {20, 1, 0}});
    add_train(2, {{30, 2, 0}})->removed_ = true;
    AnalysisBySynthesis synthesis(RUN_CONTEXT);
    synthesis.collect_segment_detections();
    synthesis.collect_gap_detections();
    EXPECT_EQ(synthesis.segment_firings_, (std::set<SegmentFiring>{{0, 1, 10}, {0, 1, 20}}));
    EXPECT_TRUE(synthesis.gap_firings_.empty());
}

TEST_F(AnalysisBySynthesisTest, RunPlacesTemplatesInSegmentsAndTakesThemOffCopiesOfTheGaps) {
    set_template_shape(6, kShape);
    // Active segment 0 (samples 100..139) and gap 0 (samples 140..179) each
    // hold the template from their sample 10 on.
    add_active_segment(0, 100, with_shape(40, 10));
    add_gap_segment(0, 140, with_shape(40, 10));
    add_train(1, {{112, 6, 0}, {152, 6, 0}})->number_ = 1;
    add_train(2, {{120, 6, 0}})->number_ = 2;

    AnalysisBySynthesis synthesis(RUN_CONTEXT);
    synthesis.collect_segment_detections();
    synthesis.collect_gap_detections();
    synthesis.run();
    // One placement per segment, however many firings the unit has there.
    EXPECT_EQ(synthesis.placements_.at(6), (Placements{1, 1}));
    EXPECT_EQ(synthesis.report(), (std::map<std::int32_t, Placements>{{1, {1, 1}}, {2, {1, 1}}}));

    // The gap's residual is empty: the template sat exactly there with ratio
    // 1. The active segment keeps its samples: only the gaps subtract.
    EXPECT_EQ(synthesis.analyse_gap_segment(0), (MultiChannelSignal{std::vector<double>(40, 0.0)}));
    EXPECT_EQ(synthesis.analyse_segment(0), (MultiChannelSignal{with_shape(40, 10)}));
    // The shared segments are untouched.
    EXPECT_EQ(kb().gap_segments_[0]->get_data(), (MultiChannelSignal{with_shape(40, 10)}));
    EXPECT_EQ(kb().active_segments_[0]->get_data(), (MultiChannelSignal{with_shape(40, 10)}));
    EXPECT_THROW(synthesis.analyse_gap_segment(1), std::out_of_range);
}

TEST_F(AnalysisBySynthesisTest, AGapTemplateIsSubtractedScaledByItsAmplitudeRatio) {
    // The same shape at a quarter of the template's size: the ratio, and so
    // the scale of the subtraction, is 0.25, and nothing is left.
    set_template_shape(6, kShape);
    add_active_segment(0, 0, 10);
    add_gap_segment(0, 100, with_shape(48, 14, 0.25));
    add_train(1, {{120, 6, 0}});
    AnalysisBySynthesis synthesis(RUN_CONTEXT);
    synthesis.collect_gap_detections();
    const MultiChannelSignal residual = synthesis.analyse_gap_segment(0);
    ASSERT_EQ(residual.size(), 1u);
    for (double x : residual[0]) EXPECT_EQ(x, 0.0);
}

TEST_F(AnalysisBySynthesisTest, UnitsWithoutAUsableTemplateArePassedOverAndNothingIsInserted) {
    // Unit 2 has the default template (no channels), as a unit loaded from
    // "IDSes__.dat" gets it; unit 3 has no template at all; unit 4's template
    // has two channels against the segment's one; unit 5's has no samples.
    kb().templates_[2];
    MotorUnitTemplate two_channels;
    two_channels.shape_ = MultiChannelSignal{kShape, kShape};
    kb().templates_.insert_or_assign(4, two_channels);
    MotorUnitTemplate no_samples;
    no_samples.shape_ = MultiChannelSignal{std::vector<double>{}};
    kb().templates_.insert_or_assign(5, no_samples);
    add_active_segment(0, 0, with_shape(40, 10));
    add_gap_segment(0, 40, with_shape(40, 10));
    add_train(1, {{12, 2, 0}, {13, 3, 0}, {14, 4, 0}, {15, 5, 0}, {52, 2, 0}, {53, 3, 0}, {54, 4, 0}, {55, 5, 0}});

    AnalysisBySynthesis synthesis(RUN_CONTEXT);
    synthesis.collect_segment_detections();
    synthesis.collect_gap_detections();
    synthesis.run();
    EXPECT_EQ(synthesis.analyse_gap_segment(0), (MultiChannelSignal{with_shape(40, 10)}));
    for (const auto& [unit, placed] : synthesis.placements_) EXPECT_EQ(placed, Placements{}) << unit;
    // Unit 3 counts with amplitude 0.0 in the object; the run context's
    // templates stay as they were.
    EXPECT_EQ(synthesis.amplitudes_.at(3), 0.0);
    EXPECT_EQ(kb().templates_.size(), 3u);
    EXPECT_EQ(kb().templates_.count(3), 0u);
}

}  // namespace
