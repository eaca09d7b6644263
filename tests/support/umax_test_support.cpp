/*
 * Gives each utility-maximization test a run context of its own, reached through RUN_CONTEXT, with
 * fresh id counters and a copy of the suite's parameters. Builders file trains, templates and
 * one-channel segments into it, and TearDown hands the whole context to release_run_context.
 */
#include "support/umax_test_support.h"

#include "model/detection.h"
#include "processing/templates/motor_unit_template.h"
#include "signal/data_segment.h"
#include "support/parameter_files.h"
#include "support/run_context.h"
#include "support/test_support.h"

namespace umax_test {

namespace {

SuiteParameterSet& suite_parameters() {
    static SuiteParameterSet parameters;
    return parameters;
}

}  // namespace

void UmaxTest::SetUpTestSuite() { suite_parameters().load(source_path("examples/params.xml")); }

void UmaxTest::TearDownTestSuite() { suite_parameters().unload(); }

void UmaxTest::SetUp() {
    saved_.emplace();
    NEXT_UNIT_ID = 1;
    NEXT_UNIT_PAIR_ID = 1;
    RUN_CONTEXT = new KnowledgeBase();
    // The run context holds the one reference of its parameter set.
    RefPtr<ParameterSet> parameters = suite_parameters().copy();
    // The local RefPtr drops its reference when SetUp returns; this extra reference keeps the copy
    // alive as the context's own, for release_run_context to let go.
    parameters->add_ref();
    RUN_CONTEXT->parameters_ = parameters.get();
}

void UmaxTest::TearDown() {
    // The context is released before saved_ is reset, so the process-wide values are put back only
    // after nothing of the test remains.
    release_run_context(RUN_CONTEXT);
    saved_.reset();
}

MotorUnitTrain* UmaxTest::add_train(std::int32_t key, const std::vector<Firing>& firings, std::int32_t id) {
    auto* train = new MotorUnitTrain(id);
    for (const Firing& f : firings) {
        Detection d;
        d.initial_unit_id = f.unit;
        d.time = f.time;
        d.segment = f.segment;
        train->track_.add(copy_detection(d).get());
    }
    // Filing under a key already in use deletes the train there and puts the new one in its place,
    // so calling add_train(3, ...) twice leaves only the second train under 3.
    auto [entry, inserted] = kb().unit_trains_.try_emplace(key, train);
    if (!inserted) {
        delete entry->second;
        entry->second = train;
    }
    return train;
}

void UmaxTest::set_template_shape(std::int32_t unit, const std::vector<double>& shape) {
    MotorUnitTemplate t;
    t.shape_ = MultiChannelSignal{shape};
    // insert_or_assign replaces any template the unit already has.
    kb().templates_.insert_or_assign(unit, t);
}

void UmaxTest::add_active_segment(std::int32_t number, std::int32_t start, std::int32_t length) {
    // All samples are zero; a length of 3 from start 100 covers samples 100 .. 102.
    const MultiChannelSignal samples{std::vector<double>(static_cast<std::size_t>(length), 0.0)};
    kb().active_segments_.push_back(new DataSegment(samples, start, number, 0.0, 1));
}

void UmaxTest::add_active_segment(std::int32_t number, std::int32_t start, const std::vector<double>& samples) {
    kb().active_segments_.push_back(new DataSegment(MultiChannelSignal{samples}, start, number, 0.0, 1));
}

void UmaxTest::add_gap_segment(std::int32_t number, std::int32_t start, const std::vector<double>& samples) {
    kb().gap_segments_.push_back(new DataSegment(MultiChannelSignal{samples}, start, number, 0.0, 1));
}

}  // namespace umax_test
