#include "interpretation/ipi_delinker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "app/knowledge_base.h"
#include "interpretation/candidate_train.h"
#include "model/exceptions.h"
#include "model/process_values.h"
#include "support/chain_test_support.h"
#include "support/in_process_run.h"
#include "support/parameter_files.h"
#include "support/process_timer_clock.h"
#include "support/run_context.h"
#include "support/test_support.h"
#include "support/train_grouping_test_support.h"

namespace chain_test {
namespace {

class IPIDelinkerTest : public ChainContextTest {
protected:

    void file(std::int32_t id, const std::vector<Firing>& firings, std::int32_t run_tag = 1) {
        kb_->chain_records_[id] = make_chain(id, firings, run_tag).release();
    }

    // Key 2: 10 detections, 4 of them valid; key 1: 8 detections, 5 certain
    // (4 valid); key 4: 8 certain (7 valid); key 3: 4 certain (3 valid);
    // key 6: 12 certain of another run.
    void file_chains() {
        const std::vector<std::int32_t> times = {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 1200};
        auto first = [&](std::size_t n) { return std::vector<std::int32_t>(times.begin(), times.begin() + n); };
        file(2, firings_at(2, first(10), 0, 5));
        file(1, firings_at(1, first(8), 0, 5));
        file(4, firings_at(4, first(8)));
        file(3, firings_at(3, first(4)));
        file(6, firings_at(6, times), 2);
    }

    // The first chain's id of each train of the run context's list, and
    // whether every train holds exactly one chain.
    std::vector<std::int32_t> train_ids() const {
        std::vector<std::int32_t> ids;
        for (const CandidateTrain* t : kb_->candidate_trains_) {
            EXPECT_EQ(t->chains_.size(), 1u);
            if (!t->chains_.empty()) ids.push_back(t->chains_.front()->id_);
        }
        return ids;
    }

    // Builds the delinker (the whole step) and returns what it printed.
    std::string run_step(std::optional<IPIDelinker>& delinker) {
        return captured_stdout([&] { delinker.emplace(&*kb_); });
    }

};

// One train per long chain of the run, most detections first; the bar is
// the parameter set's `min_valid_per_unit` (4 unless changed).
TEST_F(IPIDelinkerTest, OneTrainPerLongChainMostDetectionsFirst) {
    struct Case {
        std::int32_t min_valid_per_unit;
        std::vector<std::int32_t> ids;
    };
    const std::vector<Case> cases = {
        // 10 detections with 4 valid come before 8 certain; keys 1 and 4
        // hold 8 each and keep key order; key 3 (3 valid) and key 6 (another
        // run) get none.
        {4, {2, 1, 4}},
        {5, {4}},
        {8, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.min_valid_per_unit);
        SetUp();
        EXPECT_EQ(parameters_->min_valid_per_unit, 4);
        parameters_->min_valid_per_unit = c.min_valid_per_unit;
        file_chains();
        std::optional<IPIDelinker> delinker;
        run_step(delinker);
        EXPECT_EQ(train_ids(), c.ids);
        // The delinker's own list and the run context's name the same
        // trains, in the same order, each holding a reference.
        ASSERT_EQ(delinker->trains_.size(), kb_->candidate_trains_.size());
        auto in_context = kb_->candidate_trains_.begin();
        for (const RefPtr<CandidateTrain>& t : delinker->trains_) {
            EXPECT_EQ(t.get(), *in_context++);
            EXPECT_EQ(t->chains_.front(), kb_->chain_records_.at(t->chains_.front()->id_));
            EXPECT_EQ(t->count_, 2u);
        }
        EXPECT_EQ(delinker->knowledge_base_, &*kb_);
        // At the end of the run the delinker goes; the run context keeps
        // the trains.
        const std::list<CandidateTrain*> trains = kb_->candidate_trains_;
        delinker.reset();
        for (const CandidateTrain* t : trains) EXPECT_EQ(t->count_, 1u);
        EXPECT_EQ(train_ids(), c.ids);
        TearDown();
    }
}

// Whatever the run context's list held is replaced, and the trains it held
// are released, also when no chain is long enough for a train.
TEST_F(IPIDelinkerTest, ReplacesTheRunContextsTrains) {
    for (bool long_chains : {true, false}) {
        SCOPED_TRACE(long_chains ? "long chains" : "no long chain");
        SetUp();
        file_chains();
        if (!long_chains) parameters_->min_valid_per_unit = 100;
        auto old = RefPtr<CandidateTrain>::adopt(new CandidateTrain());
        old->add_chain(kb_->chain_records_.at(3));
        old->add_ref();
        kb_->candidate_trains_.push_back(old.get());
        EXPECT_EQ(old->count_, 2u);

        std::optional<IPIDelinker> delinker;
        run_step(delinker);
        EXPECT_EQ(old->count_, 1u);  // only the test's reference is left
        EXPECT_EQ(train_ids(), (long_chains ? std::vector<std::int32_t>{2, 1, 4} : std::vector<std::int32_t>{}));
        EXPECT_EQ(delinker->trains_.empty(), !long_chains);
        TearDown();
    }
}

// The step's one line comes once the chains are chosen and before the
// trains are made: at the moment the timer is read, the run context still
// holds its old list.
TEST_F(IPIDelinkerTest, PrintsItsTraceLineBeforeMakingTheTrains) {
    file_chains();
    auto old = RefPtr<CandidateTrain>::adopt(new CandidateTrain());
    old->add_ref();
    kb_->candidate_trains_.push_back(old.get());
    ProcessTimerClock clock;
    std::vector<std::list<CandidateTrain*>> seen;
    clock.use([&] {
        seen.push_back(kb_->candidate_trains_);
        return std::int64_t{1'500};
    });
    std::optional<IPIDelinker> delinker;
    const std::string out = run_step(delinker);
    EXPECT_EQ(out,
              "\t\t\t~*~Ending function IPIDelinker::IPIDelinker::compute_min_ipi_floor"
              "\t\t\t\t***Duration So Far: 0:1.5***\n");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen.front(), (std::list<CandidateTrain*>{old.get()}));
    EXPECT_EQ(train_ids(), (std::vector<std::int32_t>{2, 1, 4}));
}

TEST_F(IPIDelinkerTest, TheLineAlsoWhenThereIsNoChain) {
    ProcessTimerClock clock(125'400);
    std::optional<IPIDelinker> delinker;
    EXPECT_EQ(run_step(delinker),
              "\t\t\t~*~Ending function IPIDelinker::IPIDelinker::compute_min_ipi_floor"
              "\t\t\t\t***Duration So Far: 2:5.4***\n");
    EXPECT_TRUE(kb_->candidate_trains_.empty());
}

// The pipeline's form works on RUN_CONTEXT.
TEST_F(IPIDelinkerTest, WorksOnTheRunContextAndNeedsItsParameters) {
    file_chains();
    RUN_CONTEXT = &*kb_;
    std::optional<IPIDelinker> delinker;
    captured_stdout([&] { delinker.emplace(); });
    EXPECT_EQ(delinker->knowledge_base_, &*kb_);
    EXPECT_EQ(train_ids(), (std::vector<std::int32_t>{2, 1, 4}));

    RUN_CONTEXT = nullptr;
    EXPECT_THROW(IPIDelinker{}, NullPointerEx);
    EXPECT_THROW(IPIDelinker{nullptr}, NullPointerEx);
    KnowledgeBase without_parameters;
    EXPECT_THROW(IPIDelinker{&without_parameters}, NullPointerEx);
}

}  // namespace
}  // namespace chain_test
