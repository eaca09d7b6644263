#include "umax/um_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/exceptions.h"
#include "model/motor_unit_train.h"
#include "model/process_values.h"
#include "support/umax_context.h"

namespace {

constexpr double kNoTemplate = std::numeric_limits<double>::quiet_NaN();

// The per-unit limit written out as the processor's contract states it,
// for units whose amplitudes differ: a place in [m, m + 0.001] by amplitude.
double ranked_limit(double a, double min, double max, double m) {
    return (a - min) / (max - min) * ((m + 0.001) - m) + m;
}

class UMProcessorTest : public UMaxContextTest {
protected:
    // Files one candidate for each unit and gives the unit its amplitude
    // (no template for kNoTemplate).
    void units(const std::map<std::int32_t, double>& amplitudes) {
        for (const auto& [unit, a] : amplitudes) {
            if (!std::isnan(a)) set_amplitude(unit, a);
            add_candidate(unit, 100 * unit, 0.9);
        }
    }
    std::vector<std::int32_t> times_of(const MotorUnitTrain& t) const {
        std::vector<std::int32_t> times;
        for (const Detection* d : t.track_.detections_) times.push_back(d->time);
        return times;
    }
};

struct LimitCase {
    std::string name;
    double min_prob;
    std::map<std::int32_t, double> amplitudes;
    // The limit a member candidate of each unit must exceed.
    std::map<std::int32_t, double> expected;
};

TEST_F(UMProcessorTest, MemberLimitsFollowTheUnitsRelativeAmplitudes) {
    const double m = 0.3;
    const std::vector<LimitCase> cases = {
        // Units at least half as strong as the strongest (10 and 5) get their
        // ranked limit; the weaker ones, the template-less one included,
        // umax_min_prob itself.
        {"ranked",
         m,
         {{1, 10.0}, {2, 5.0}, {3, 2.0}, {4, kNoTemplate}},
         {{1, ranked_limit(10.0, -1.0, 10.0, m)}, {2, ranked_limit(5.0, -1.0, 10.0, m)}, {3, m}, {4, m}}},
        // Every threshold above 1.0 falls back to 0.2.
        {"min prob above one", 1.5, {{1, 10.0}, {2, 5.0}, {3, 2.0}}, {{1, 0.2}, {2, 0.2}, {3, 0.2}}},
        // A single unit: 0.5 whatever its amplitude and umax_min_prob.
        {"single unit", m, {{7, 3.0}}, {{7, 0.5}}},
        {"single unit, min prob above one", 1.5, {{7, 3.0}}, {{7, 0.5}}},
        // All equally strong: the bottom of the range, exactly.
        {"all equal", m, {{1, 4.0}, {2, 4.0}, {3, 4.0}}, {{1, m}, {2, m}, {3, m}}},
        {"all without template", m, {{1, kNoTemplate}, {2, kNoTemplate}}, {{1, m}, {2, m}}},
        // Largest amplitude 0: the relative amplitudes are NaN (0/0) and
        // -inf, neither reaches one half.
        {"largest amplitude zero", m, {{1, 0.0}, {2, kNoTemplate}}, {{1, m}, {2, m}}},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        kb_->best_detections_.clear();
        kb_->templates_.clear();
        parameters_->umax_min_prob = c.min_prob;
        units(c.amplitudes);
        UMProcessor p;
        p.setup(*kb_);
        p.min_prob_ = c.min_prob;
        ASSERT_EQ(p.unit_prob_limits_.size(), c.amplitudes.size());
        for (const auto& [unit, limit] : c.expected) {
            const Detection& d = kb_->best_detections_.at(unit).begin()->second;
            EXPECT_EQ(p.member_limit(d), limit) << "unit " << unit;
        }
    }
}

TEST_F(UMProcessorTest, SetupPlacesLimitsBetweenMinProbAndAThousandthAbove) {
    const double m = 0.3;
    parameters_->umax_min_prob = m;
    units({{1, 10.0}, {2, 4.0}, {3, 1.0}});
    UMProcessor p;
    p.setup(*kb_);
    EXPECT_EQ(p.unit_prob_limits_.at(3), m);
    EXPECT_EQ(p.unit_prob_limits_.at(1), (m + 0.001) - m + m);
    EXPECT_EQ(p.unit_prob_limits_.at(2), ranked_limit(4.0, 1.0, 10.0, m));
    EXPECT_EQ(p.relative_amplitudes_.at(1), 1.0);
    EXPECT_EQ(p.relative_amplitudes_.at(2), (1.0 / 10.0) * 4.0);

    // All equal: exactly umax_min_prob, never NaN.
    kb_->templates_.clear();
    units({{1, 4.0}, {2, 4.0}, {3, 4.0}});
    p.setup(*kb_);
    for (const auto& [unit, limit] : p.unit_prob_limits_) EXPECT_EQ(limit, m) << unit;

    // A largest amplitude of 0: the relative amplitude keeps the IEEE result.
    kb_->templates_.clear();
    kb_->best_detections_.clear();
    units({{1, 0.0}, {2, kNoTemplate}});
    p.setup(*kb_);
    EXPECT_TRUE(std::isnan(p.relative_amplitudes_.at(1)));
    EXPECT_EQ(p.relative_amplitudes_.at(2), -std::numeric_limits<double>::infinity());
}

TEST_F(UMProcessorTest, LimitLookUpsOfAnUnknownUnitReadZeroWithoutInserting) {
    const double m = 0.3;
    parameters_->umax_min_prob = m;
    units({{1, 10.0}, {2, 5.0}});
    UMProcessor p;
    p.setup(*kb_);
    p.min_prob_ = m;
    Detection stray(99, -1, 5, 0, 1, 0.0, 0.0, 0.9, 1);
    // Relative amplitude 0.0 is below one half: umax_min_prob.
    EXPECT_EQ(p.member_limit(stray), m);
    EXPECT_EQ(p.unit_prob_limits_.size(), 2u);
    EXPECT_EQ(p.relative_amplitudes_.size(), 2u);
    EXPECT_EQ(p.unit_prob_limits_.count(99), 0u);
    EXPECT_EQ(p.relative_amplitudes_.count(99), 0u);
}

TEST_F(UMProcessorTest, ClassifyMarksFiringsInPlaceAndKeepsTheBestCandidatePerTime) {
    parameters_->umax_min_prob = 0.35;
    set_amplitude(1, 10.0);
    set_amplitude(2, 9.0);
    set_amplitude(3, 8.0);
    add_candidate(1, 1000, 0.3);  // the seed: fails 0.35 when it tops its time
    add_candidate(1, 2000, 0.7);
    add_candidate(1, 2500, 0.2);  // below its limit
    Detection& promoted = add_candidate(1, 3000, 0.8);
    promoted.promoted = 1;
    add_candidate(3, 4000, 0.9);  // not a member unit: untouched
    MotorUnitTrain* train = seeded_train(42, 1, 1000);
    // The member unit's own candidate at the seed's time scores 0.9 only.
    kb_->best_detections_[1][1000].certainty = 0.9;

    UMProcessor p;
    p.setup(*kb_);
    p.min_prob_ = 0.35;
    p.train_id_ = 42;
    p.classify(*kb_, train);

    // Own firing (score 1.0, certainty 0.3) tops the time and fails: the
    // member's 0.9 at the same time is lost with it.
    std::vector<std::int32_t> times;
    for (const auto& [t, d] : p.candidate_firings_) times.push_back(t);
    EXPECT_EQ(times, (std::vector<std::int32_t>{2000, 3000}));
    for (const auto& [t, d] : p.candidate_firings_) {
        EXPECT_EQ(d.flag_b, 1);
        EXPECT_EQ(d.unit_id, 42);
    }

    const Detection* own = train->track_.detections_.front();
    EXPECT_EQ(own->flag_a, 1);
    EXPECT_EQ(own->flag_b, 0);
    EXPECT_EQ(own->unit_id, 42);
    EXPECT_EQ(own->second_unit_id, 42);
    for (const auto& [t, d] : kb_->best_detections_.at(1)) {
        SCOPED_TRACE(t);
        EXPECT_EQ(d.flag_a, 0);
        EXPECT_EQ(d.flag_b, 1);
        EXPECT_EQ(d.promoted, 0);
        EXPECT_EQ(d.unit_id, 42);
        EXPECT_EQ(d.second_unit_id, 42);
    }
    const Detection& other = kb_->best_detections_.at(3).at(4000);
    EXPECT_EQ(other.unit_id, -1);
    EXPECT_EQ(other.flag_a, 1);
    EXPECT_EQ(other.flag_b, 0);
}

TEST_F(UMProcessorTest, SelectBestPerGroupRanksOwnFiringsFirstThenByCertainty) {
    UMProcessor p;
    p.min_prob_ = 0.35;
    auto put = [&](std::int32_t time, double certainty, bool own, std::int32_t tag) {
        Detection d(tag, -1, time, 0, 1, 0.0, 0.0, certainty, 1);
        d.flag_b = own ? 0 : 1;
        p.candidate_firings_.emplace(time, d);
    };
    put(100, 0.4, true, 1);   // own firing beats a surer member
    put(100, 0.95, false, 2);
    put(200, 0.6, false, 3);  // equal member scores: the first stays
    put(200, 0.6, false, 4);
    put(300, 0.5, false, 5);  // the surer member wins
    put(300, 0.8, false, 6);
    put(400, 0.3, false, 7);  // top entry fails: the time is lost
    put(400, 0.2, false, 8);
    p.select_best_per_group();
    std::vector<std::pair<std::int32_t, std::int32_t>> kept;
    for (const auto& [t, d] : p.candidate_firings_) kept.emplace_back(t, d.initial_unit_id);
    EXPECT_EQ(kept, (std::vector<std::pair<std::int32_t, std::int32_t>>{{100, 1}, {200, 3}, {300, 6}}));
}

TEST_F(UMProcessorTest, ProcessGrowsANewTrainUnderTheSameId) {
    parameters_->umax_min_prob = 0.3;
    set_amplitude(1, 5.0);  // the only unit: every member must exceed 0.5
    add_candidate(1, 1000, 0.9);
    add_candidate(1, 1500, 0.6);
    add_candidate(1, 2000, 0.4);
    add_candidate(1, 2600, 0.8);
    add_candidate(1, 9000, 0.7);
    MotorUnitTrain* train = seeded_train(17, 1, 1000);
    const std::int32_t next_id = NEXT_UNIT_PAIR_ID;
    // Interval 400 up to sample 5000, 300 up to 8000, nothing after.
    const std::map<int, int> curve = {{5000, 400}, {8000, 300}};

    UMProcessor p;
    std::unique_ptr<MotorUnitTrain> grown(p.process(train, 1.0, curve));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown->id_, 17);
    EXPECT_EQ(NEXT_UNIT_PAIR_ID, next_id);
    EXPECT_EQ(p.train_id_, 17);
    EXPECT_EQ(p.min_prob_, 0.3);
    // Candidates 1000 (own), 1500, 2600, 9000; blocks of 5 x 400 samples:
    // the first grid block ends at 2000 ({1000, 1500}, 500 apart, so both
    // are kept at spacing 400), then 4000 ({2600}); 9000 has no expected
    // interval, so the boundary stays at 4000 and it makes a block of its own.
    EXPECT_EQ(times_of(*grown), (std::vector<std::int32_t>{1000, 1500, 2600, 9000}));
    const auto& firings = grown->track_.detections_;
    ASSERT_EQ(firings.size(), 4u);
    EXPECT_EQ(firings[0]->flag_b, 0);  // the train's own firing
    EXPECT_EQ(firings[1]->flag_b, 1);
    EXPECT_EQ(firings[2]->flag_b, 1);
    EXPECT_EQ(firings[0]->expected_ipi, 400);
    EXPECT_EQ(firings[1]->expected_ipi, 400);
    EXPECT_EQ(firings[2]->expected_ipi, 400);
    EXPECT_EQ(firings[3]->expected_ipi, 0);
    for (const Detection* d : firings) {
        // Copies of their own: the new train is their only holder.
        EXPECT_EQ(d->count_, 1u);
        EXPECT_NE(d, train->track_.detections_.front());
        EXPECT_EQ(d->unit_id, 17);
    }
    // The old train keeps its single firing.
    EXPECT_EQ(times_of(*train), (std::vector<std::int32_t>{1000}));
}

// A clean train: candidates of one unit, all equally sure, evenly spaced at
// the expected interval times the weight or more. Every pair of neighbours
// in a block then lies at least the spacing apart, so keeping the whole
// block breaks no rule and no other choice sums to more: every candidate
// stays, whatever the blocks.
TEST_F(UMProcessorTest, ProcessKeepsEveryFiringOfAWellSpacedTrain) {
    struct Case {
        std::int32_t period;
        int expected_ipi;
        double weight;  // spacing = trunc(expected_ipi x weight) <= period
    };
    const std::vector<Case> cases = {
        {1000, 1000, 1.0},
        {2500, 2500, 1.0},
        {5000, 5000, 1.0},
        {2500, 1000, 2.5},  // the spacing exactly one period
        {5000, 2000, 2.4},
        {1000, 700, 1.3},
    };
    constexpr int kCount = 400;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "period " << c.period << " weight " << c.weight);
        kb_->best_detections_.clear();
        kb_->templates_.clear();
        parameters_->umax_min_prob = 0.3;
        set_amplitude(1, 5.0);  // the only unit: its candidates must exceed 0.5
        std::vector<std::int32_t> times;
        for (int i = 0; i < kCount; ++i) {
            times.push_back(20000 + i * c.period);
            add_candidate(1, times.back(), 0.9);
        }
        MotorUnitTrain* train = seeded_train(4, 1, times.front());
        UMProcessor p;
        std::unique_ptr<MotorUnitTrain> grown(p.process(train, c.weight, {{times.back(), c.expected_ipi}}));
        ASSERT_NE(grown, nullptr);
        EXPECT_EQ(times_of(*grown), times);
    }
}

// A pass over the trains keeps the first setup: every train comes out as it
// does from a processor that works the limits out afresh for it.
TEST_F(UMProcessorTest, APassThatKeepsItsSetupGrowsWhatFreshSetupsGrow) {
    parameters_->umax_min_prob = 0.3;
    set_amplitude(1, 5.0);
    set_amplitude(2, 3.0);
    set_amplitude(3, 1.0);
    const double certainties[] = {0.3005, 0.31, 0.45, 0.6, 0.9};
    for (std::int32_t unit = 1; unit <= 3; ++unit)
        for (int k = 0; k < 12; ++k) add_candidate(unit, 1000 + 350 * k + 40 * unit, certainties[(k + unit) % 5]);
    std::vector<MotorUnitTrain*> trains;
    for (std::int32_t unit = 1; unit <= 3; ++unit) trains.push_back(seeded_train(10 + unit, unit, 1000 + 40 * unit));
    const std::map<int, int> curve = {{3000, 350}, {6000, 300}};
    const auto candidates = kb_->best_detections_;

    std::vector<std::vector<std::int32_t>> fresh;
    for (MotorUnitTrain* train : trains) {
        UMProcessor p;
        std::unique_ptr<MotorUnitTrain> grown(p.process(train, 1.0, curve));
        ASSERT_NE(grown, nullptr);
        fresh.push_back(times_of(*grown));
    }
    kb_->best_detections_ = candidates;
    UMProcessor kept;
    kept.keep_setup_for_pass();
    std::vector<std::vector<std::int32_t>> pass;
    for (MotorUnitTrain* train : trains) {
        std::unique_ptr<MotorUnitTrain> grown(kept.process(train, 1.0, curve));
        ASSERT_NE(grown, nullptr);
        pass.push_back(times_of(*grown));
    }
    EXPECT_EQ(pass, fresh);
    // The units differ in strength: their limits differ, so a setup that
    // went wrong would show.
    EXPECT_NE(kept.unit_prob_limits_.at(1), kept.unit_prob_limits_.at(3));
    std::size_t firings = 0;
    for (const auto& times : fresh) firings += times.size();
    EXPECT_GT(firings, 6u);
}

TEST_F(UMProcessorTest, ProcessLeavesATrainWithASingleCandidateEmpty) {
    parameters_->umax_min_prob = 0.3;
    set_amplitude(1, 5.0);
    add_candidate(1, 1000, 0.9);
    MotorUnitTrain* train = seeded_train(3, 1, 1000);
    UMProcessor p;
    std::unique_ptr<MotorUnitTrain> grown(p.process(train, 1.0, {{5000, 400}}));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown->id_, 3);
    EXPECT_TRUE(grown->track_.detections_.empty());
}

TEST_F(UMProcessorTest, ProcessReturnsNullWithoutCandidatesAndNeedsARunContext) {
    add_candidate(1, 1000, 0.9);
    MotorUnitTrain* train = seeded_train(3, 1, 1000);
    kb_->best_detections_.clear();
    UMProcessor p;
    EXPECT_EQ(p.process(train, 1.0, {}), nullptr);
    EXPECT_EQ(p.train_id_, 3);

    RUN_CONTEXT = nullptr;
    EXPECT_THROW(p.process(train, 1.0, {}), NullPointerEx);
}

}  // namespace
