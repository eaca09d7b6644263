// A run context for the steps that group chains into candidate trains and
// units: the example parameter set, a template trail map, chains made by hand
// with a one-version trail each, and trains built from them. What the steps
// leave in the context is freed when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "app/knowledge_base.h"
#include "interpretation/candidate_train.h"
#include "interpretation/chain_record.h"
#include "params/parameter_set.h"
#include "processing/templates/motor_unit_template.h"
#include "processing/templates/template_trail.h"
#include "support/chain_test_support.h"
#include "support/in_process_run.h"
#include "support/parameter_files.h"
#include "support/run_context.h"
#include "support/test_support.h"

namespace chain_test {

// A run context holding a copy of the example parameter set and run tag 1,
// with the process-wide values saved and restored around each test. A
// fixture that needs more in the context adds it after ChainContextTest's
// SetUp and frees it in release_members(), which runs after the context is
// gone and before the parameters are.
class ChainContextTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { suite_parameters_.load(source_path("examples/params.xml")); }
    static void TearDownTestSuite() { suite_parameters_.unload(); }

    void SetUp() override {
        saved_.emplace();
        kb_.emplace();
        parameters_ = suite_parameters_.copy();
        kb_->parameters_ = parameters_.get();
        kb_->run_tag_ = 1;
    }

    // Safe to call twice: a table test renews the fixture for each case.
    void TearDown() override {
        if (kb_) release_tracks_and_later(*kb_);
        kb_.reset();
        release_members();
        parameters_.reset();
        saved_.reset();
    }

    virtual void release_members() {}

    static inline SuiteParameterSet suite_parameters_;
    std::optional<KnowledgeBase> kb_;
    RefPtr<ParameterSet> parameters_;

private:
    std::optional<SavedProcessValues> saved_;
};

class TrainGroupingTest : public ChainContextTest {
protected:
    void SetUp() override {
        ChainContextTest::SetUp();
        trails_ = RefPtr<TemplateTrailMap>::adopt(new TemplateTrailMap());
        kb_->template_trails_ = trails_.get();
    }

    void release_members() override { trails_.reset(); }

    // A chain whose firings each lie in a segment of their own (from
    // `first_segment` on), all certain, with a one-version trail of `shape`.
    void file(std::int32_t id, const std::vector<std::int32_t>& times, const MultiChannelSignal& shape,
              std::int32_t first_segment, std::int32_t run_tag = 1) {
        kb_->chain_records_[id] = make_chain(id, firings_at(id, times, first_segment), run_tag).release();
        if (!shape.empty()) add_version(id, 0, 0, shape);
    }

    void add_version(std::int32_t id, std::int32_t segment, std::int32_t last_firing, const MultiChannelSignal& shape) {
        MotorUnitTemplate t;
        t.id_ = id;
        t.segment_ = segment;
        t.last_firing_ = last_firing;
        t.shape_ = shape;
        trails_->add(t);
    }

    // A train of the given chains appended to `candidate_trains_`, which
    // holds its one reference.
    CandidateTrain* train_of(const std::vector<std::int32_t>& ids) {
        auto* train = new CandidateTrain();
        for (std::int32_t id : ids) train->add_chain(kb_->chain_records_.at(id));
        kb_->candidate_trains_.push_back(train);
        return train;
    }

    std::vector<std::vector<std::int32_t>> trains() const {
        std::vector<std::vector<std::int32_t>> out;
        for (const CandidateTrain* t : kb_->candidate_trains_) out.push_back(t->chain_ids());
        return out;
    }

    // Long chain: five certain firings 10000 apart (four valid).
    static std::vector<std::int32_t> long_times(std::int32_t start) {
        return {start, start + 10000, start + 20000, start + 30000, start + 40000};
    }

    RefPtr<TemplateTrailMap> trails_;
};

}  // namespace chain_test
