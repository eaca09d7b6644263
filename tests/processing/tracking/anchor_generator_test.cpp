/*
 * Checks that constructing an AnchorGenerator over a run raises the ellipse axes k1, k2 and k2s to
 * their floors and writes them back into the parameters. It also checks that the constructor
 * replaces every detection's acceptance with a value worked out from its scale and error. Each
 * test builds results from hand-made records, wraps them in a run and constructs the generator
 * while capturing the trace it prints.
 */
#include "processing/tracking/anchor_generator.h"

#include <gtest/gtest.h>

#include <vector>

#include "model/detection.h"
#include "model/exceptions.h"
#include "processing/tracking/run.h"
#include "support/front_end_test_support.h"
#include "support/test_support.h"

namespace {

using pass_test::is_trace_line;
using pass_test::PassTest;

class AnchorGeneratorTest : public PassTest {
protected:
    // A run over results holding one detection per record.
    RefPtr<::Run> run_with(const std::vector<DetectionRecord>& records) {
        RefPtr<Results> results = RefPtr<Results>::adopt(new Results(&kb(), false));
        results->store(records);
        return RefPtr<::Run>::adopt(new ::Run(parameters_.get(), results.get()));
    }
};

// Sets only the fields the generator reads; acceptance starts at 42.0 so a detection the
// constructor skipped would keep a value none of the expected formulas gives.
DetectionRecord firing(int id, int class_code, int time, double scale, double error) {
    DetectionRecord r;
    r.template_id = id;
    r.class_code = class_code;
    r.time = time;
    r.scale = scale;
    r.error = error;
    r.acceptance = 42.0;  // whatever a state wrote is replaced
    return r;
}

// Floors read off the cases: k1 at least 0.78, k2 at least 0.98, k2s at least min(0.98, k2); a
// larger setting is kept, as k1 = 1.0 in the second case shows, and the last case sits exactly on
// the floors.
TEST_F(AnchorGeneratorTest, AxesStartAtTheirFloorsAndOnlyWiden) {
    struct Case {
        double cert_k1, cert_k2, cert_k2s;
        double k1, k2, k2s;
    };
    const std::vector<Case> cases = {
        {0.5, 0.5, 0.5, 0.8 - 0.02, 1.0 - 0.02, 1.0 - 0.02},
        {1.0, 0.5, 0.5, 1.0, 1.0 - 0.02, 1.0 - 0.02},
        {0.25, 1.25, 0.5, 0.8 - 0.02, 1.25, 1.0 - 0.02},  // k2s follows min(0.98, k2), not k2
        {0.25, 0.5, 1.5, 0.8 - 0.02, 1.0 - 0.02, 1.5},
        {0.78, 0.98, 0.98, 0.8 - 0.02, 1.0 - 0.02, 1.0 - 0.02},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cert_k1 << " " << c.cert_k2 << " " << c.cert_k2s);
        parameters().cert_k1 = c.cert_k1;
        parameters().cert_k2 = c.cert_k2;
        parameters().cert_k2s = c.cert_k2s;
        // No detections are needed here: the axes come out the same whatever the results hold.
        RefPtr<::Run> run = run_with({});
        // The constructor prints a trace line; capturing keeps it out of the test log.
        testing::internal::CaptureStdout();
        AnchorGenerator anchor(run.get(), &kb());
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(anchor.k1_, c.k1);
        EXPECT_EQ(anchor.k2_, c.k2);
        EXPECT_EQ(anchor.k2s_, c.k2s);
        EXPECT_EQ(parameters().cert_k1, c.k1);
        EXPECT_EQ(parameters().cert_k2, c.k2);
        EXPECT_EQ(parameters().cert_k2s, c.k2s);
    }
}

// Expected acceptance is (scale − 1)² / k1² plus error / k2², with k2s in place of k2 for classes
// 7 and 8; the class 0 case gives 0.3² / 0.78² = 0.09 / 0.6084 ≈ 0.148.
TEST_F(AnchorGeneratorTest, EveryDetectionGetsItsAcceptanceFromScaleAndError) {
    parameters().cert_k1 = 0.5;
    parameters().cert_k2 = 1.1;   // single firings: k2 = 1.1
    parameters().cert_k2s = 0.5;  // superpositions: k2s = min(0.98, 1.1) = 0.98
    struct Case {
        int id, class_code;
        double scale, error, acceptance;
    };
    const double k1 = 0.8 - 0.02;
    const double k2 = 1.1;
    const double k2s = 1.0 - 0.02;
    const std::vector<Case> cases = {
        {1, 3, 1.0, 0.5, 0.5 / (k2 * k2)},
        {1, 0, 0.7, 0.0, 0.09 / (k1 * k1)},
        {2, 2, 1.2, 0.25, 0.04 / (k1 * k1) + 0.25 / (k2 * k2)},
        {3, 7, 1.1, 0.5, 0.01 / (k1 * k1) + 0.5 / (k2s * k2s)},
        {3, 8, 0.9, 0.5, 0.01 / (k1 * k1) + 0.5 / (k2s * k2s)},
    };
    std::vector<DetectionRecord> records;
    // Times 0, 100, 200, ... encode each record's case index, so a detection is matched back
    // through time / 100 whatever order the track entries are visited in.
    for (std::size_t i = 0; i < cases.size(); ++i)
        records.push_back(firing(cases[i].id, cases[i].class_code, 100 * static_cast<int>(i), cases[i].scale,
                                 cases[i].error));
    RefPtr<::Run> run = run_with(records);
    testing::internal::CaptureStdout();
    AnchorGenerator anchor(run.get(), &kb());
    testing::internal::GetCapturedStdout();

    int seen = 0;
    // Detections are reached through each template's track entry; the final count shows none was
    // lost.
    for (const auto& [id, entry] : run->results_->track_entries_) {
        for (const Detection* d : entry.track_.detections_) {
            const Case& c = cases[static_cast<std::size_t>(d->time / 100)];
            SCOPED_TRACE(testing::Message() << "class " << c.class_code);
            EXPECT_DOUBLE_EQ(d->acceptance, c.acceptance);
            ++seen;
        }
    }
    EXPECT_EQ(seen, static_cast<int>(cases.size()));
}

// All three settings are below their floors, so k2 becomes 0.98 and acceptance is 0.5 / 0.9604 ≈
// 0.5206: above 0.5, yet below 1.0, so the detection still counts as certain.
TEST_F(AnchorGeneratorTest, AClassThreeFiringWithHalfErrorSitsJustOutsideHalfTheEllipse) {
    parameters().cert_k1 = 0.25;
    parameters().cert_k2 = 0.3;
    parameters().cert_k2s = 0.35;
    RefPtr<::Run> run = run_with({firing(0, 3, 10, 1.0, 0.5)});
    testing::internal::CaptureStdout();
    AnchorGenerator anchor(run.get(), &kb());
    const std::string out = testing::internal::GetCapturedStdout();
    const Detection* d = run->results_->find(0).track_.detections_.at(0);
    EXPECT_NEAR(d->acceptance, 0.5206, 1e-4);
    EXPECT_TRUE(d->is_certain());

    const std::vector<std::string> lines = lines_of(out);
    // The constructor's only output is its single ending trace line.
    ASSERT_EQ(lines.size(), 1u) << out;
    EXPECT_TRUE(is_trace_line(lines[0], "\t\t\t~*~Ending function ", "AnchorGenerator",
                              "AnchorGenerator::AnchorGenerator"))
        << lines[0];
}

TEST_F(AnchorGeneratorTest, NeedsARun) {
    EXPECT_THROW(AnchorGenerator(nullptr, &kb()), NullPointerEx);
}

}  // namespace
