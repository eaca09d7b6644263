#include "interpretation/correlation_delinker.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/knowledge_base.h"
#include "interpretation/candidate_train.h"
#include "interpretation/ipi_delinker.h"
#include "model/exceptions.h"
#include "model/process_values.h"
#include "processing/states/results.h"
#include "processing/templates/template_trail.h"
#include "processing/tracking/run.h"
#include "support/chain_test_support.h"
#include "support/in_process_run.h"
#include "support/parameter_files.h"
#include "support/run_context.h"
#include "support/test_support.h"
#include "support/train_grouping_test_support.h"

namespace chain_test {
namespace {

using Ids = std::vector<std::int32_t>;
using Groups = std::set<std::set<std::int32_t>>;

MotorUnitTemplate version(std::int32_t id, std::int32_t segment, std::int32_t last_firing,
                          const MultiChannelSignal& shape) {
    MotorUnitTemplate t;
    t.id_ = id;
    t.segment_ = segment;
    t.last_firing_ = last_firing;
    t.shape_ = shape;
    return t;
}

// A run context with the main pass's run (its results empty until a test
// stores records), an empty template trail map and the example parameters.
class CorrelationDelinkerTest : public ChainContextTest {
protected:
    void SetUp() override {
        ChainContextTest::SetUp();
        results_ = RefPtr<Results>::adopt(new Results(&*kb_, false));
        run_ = RefPtr<::Run>::adopt(new ::Run(parameters_.get(), results_.get()));
        kb_->current_run_ = run_.get();
        trails_ = RefPtr<TemplateTrailMap>::adopt(new TemplateTrailMap());
        kb_->template_trails_ = trails_.get();
    }

    void release_members() override {
        run_.reset();
        results_.reset();
        trails_.reset();
    }

    // A long chain (5 valid firings) or a short one (2), with one more
    // firing per `extra` so that chains can differ in size.
    void file_chain(std::int32_t id, bool long_chain, std::size_t extra = 0,
                    const std::set<std::int32_t>& template_ids = {}) {
        std::vector<std::int32_t> times;
        for (std::size_t k = 0; k < (long_chain ? 6u : 3u) + extra; ++k)
            times.push_back(static_cast<std::int32_t>(1000 * (k + 1)));
        auto chain = make_chain(id, firings_at(id, times));
        chain->template_ids_ = template_ids;
        kb_->chain_records_[id] = chain.release();
    }

    // A train of the filed chains, in the given member order, appended to
    // the run context's list (which holds its one reference).
    void file_train(const Ids& ids) {
        auto* train = new CandidateTrain();
        for (std::int32_t id : ids) train->add_chain(kb_->chain_records_.at(id));
        kb_->candidate_trains_.push_back(train);
    }

    void add_version(std::int32_t id, const MultiChannelSignal& shape, std::int32_t segment = 1,
                     std::int32_t last_firing = 1000) {
        trails_->add(version(id, segment, last_firing, shape));
    }

    std::vector<Ids> train_ids() const {
        std::vector<Ids> out;
        for (const CandidateTrain* t : kb_->candidate_trains_) out.push_back(t->chain_ids());
        return out;
    }

    RefPtr<Results> results_;
    RefPtr<::Run> run_;
    RefPtr<TemplateTrailMap> trails_;
};

// --- The step in the pipeline ---

// The IPI delinker's trains hold one chain each: no pair is recorded, no
// template is looked up (these chains have no trail, so a correlation would
// end the process), and the trains come back one per chain in ascending id.
TEST_F(CorrelationDelinkerTest, SingleChainTrainsComeBackInAscendingIdWithoutAWord) {
    file_chain(5, true, 0);
    file_chain(2, true, 1);
    file_chain(9, true, 2);
    file_chain(4, false);
    std::optional<IPIDelinker> ipi;
    captured_stdout([&] { ipi.emplace(&*kb_); });
    ASSERT_EQ(train_ids(), (std::vector<Ids>{{9}, {2}, {5}}));
    const std::list<CandidateTrain*> old = kb_->candidate_trains_;

    std::optional<CorrelationDelinker> delinker;
    delinker.emplace(&*kb_);
    EXPECT_EQ(captured_stdout([&] { delinker->process(); }), "");

    EXPECT_EQ(train_ids(), (std::vector<Ids>{{2}, {5}, {9}}));
    EXPECT_EQ(delinker->chain_ids_, (std::set<std::int32_t>{2, 5, 9}));
    EXPECT_TRUE(delinker->links_.empty());
    EXPECT_EQ(delinker->final_groups_, (Groups{{2}, {5}, {9}}));
    // The new trains are new objects holding the same chain records.
    for (const CandidateTrain* t : kb_->candidate_trains_) {
        for (const CandidateTrain* o : old) EXPECT_NE(t, o);
        EXPECT_EQ(t->chains_.front(), kb_->chain_records_.at(t->chains_.front()->id_));
        EXPECT_EQ(t->count_, 2u);  // the delinker's list and the run context's
    }
    // The run context gave up the old trains: the IPI delinker holds the
    // last reference on each.
    for (const CandidateTrain* o : old) EXPECT_EQ(o->count_, 1u);
    delinker.reset();
    for (const CandidateTrain* t : kb_->candidate_trains_) EXPECT_EQ(t->count_, 1u);
}

// The pipeline's form works on RUN_CONTEXT; without a run context or its
// parameters the step cannot start.
TEST_F(CorrelationDelinkerTest, WorksOnTheRunContextAndNeedsItsParameters) {
    file_chain(3, true, 1);
    file_chain(1, true);
    file_train({3});
    file_train({1});
    RUN_CONTEXT = &*kb_;
    CorrelationDelinker delinker;
    EXPECT_EQ(delinker.knowledge_base_, &*kb_);
    delinker.process();
    EXPECT_EQ(train_ids(), (std::vector<Ids>{{1}, {3}}));

    EXPECT_THROW(CorrelationDelinker(nullptr).process(), NullPointerEx);
    KnowledgeBase without_parameters;
    EXPECT_THROW(CorrelationDelinker(&without_parameters).process(), NullPointerEx);
}

// Without a long chain among the chain records nothing happens: not even
// the main pass's run is read, and the list keeps its trains.
TEST_F(CorrelationDelinkerTest, WithoutALongChainTheListIsLeftAlone) {
    file_chain(1, false);
    file_chain(2, false);
    file_train({1, 2});
    file_train({2});
    const std::list<CandidateTrain*> before = kb_->candidate_trains_;
    kb_->current_run_ = nullptr;
    CorrelationDelinker delinker(&*kb_);
    delinker.process();
    EXPECT_EQ(kb_->candidate_trains_, before);
    EXPECT_TRUE(delinker.trains_.empty());
    EXPECT_TRUE(delinker.chain_ids_.empty());
    for (const CandidateTrain* t : before) EXPECT_EQ(t->count_, 1u);
}

// With links to compute, the segment tables need the main pass's results.
TEST_F(CorrelationDelinkerTest, LinksNeedTheMainPassRun) {
    file_chain(1, true);
    file_train({1});
    kb_->current_run_ = nullptr;
    EXPECT_THROW(CorrelationDelinker(&*kb_).process(), NullPointerEx);
}

// --- Pairs within trains ---

TEST_F(CorrelationDelinkerTest, PairsLinkTheLongMembersOfEachTrain) {
    struct Case {
        const char* name;
        std::vector<Ids> trains;
        CorrelationDelinker::TrainPairs pairs;
        std::map<std::int32_t, std::set<std::int32_t>> members;
    };
    // 1, 2 and 4 are long (1 merged template 11 into its track); 3 is short.
    const std::vector<Case> cases = {
        {"long, long, short", {{1, 2, 3}}, {{1, {2}}, {2, {1}}}, {{1, {1, 11}}, {2, {2}}}},
        {"short first", {{3, 1, 2}}, {{3, {}}, {1, {2}}, {2, {1}}}, {{1, {1, 11}}, {2, {2}}}},
        // A long member without a long partner is kept, linked to nothing.
        {"short first, one long", {{3, 1}}, {{3, {}}, {1, {}}}, {{1, {1, 11}}}},
        {"single chains", {{1}, {4}, {3}}, {{1, {}}, {4, {}}, {3, {}}}, {{1, {1, 11}}, {4, {4}}}},
        {"three long", {{4, 2, 1}}, {{1, {2, 4}}, {2, {1, 4}}, {4, {1, 2}}}, {{1, {1, 11}}, {2, {2}}, {4, {4}}}},
        {"no train", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        file_chain(1, true, 0, {11});
        file_chain(2, true);
        file_chain(3, false);
        file_chain(4, true);
        for (const Ids& t : c.trains) file_train(t);
        CorrelationDelinker delinker(&*kb_);
        delinker.select_groups(*kb_);
        EXPECT_EQ(delinker.collect_train_pairs(delinker.trains_), c.pairs);
        EXPECT_EQ(delinker.member_ids_, c.members);
        TearDown();
    }
}

// --- Regrouping with given links ---

struct StoredLink {
    double value;
    std::int32_t i;
    std::int32_t j;
};

// Chains 1 < 2 < 3 < 4, all long, in one train; the links are stored as
// computed ones would be, then the step's later stages run.
TEST_F(CorrelationDelinkerTest, GreedyMergeOfGivenLinks) {
    struct Case {
        const char* name;
        std::vector<StoredLink> links;
        std::vector<Ids> trains;
    };
    const double tiny = FLT_MIN;
    const std::vector<Case> cases = {
        // 1 and 2 merge; 1 has no link with 3, so 2 inherits that conflict
        // and its link with 3 is forbidden.
        {"0.9, 0.8, no 1-3", {{0.9, 1, 2}, {0.8, 2, 3}}, {{1, 2}, {3}, {4}}},
        {"0.74 is too weak", {{0.74, 1, 2}}, {{1}, {2}, {3}, {4}}},
        {"0.75 is enough", {{0.75, 1, 2}}, {{1, 2}, {3}, {4}}},
        {"FLT_MIN never merges", {{tiny, 1, 2}}, {{1}, {2}, {3}, {4}}},
        // A perfect match is an ordinary link.
        {"exactly 1.0 merges", {{1.0, 2, 1}}, {{1, 2}, {3}, {4}}},
        {"1.0 beside 0.9", {{0.9, 3, 4}, {1.0, 1, 2}}, {{1, 2}, {3, 4}}},
        {"all linked", {{0.8, 1, 2}, {0.9, 2, 3}, {0.85, 1, 3}}, {{1, 2, 3}, {4}}},
        {"0.9 first, then forbidden", {{0.9, 1, 2}, {0.8, 1, 3}}, {{1, 2}, {3}, {4}}},
        // Equal links: the first in (lo, hi) order is taken.
        {"tie", {{0.8, 2, 3}, {0.8, 1, 2}}, {{1, 2}, {3}, {4}}},
        {"a chain between two groups", {{0.9, 1, 2}, {0.85, 2, 3}, {0.8, 3, 4}}, {{1, 2}, {3, 4}}},
        // The larger of two values of one pair stands.
        {"the larger value stands", {{0.7, 1, 2}, {0.8, 2, 1}, {0.6, 1, 2}}, {{1, 2}, {3}, {4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        for (std::int32_t id : {1, 2, 3, 4}) file_chain(id, true);
        file_train({4, 3, 2, 1});
        CorrelationDelinker delinker(&*kb_);
        delinker.select_groups(*kb_);
        delinker.chain_ids_ = {1, 2, 3, 4};
        for (const StoredLink& l : c.links) delinker.store_link(l.value, l.i, l.j);
        delinker.regroup(*kb_);
        EXPECT_EQ(train_ids(), c.trains);
        // Marking links never touches their values.
        for (const StoredLink& l : c.links) {
            double largest = 0.0;
            for (const StoredLink& o : c.links)
                if (std::min(o.i, o.j) == std::min(l.i, l.j) && std::max(o.i, o.j) == std::max(l.i, l.j))
                    largest = std::max(largest, o.value);
            EXPECT_EQ(delinker.links_.at(std::min(l.i, l.j)).at(std::max(l.i, l.j)).value, largest);
        }
        TearDown();
    }
}

TEST_F(CorrelationDelinkerTest, StoreLinkKeepsTheLargerValueAndLinksBothEnds) {
    CorrelationDelinker d(&*kb_);
    d.store_link(0.5, 7, 3);
    d.store_link(0.4, 3, 7);
    d.store_link(0.0, 3, 9);  // no value above nothing, but linked all the same
    d.store_link(0.6, 3, 7);
    ASSERT_EQ(d.links_.size(), 1u);
    EXPECT_EQ(d.links_.at(3).size(), 1u);
    EXPECT_EQ(d.links_.at(3).at(7).value, 0.6);
    EXPECT_EQ(d.links_.at(3).at(7).state, CorrelationDelinker::LinkState::Open);
    EXPECT_EQ(d.link_refs_, (std::map<std::int32_t, std::set<std::int32_t>>{{7, {3}}}));
    EXPECT_EQ(d.linked_, (std::map<std::int32_t, std::set<std::int32_t>>{{3, {7, 9}}, {7, {3}}, {9, {3}}}));
}

// A group that names a chain no train holds cannot become a train; the run
// context's list is then left as it was.
TEST_F(CorrelationDelinkerTest, AGroupWithoutItsChainIsAnError) {
    file_chain(1, true);
    file_train({1});
    const std::list<CandidateTrain*> before = kb_->candidate_trains_;
    CorrelationDelinker d(&*kb_);
    d.select_groups(*kb_);
    d.chain_ids_ = {1, 8};
    EXPECT_THROW(d.regroup(*kb_), NotFoundEx);
    EXPECT_EQ(kb_->candidate_trains_, before);
}

// The merge as first written, where a link's value doubles as its state:
// 1.0 marks a consumed link and 0.0 a forbidden one. Without values of
// exactly 1.0 it must group exactly as the delinker does.
Groups value_marked_groups(const std::vector<StoredLink>& stored, const std::set<std::int32_t>& ids,
                           double threshold) {
    std::map<std::int32_t, std::map<std::int32_t, double>> links;
    std::map<std::int32_t, std::map<std::int32_t, double*>> refs;
    std::map<std::int32_t, std::set<std::int32_t>> linked, groups, conflicts;
    for (const StoredLink& l : stored) {
        const std::int32_t lo = std::min(l.i, l.j), hi = std::max(l.i, l.j);
        const double current = links.count(lo) && links[lo].count(hi) ? links[lo][hi] : 0.0;
        if (l.value > current) {
            links[lo][hi] = l.value;
            refs[hi][lo] = &links[lo][hi];
        }
        linked[lo].insert(hi);
        linked[hi].insert(lo);
    }
    for (std::int32_t id : ids) groups[id] = {id};
    for (std::int32_t id : ids)
        if (!links.count(id) && !refs.count(id))
            for (std::int32_t o : ids)
                if (o != id) conflicts[id].insert(o);
    for (const auto& [id, l] : linked)
        for (std::int32_t o : ids)
            if (o != id && !l.count(o)) conflicts[id].insert(o);
    for (;;) {
        double best = 0.0;
        std::int32_t lo = 0, hi = 0;
        for (const auto& [l, row] : links)
            for (const auto& [h, v] : row)
                if (v > best && v != 1.0) best = v, lo = l, hi = h;
        if (best < threshold || best <= 0.0) break;
        std::set<std::int32_t> g = groups[lo];
        g.insert(groups[hi].begin(), groups[hi].end());
        g.insert(lo);
        g.insert(hi);
        for (std::int32_t m : g) groups[m] = g;
        std::set<std::int32_t> c = conflicts[lo];
        c.insert(conflicts[hi].begin(), conflicts[hi].end());
        for (std::int32_t m : g) conflicts[m] = c;
        for (std::int32_t x : c) conflicts[x].insert(g.begin(), g.end());
        for (std::int32_t id : ids) {
            if (links.count(id))
                for (auto& [h, v] : links[id])
                    if (groups[id].count(h)) v = 1.0;
            if (refs.count(id))
                for (auto& [l, p] : refs[id]) {
                    if (conflicts[id].count(l)) *p = 0.0;
                    if (groups[id].count(l)) *p = 1.0;
                }
        }
    }
    Groups out;
    for (const auto& [id, g] : groups)
        if (!g.empty()) out.insert(g);
    return out;
}

// Random link sets: the merge ends, the groups are disjoint and cover every
// chain, no group holds two chains without a link between them, and every
// group is held together by links that reach the threshold. Without values
// of exactly 1.0 the groups are those of the value-marked merge.
TEST(CorrelationDelinkerProperty, RandomLinkSets) {
    std::mt19937 rng(20261216);
    const std::vector<double> values = {FLT_MIN, 0.0, 0.3, 0.74, 0.75, 0.8, 0.8, 0.85, 0.9, 0.95, 1.0, 1.0000001, 1.1};
    for (int trial = 0; trial < 3000; ++trial) {
        const bool with_one = trial % 2 == 1;
        std::set<std::int32_t> ids;
        const int n = 1 + static_cast<int>(rng() % 8);
        while (static_cast<int>(ids.size()) < n) ids.insert(static_cast<std::int32_t>(rng() % 12));
        const std::vector<std::int32_t> list(ids.begin(), ids.end());
        std::vector<StoredLink> stored;
        const int count = static_cast<int>(rng() % 14);
        for (int k = 0; k < count && list.size() > 1; ++k) {
            const std::int32_t i = list[rng() % list.size()];
            const std::int32_t j = list[rng() % list.size()];
            double v = values[rng() % values.size()];
            if (i == j) continue;
            if (!with_one && v == 1.0) v = 0.9;
            stored.push_back({v, i, j});
        }
        const double threshold = trial % 3 == 0 ? 0.85 : 0.75;

        CorrelationDelinker d(nullptr);
        d.merge_threshold_ = threshold;
        d.chain_ids_ = ids;
        for (const StoredLink& l : stored) d.store_link(l.value, l.i, l.j);
        d.set_up_groups();
        d.merge_groups();
        d.collect_final_groups();

        SCOPED_TRACE(trial);
        std::set<std::int32_t> seen;
        for (const std::set<std::int32_t>& g : d.final_groups_) {
            for (std::int32_t m : g) EXPECT_TRUE(seen.insert(m).second) << "chain " << m << " in two groups";
            for (std::int32_t a : g)
                for (std::int32_t b : g)
                    if (a != b) {
                        EXPECT_TRUE(d.linked_.count(a) && d.linked_.at(a).count(b)) << a << "-" << b;
                    }
            // Connected through links at the threshold: a walk from the
            // first member reaches them all.
            std::set<std::int32_t> reached = {*g.begin()};
            for (bool grew = true; grew;) {
                grew = false;
                for (const auto& [lo, row] : d.links_)
                    for (const auto& [hi, link] : row) {
                        if (!g.count(lo) || !g.count(hi) || link.value < threshold) continue;
                        if (reached.count(lo) != reached.count(hi)) {
                            reached.insert(lo);
                            reached.insert(hi);
                            grew = true;
                        }
                    }
            }
            EXPECT_EQ(reached, g);
        }
        EXPECT_EQ(seen, ids);
        if (!with_one) {
            EXPECT_EQ(d.final_groups_, value_marked_groups(stored, ids, threshold));
        }
    }
}

// --- Segment tables and the overlap centre ---

TEST_F(CorrelationDelinkerTest, SegmentTablesFromTheMainPassRecordsAndFirings) {
    struct Rec {
        std::int32_t template_id, segment, class_code;
        double acceptance;
        bool uncertain;
        std::int32_t first, last;
    };
    const std::vector<Rec> recs = {
        {1, 3, 3, 0.5, false, 100, 201},    // centre 150 (150.5 truncated), in unit 1's span
        {1, 5, 0, 0.5, true, 300, 401},     // the rival-template flag plays no part
        {1, 9, 3, 1.0, false, 900, 1000},   // outside the certainty ellipse: no span
        {1, 1, 7, 0.2, false, 50, 60},      // resolved superposition: no span
        {2, 4, 2, 5.0, false, 400, 500},    // a new template counts whatever its fit
        {2, 8, 8, 0.2, false, 800, 810},    // second template of a double strike: no span
        {2, 6, 6, 0.2, false, 600, 700},    // not a firing, but its segment has a centre
        {1, 3, 5, 0.2, false, 1000, 1003},  // a later record of segment 3 wins
        {2, 10, 6, 0.2, false, -3, 0},      // truncation toward zero: -1
    };
    std::vector<DetectionRecord> records;
    for (const Rec& r : recs) {
        DetectionRecord d;
        d.template_id = r.template_id;
        d.time = 100 * r.segment;
        d.segment = r.segment;
        d.class_code = r.class_code;
        d.acceptance = r.acceptance;
        d.uncertain = r.uncertain;
        d.interval_first = r.first;
        d.interval_last = r.last;
        records.push_back(d);
    }
    results_->store(records);

    CorrelationDelinker::SegmentTables t = CorrelationDelinker::build_segment_tables(*kb_);
    EXPECT_EQ(t.centres, (CorrelationDelinker::SegmentCentres{
                             {1, 55}, {3, 1001}, {4, 450}, {5, 350}, {6, 650}, {8, 805}, {9, 950}, {10, -1}}));
    EXPECT_EQ(t.spans, (CorrelationDelinker::TemplateSpans{{1, {3, 5}}, {2, {4, 4}}}));

    // Spans are keyed by the firing's own unit, not by the entry it is
    // filed under.
    for (Detection* d : results_->find(2).track_.detections_)
        if (d->segment == 4) d->unit_id = 7;
    t = CorrelationDelinker::build_segment_tables(*kb_);
    EXPECT_EQ(t.spans, (CorrelationDelinker::TemplateSpans{{1, {3, 5}}, {7, {4, 4}}}));
}

TEST(CorrelationDelinkerOverlap, CentreOfTheSharedSegments) {
    const CorrelationDelinker::TemplateSpans spans = {{1, {2, 6}}, {2, {4, 9}}, {3, {8, 12}}, {4, {10, 11}},
                                                      {5, {20, 21}}};
    const CorrelationDelinker::SegmentCentres centres = {{0, 50},   {2, 100},   {4, 1001}, {6, 3000}, {8, 5001},
                                                         {9, 7000}, {12, 9000}, {11, 3},   {20, -3},  {21, 0}};
    struct Case {
        std::int32_t x, y, expected;
    };
    const std::vector<Case> cases = {
        {1, 2, (1001 + 3000) / 2},  // segments 4 .. 6: 2000, the odd sum truncated
        {2, 1, (1001 + 3000) / 2},
        {1, 3, (5001 + 3000) / 2},  // no overlap (8 > 6): the formula all the same
        {1, 7, (100 + 50) / 2},     // no span for 7: (0, 0) gives segments 2 and 0
        {4, 4, (0 + 3) / 2},        // no centre for segment 10
        {5, 5, -1},                 // (-3 + 0) / 2 truncated toward zero
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        EXPECT_EQ(CorrelationDelinker::overlap_centre(spans, centres, c.x, c.y), c.expected);
    }
    EXPECT_EQ(spans.size(), 5u);
    EXPECT_EQ(centres.size(), 10u);
}

// --- Template correlation ---

// X = [0, 1, 0] against Y = [0, a, b] with a > b >= 0: the best shift
// aligns the two, c = a / float(sqrt(a^2 + b^2)) and the amplitude ratio is
// a. Each band of the ratio by hand.
TEST(CorrelationDelinkerTemplates, AmplitudeBands) {
    struct Case {
        double a, b;
        int band;  // 0 below 0.75, 1 within 0.75 .. 1.25, 2 above
    };
    // (0.6, 0.2), (0.3, 0.1), (1.9, 0.3) and (1.4, 0.1) round differently
    // when the products or the quotient are grouped otherwise.
    const std::vector<Case> cases = {{0.5, 0.1, 0},  {0.6, 0.2, 0},  {0.3, 0.1, 0},  {0.75, 0.0, 1},
                                     {1.0, 0.3, 1},  {1.25, 0.2, 1}, {2.0, 0.5, 2},  {1.9, 0.3, 2},
                                     {1.4, 0.1, 2},  {1.3, 0.0, 2}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.a) + "," + std::to_string(k.b));
        TemplateTrailMap trails;
        trails.add(version(1, 1, 1000, {{0.0, 1.0, 0.0}}));
        trails.add(version(2, 1, 1000, {{0.0, k.a, k.b}}));
        const float d = static_cast<float>(std::sqrt(1.0 * (k.a * k.a + k.b * k.b)));
        const double c = k.a / static_cast<double>(d);
        const double r = (1.0 * k.a) / 1.0;
        const double expected = k.band == 0 ? (c * r) * 1.3333333333333333 : k.band == 1 ? c : (c * 1.25) / r;
        EXPECT_EQ(CorrelationDelinker::template_correlation(trails, {}, {}, 1, 2), expected);
    }
}

TEST(CorrelationDelinkerTemplates, ShiftLengthAndSignCases) {
    struct Case {
        const char* name;
        MultiChannelSignal x, y;
        double expected;
    };
    const std::vector<Case> cases = {
        // y's peak lies one sample later: y is shifted back onto x before
        // the amplitude ratio (0.5) is taken; c is 1.
        {"shifted", {{0.0, 1.0, 0.0, 0.0}}, {{0.0, 0.0, 0.5, 0.0, 0.0}}, (1.0 * 0.5) * 1.3333333333333333},
        {"two channels", {{0.0, 1.0, 0.0}, {0.0, 2.0, 0.0}}, {{0.0, 1.0, 0.0}, {0.0, 2.0, 0.0}}, 1.0},
        {"x longer", {{0.0, 1.0, 0.0, 0.0}}, {{0.0, 1.0, 0.0}}, -1.0},
        // c = -1 and a negative ratio: the smallest computed link.
        {"opposite signs", {{1.0}}, {{-1.0}}, FLT_MIN},
        {"nothing to correlate", MultiChannelSignal(1), MultiChannelSignal(1), -1.0},
        {"no channels", MultiChannelSignal(), MultiChannelSignal(), -1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemplateTrailMap trails;
        trails.add(version(1, 1, 1000, c.x));
        trails.add(version(2, 1, 1000, c.y));
        EXPECT_EQ(CorrelationDelinker::template_correlation(trails, {}, {}, 1, 2), c.expected);
    }
}

// Each template is taken at its version nearest to the overlap centre of
// the two spans.
TEST(CorrelationDelinkerTemplates, VersionsNearestTheOverlapCentre) {
    TemplateTrailMap trails;
    trails.add(version(1, 5, 9000, {{0.0, 1.0, 0.0}}));
    trails.add(version(2, 1, 1000, {{0.0, 0.5, 0.0}}));
    trails.add(version(2, 8, 9000, {{0.0, 1.0, 0.0}}));
    const CorrelationDelinker::SegmentCentres centres = {{1, 900}, {2, 1100}, {5, 8000}, {9, 10000}};
    struct Case {
        CorrelationDelinker::TemplateSpans spans;
        double expected;
    };
    const std::vector<Case> cases = {
        {{{1, {5, 9}}, {2, {1, 9}}}, 1.0},                                  // centre 9000
        {{{1, {1, 2}}, {2, {1, 2}}}, (1.0 * 0.5) * 1.3333333333333333},  // centre 1000
    };
    for (const Case& c : cases) EXPECT_EQ(CorrelationDelinker::template_correlation(trails, c.spans, centres, 1, 2),
                                          c.expected);
}

// --- Links from real templates, through the whole step ---

// Chain 1's template is longer than chain 2's: correlated from chain 1's
// end the pair gives -1.0, from chain 2's end a value; the link takes the
// best over every member template pair from both ends.
TEST_F(CorrelationDelinkerTest, LinksTakeTheBestOfBothEnds) {
    struct Case {
        const char* name;
        std::set<std::int32_t> templates_of_1;
        double link;
        std::vector<Ids> trains;
    };
    const std::vector<Case> cases = {
        // x = [0, 0.5, 0], y = [0, 1, 0, 0]: c = 1, ratio 2.
        {"only from chain 2", {}, (1.0 * 1.25) / 2.0, {{1}, {2}}},
        // Chain 1's merged template 11 matches chain 2's exactly.
        {"a merged template", {11}, 1.0, {{1, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        file_chain(1, true, 0, c.templates_of_1);
        file_chain(2, true);
        add_version(1, {{0.0, 1.0, 0.0, 0.0}});
        add_version(2, {{0.0, 0.5, 0.0}});
        add_version(11, {{0.0, 0.5, 0.0}});
        EXPECT_EQ(CorrelationDelinker::template_correlation(*trails_, {}, {}, 1, 2), -1.0);
        file_train({2, 1});
        CorrelationDelinker d(&*kb_);
        d.process();
        ASSERT_EQ(d.links_.size(), 1u);
        EXPECT_EQ(d.links_.at(1).at(2).value, c.link);
        EXPECT_EQ(d.linked_, (std::map<std::int32_t, std::set<std::int32_t>>{{1, {2}}, {2, {1}}}));
        EXPECT_EQ(train_ids(), c.trains);
        TearDown();
    }
}

// Chains 1 and 2 (long) have identical templates; 3 is short and has none.
TEST_F(CorrelationDelinkerTest, ShortMembersAndTheParameterThreshold) {
    struct Case {
        const char* name;
        std::vector<Ids> trains;
        double merge_threshold;
        std::vector<Ids> expected;
    };
    const std::vector<Case> cases = {
        {"short last member dropped", {{1, 2, 3}}, 0.75, {{1, 2}}},
        {"short first member alone", {{3, 1, 2}}, 0.75, {{1, 2}, {3}}},
        {"long member without a long partner", {{3, 1}}, 0.75, {{1}, {3}}},
        {"threshold from the parameters", {{2, 1}}, 1.5, {{1}, {2}}},
        {"other trains kept", {{2, 1}, {4}}, 0.75, {{1, 2}, {4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        file_chain(1, true);
        file_chain(2, true);
        file_chain(3, false);
        file_chain(4, true);
        add_version(1, {{0.0, 1.0, 0.0}});
        add_version(2, {{0.0, 1.0, 0.0}});
        parameters_->merge_threshold = c.merge_threshold;
        for (const Ids& t : c.trains) file_train(t);
        CorrelationDelinker(&*kb_).process();
        EXPECT_EQ(train_ids(), c.expected);
        TearDown();
    }
}

// A member template without a trail is an empty trail: the process ends
// with the trails' message and status 1.
using CorrelationDelinkerDeathTest = CorrelationDelinkerTest;

TEST_F(CorrelationDelinkerDeathTest, AMemberTemplateWithoutATrailEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "fast");
    file_chain(1, true);
    file_chain(2, true);
    add_version(1, {{0.0, 1.0, 0.0}});
    file_train({1, 2});
    TempFolder folder;
    const std::string out = folder / "stdout.txt";
    EXPECT_EXIT(
        {
            if (std::freopen(out.c_str(), "w", stdout) == nullptr) std::_Exit(99);
            CorrelationDelinker(&*kb_).process();
        },
        testing::ExitedWithCode(1), "");
    const std::string text = read_file(out);
    const std::string message = "Template not found error\n";
    EXPECT_EQ(text.substr(0, message.size()), message);
    EXPECT_EQ(text.substr(message.size(), 10), "Duration: ") << text;
}

}  // namespace
}  // namespace chain_test
