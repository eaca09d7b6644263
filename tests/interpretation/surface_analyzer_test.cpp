#include "interpretation/surface_analyzer.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/knowledge_base.h"
#include "interpretation/probability_generator.h"
#include "model/exceptions.h"
#include "support/scan_test_support.h"

namespace {

using MCS = MultiChannelSignal;
using Groups = SurfaceAnalyzer::Groups;
using Templates = SurfaceAnalyzer::Templates;

// A recording of noise in which every unit of `peaks` (id -> template peak)
// fires a few times, each with its own waveform of `length` samples (or the
// length given for that id).
struct Scene {
    MCS recording;
    Templates templates;
};

Scene scene(const std::map<int, double>& peaks, int length = 40, const std::map<int, int>& lengths = {}) {
    std::mt19937 gen(99u);
    Scene s;
    s.recording = scan_test::noise(gen, 2, 4000, 0.5);
    int at = 100;
    for (const auto& [id, peak] : peaks) {
        const auto own = lengths.find(id);
        const MCS w = scan_test::waveform(gen, 2, own == lengths.end() ? length : own->second, peak);
        s.templates.emplace(id, scan_test::unit(id, w));
        for (int k = 0; k < 3; ++k) scan_test::lay(s.recording, w, at + 1000 * k, 1.0);
        at += 150;
    }
    return s;
}

// The scored and analyzed group of every record stored for each unit; a
// unit whose records disagree gets {-1, -1}.
std::map<int, std::pair<int, int>> stored_groups(const KnowledgeBase& kb) {
    std::map<int, std::pair<int, int>> out;
    for (const auto& [unit, records] : kb.stored_candidates_) {
        EXPECT_FALSE(records.empty());
        std::pair<int, int> groups{records.begin()->second.scored_group, records.begin()->second.analyzed_group};
        for (const auto& [time, record] : records) {
            EXPECT_EQ(record.unit_id, unit);
            if (record.scored_group != groups.first || record.analyzed_group != groups.second) groups = {-1, -1};
        }
        out[unit] = groups;
    }
    return out;
}

TEST(SurfaceAnalyzer, ScoresTheSmallestIdOfEveryGroupInPeakOrder) {
    const struct {
        const char* name;
        std::map<int, double> peaks;
        Groups groups;
        std::map<int, std::pair<int, int>> stored;  // unit -> scored, analyzed group
    } cases[] = {
        {"equal peaks keep their order", {{7, 40.0}, {3, 90.0}, {5, 90.0}}, {{7}, {3}, {5}},
         {{3, {0, 0}}, {5, {1, 0}}, {7, {2, 0}}}},
        {"only the smallest id of a group", {{4, 30.0}, {9, 80.0}, {2, 50.0}}, {{4, 9}, {2}},
         {{4, {0, 0}}, {2, {1, 0}}}},
        // Both copies of 3 sort before 6: scored as groups 0 and 1, the first
        // store stays.
        {"a duplicate id", {{3, 60.0}, {6, 50.0}}, {{3}, {6}, {3}}, {{3, {0, 0}}, {6, {2, 0}}}},
        {"an empty group sorts last", {{1, 20.0}, {2, 70.0}}, {{}, {1}, {2}}, {{2, {0, 0}}, {1, {1, 0}}}},
        {"only an empty group", {{1, 20.0}}, {{}}, {}},
        {"no group", {{1, 20.0}}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Scene s = scene(c.peaks);
        KnowledgeBase kb;
        SurfaceAnalyzer(&kb, s.recording, s.templates, {}, c.groups);
        EXPECT_EQ(stored_groups(kb), c.stored);
    }
}

TEST(SurfaceAnalyzer, DuplicateIdIsScoredAgainWithItsLaterGroup) {
    // score_group itself hands back the later scoring's records, with the
    // later group numbers, while the stored entry keeps the first.
    const Scene s = scene({{3, 60.0}});
    KnowledgeBase kb;
    SurfaceAnalyzer analyzer(&kb, s.recording, s.templates, {}, {{3}, {3}});
    const auto records = analyzer.score_group(s.recording, s.templates, {3}, 5, 2);
    ASSERT_EQ(records.size(), 1u);
    ASSERT_FALSE(records[0].empty());
    for (const CandidateFiring& f : records[0]) {
        EXPECT_EQ(f.scored_group, 5);
        EXPECT_EQ(f.analyzed_group, 2);
    }
    EXPECT_EQ(stored_groups(kb), (std::map<int, std::pair<int, int>>{{3, {0, 0}}}));
}

TEST(SurfaceAnalyzer, GroupScoreAndOrder) {
    Templates templates;
    templates.emplace(1, scan_test::unit(1, MCS{{1.0, -7.0}, {2.0, 3.0}}));
    templates.emplace(2, scan_test::unit(2, MCS{{5.0}, {-5.0}}));
    templates.emplace(3, scan_test::unit(3, MCS{}));
    templates.emplace(4, scan_test::unit(4, MCS{{0.0, -0.0}}));
    EXPECT_EQ(SurfaceAnalyzer::group_score({1}, templates), 7.0);
    EXPECT_EQ(SurfaceAnalyzer::group_score({1, 2}, templates), 7.0);
    EXPECT_EQ(SurfaceAnalyzer::group_score({2, 3}, templates), 5.0);
    EXPECT_EQ(SurfaceAnalyzer::group_score({3}, templates), 0.0);
    EXPECT_EQ(SurfaceAnalyzer::group_score({}, templates), 0.0);
    Groups groups{{3}, {2}, {}, {4}, {1, 3}, {2, 4}};
    SurfaceAnalyzer::order_groups(groups, templates);
    EXPECT_EQ(groups, (Groups{{1, 3}, {2}, {2, 4}, {3}, {}, {4}}));
}

TEST(SurfaceAnalyzer, MissingTemplateThrowsBeforeAnythingIsScored) {
    // The missing id sits in the last group; the order is settled first.
    const Scene s = scene({{3, 60.0}, {5, 40.0}});
    KnowledgeBase kb;
    EXPECT_THROW(SurfaceAnalyzer(&kb, s.recording, s.templates, {}, {{3}, {5}, {8}}), NotFoundEx);
    EXPECT_THROW(SurfaceAnalyzer(&kb, s.recording, s.templates, {}, {{3}, {5, 8}}), NotFoundEx);
    EXPECT_TRUE(kb.stored_candidates_.empty());
    EXPECT_EQ(s.templates.size(), 2u);
}

TEST(SurfaceAnalyzer, ScanErrorKeepsWhatWasStoredBefore) {
    // Unit 5's shape is ragged: the units scored before it keep their
    // records and the error goes on.
    Scene s = scene({{3, 60.0}, {5, 40.0}, {6, 20.0}});
    s.templates.at(5).shape_[1].pop_back();
    KnowledgeBase kb;
    EXPECT_THROW(SurfaceAnalyzer(&kb, s.recording, s.templates, {}, {{3}, {5}, {6}}), LengthMismatchEx);
    EXPECT_EQ(stored_groups(kb), (std::map<int, std::pair<int, int>>{{3, {0, 0}}}));
}

TEST(SurfaceAnalyzer, SharedOverlapEnergyStoresTheSameBits) {
    // Units of one template length share the recording's overlap energy;
    // more lengths than the cache keeps at once, interleaved. What is stored
    // must be what separate scans without sharing store.
    std::map<int, double> peaks;
    std::map<int, int> lengths;
    Groups groups;
    for (int id = 1; id <= 14; ++id) {
        peaks[id] = 100.0 - id;
        lengths[id] = 30 + 3 * (id % 6);
        groups.push_back({id});
    }
    const Scene s = scene(peaks, 40, lengths);
    KnowledgeBase shared;
    SurfaceAnalyzer(&shared, s.recording, s.templates, {}, groups);
    KnowledgeBase separate;
    for (int id = 1; id <= 14; ++id)
        ProbabilityGenerator(&separate).generate_nonsegmental(s.recording, s.templates.at(id), id - 1, 0);
    ASSERT_EQ(shared.stored_candidates_.size(), separate.stored_candidates_.size());
    for (const auto& [unit, records] : separate.stored_candidates_) {
        SCOPED_TRACE(unit);
        const auto& other = shared.stored_candidates_.at(unit);
        ASSERT_EQ(other.size(), records.size());
        for (auto a = records.begin(), b = other.begin(); a != records.end(); ++a, ++b)
            EXPECT_TRUE(scan_test::same_record(a->second, b->second));
    }
}

TEST(SurfaceAnalyzer, UnitWithoutCorrelationStoresNothing) {
    Scene s = scene({{3, 60.0}, {4, 50.0}});
    // A unit whose shape is all zeros correlates 0.0 everywhere.
    for (auto& channel : s.templates.at(4).shape_)
        for (double& v : channel) v = 0.0;
    KnowledgeBase kb;
    SurfaceAnalyzer(&kb, s.recording, s.templates, {}, {{4}, {3}});
    EXPECT_EQ(stored_groups(kb), (std::map<int, std::pair<int, int>>{{3, {0, 0}}}));
}

}  // namespace
