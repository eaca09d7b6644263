#include "interpretation/probability_generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "app/knowledge_base.h"
#include "interpretation/correlator.h"
#include "model/exceptions.h"
#include "signal/multichannel_routines.h"
#include "signal/vector_routines.h"
#include "support/kernel_choice.h"
#include "support/scan_test_support.h"

namespace {

using MCS = MultiChannelSignal;
using Records = std::vector<CandidateFiring>;
using scan_test::same_record;
using scan_test::same_records;

// ---------------------------------------------------------------------------
// The literal form of a scan: a map of records by time, the projection
// walked index by index for every position, the peak filter testing every
// record against every other of the unfiltered map. The generator's vector,
// batched projections and sliding maximum must give its bits.

double literal_band(double r, double c) {
    const double lo = 1.0 - static_cast<double>(0.05f);
    const double hi = 1.0 + static_cast<double>(0.05f);
    if (r <= 0.0 || std::isnan(r)) return 0.0;
    if (r < lo) return (r * c) * (1.0 / lo);
    if (r <= hi) return c;
    return (c * hi) / r;
}

double literal_projection(const MCS& x, const MCS& t, long long first, long long last) {
    double num = 0.0;
    for (std::size_t ch = 0; ch < x.size(); ++ch) {
        const long long hi = std::min<long long>(last, static_cast<long long>(x[ch].size()));
        for (long long m = 0; first + m < hi && m < static_cast<long long>(t[ch].size()); m += 4)
            num += t[ch][static_cast<std::size_t>(m)] * x[ch][static_cast<std::size_t>(first + m)];
    }
    return num;
}

std::map<int, CandidateFiring> literal_filter(const std::map<int, CandidateFiring>& all, int window) {
    std::map<int, CandidateFiring> kept;
    for (const auto& [time, record] : all) {
        bool peak = true;
        for (const auto& [other_time, other] : all)
            if (other_time >= time - window && other_time <= time + window && other.probability > record.probability)
                peak = false;
        if (peak) kept.emplace(time, record);
    }
    return kept;
}

// Records of a scan before the filter; `by_index` keys them by the
// correlation index (the segment scan), otherwise by the peak's sample.
std::map<int, CandidateFiring> literal_records(const MCS& x, const MCS& t, const std::vector<double>& c,
                                               double min_correlation, bool by_index, int id, int scored,
                                               int analyzed) {
    const long long n_t = static_cast<long long>(t[0].size());
    double e_t = 0.0;
    for (const auto& channel : t)
        for (std::size_t i = 0; i < channel.size(); i += 4) e_t += channel[i] * channel[i];
    const int p_t = argmax_sample(t);
    std::map<int, CandidateFiring> records;
    int n = 0;
    for (std::size_t k = 0; k < c.size(); ++k) {
        if (!(c[k] > min_correlation)) continue;
        const long long start = static_cast<long long>(k) - n_t + 1;
        const double r = literal_projection(x, t, std::max(0LL, start), static_cast<long long>(k)) / e_t;
        CandidateFiring f;
        f.unit_id = by_index ? 0 : id;
        f.position_index = n++;
        f.time = by_index ? static_cast<int>(k) : static_cast<int>(start + p_t);
        f.correlation = c[k];
        f.amplitude_ratio = r;
        f.probability = literal_band(r, c[k]);
        f.scored_group = by_index ? 0 : scored;
        f.analyzed_group = by_index ? 0 : analyzed;
        records.emplace(f.time, f);
    }
    return records;
}

// What a whole-recording scan keeps (all of it is stored) and returns.
struct LiteralScan {
    Records kept;
    Records returned;
};

LiteralScan literal_nonsegmental(const MCS& x, const MotorUnitTemplate& u, int scored, int analyzed) {
    const std::vector<double> c = CorrelatorNonsegmental().correlate(x, u.shape_, 3);
    LiteralScan scan;
    const auto all = literal_records(x, u.shape_, c, 0.2, false, u.id_, scored, analyzed);
    for (const auto& [time, record] : literal_filter(all, 100)) {
        scan.kept.push_back(record);
        if (record.probability > 0.65) scan.returned.push_back(record);
    }
    return scan;
}

std::vector<double> literal_generate(const MCS& segment, const MCS& w, double& best_ratio) {
    const std::vector<double> c = Correlator().correlate(segment, w, 3);
    std::vector<double> r(c.size(), 0.0);
    std::vector<double> q(c.size(), 0.0);
    for (const auto& [k, record] : literal_filter(literal_records(segment, w, c, -1.0, true, 0, 0, 0), 100)) {
        r[static_cast<std::size_t>(k)] = record.probability;
        q[static_cast<std::size_t>(k)] = record.amplitude_ratio;
    }
    best_ratio = q[static_cast<std::size_t>(first_max_index(r))];
    return r;
}

Records stored_records(const KnowledgeBase& kb, int unit) {
    Records out;
    auto it = kb.stored_candidates_.find(unit);
    if (it == kb.stored_candidates_.end()) return out;
    for (const auto& [time, record] : it->second) {
        EXPECT_EQ(time, record.time);
        out.push_back(record);
    }
    return out;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// A record for the filter and store tests.
CandidateFiring record_at(int time, double probability, int unit = 5) {
    CandidateFiring f;
    f.unit_id = unit;
    f.position_index = time;
    f.time = time;
    f.correlation = probability;
    f.amplitude_ratio = 1.0;
    f.probability = probability;
    f.scored_group = 0;
    f.analyzed_group = 0;
    return f;
}

// ---------------------------------------------------------------------------

TEST(ProbabilityGenerator, WholeRecordingScanMatchesLiteralForm) {
    // Noise with the unit laid in at several scales, near both ends too
    // (the template hanging over the start and the end), for template
    // lengths on and off the grid step; every kernel, with and without the
    // shared overlap energy.
    struct Case {
        int channels, samples, length;
    };
    const Case cases[] = {{3, 2500, 41}, {2, 1800, 64}, {4, 700, 23}, {1, 300, 2}, {2, 90, 120}, {3, 1200, 1}};
    std::mt19937 gen(2024u);
    for (const Case& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length) + ", samples " + std::to_string(c.samples));
        MCS x = scan_test::noise(gen, c.channels, c.samples, 3.0);
        const MCS w = scan_test::waveform(gen, c.channels, c.length, 40.0);
        const double scales[] = {1.0, 0.97, 1.3, 0.5, -0.8, 1.02};
        int at = -c.length / 2;
        for (double scale : scales) {
            scan_test::lay(x, w, at, scale);
            at += c.samples / 5;
        }
        scan_test::lay(x, w, c.samples - c.length / 3, 1.0);
        const MotorUnitTemplate u = scan_test::unit(17, w);
        const LiteralScan expected = literal_nonsegmental(x, u, 2, 1);
        // Every position's record before the filter, too.
        const std::vector<double> corr = CorrelatorNonsegmental().correlate(x, w, 3);
        Records all;
        for (const auto& [time, record] : literal_records(x, w, corr, 0.2, false, 17, 2, 1)) all.push_back(record);
        EXPECT_FALSE(all.empty());
        for_each_kernel(select_projection_kernel, [&] {
            for (bool shared : {false, true}) {
                KnowledgeBase kb;
                OverlapEnergyCache cache(x, {c.length, c.length});
                ProbabilityGenerator g(&kb, shared ? &cache : nullptr);
                const Records returned = g.generate_nonsegmental(x, u, 2, 1);
                EXPECT_TRUE(same_records(returned, expected.returned)) << "shared " << shared;
                EXPECT_TRUE(same_records(stored_records(kb, 17), expected.kept)) << "shared " << shared;
                EXPECT_TRUE(same_records(g.candidates_, expected.kept));
            }
            KnowledgeBase kb;
            ProbabilityGenerator raw(&kb);
            raw.make_records_nonsegmental(x, w, 17, corr, raw.candidate_positions(corr), raw.grid_energy(w), 2, 1);
            EXPECT_TRUE(same_records(raw.candidates_, all));
        });
    }
}

TEST(ProbabilityGenerator, StreamedScanMatchesRecordsThenFilterOverManyStretches) {
    // A recording several of the scan's stretches long, with the unit laid
    // in across stretch borders and a dense run of positions above the
    // minimum: every record made at once and filtered afterwards must be
    // what the streamed scan keeps, bit for bit.
    std::mt19937 gen(77u);
    for (const int length : {41, 3}) {
        SCOPED_TRACE("length " + std::to_string(length));
        MCS x = scan_test::noise(gen, 3, 30000, 3.0);
        const MCS w = scan_test::waveform(gen, 3, length, 40.0);
        for (int at = -length / 2; at < 30000; at += 1531) scan_test::lay(x, w, at, at % 3 == 0 ? 1.0 : 0.9);
        for (int at : {8192 - 20, 16384 - 1, 16384, 24576 + 7}) scan_test::lay(x, w, at, 1.1);
        const std::vector<double> corr = CorrelatorNonsegmental().correlate(x, w, 3);
        KnowledgeBase kb;
        ProbabilityGenerator whole(&kb);
        const double e_t = whole.grid_energy(w);
        whole.make_records_nonsegmental(x, w, 9, corr, whole.candidate_positions(corr), e_t, 1, 0);
        ASSERT_GT(whole.candidates_.size(), 3000u);
        whole.filter();
        ProbabilityGenerator streamed(&kb);
        streamed.make_filtered_records_nonsegmental(x, w, 9, corr, e_t, 1, 0);
        EXPECT_TRUE(same_records(streamed.candidates_, whole.candidates_));
    }
}

TEST(ProbabilityGenerator, SegmentScanMatchesLiteralForm) {
    struct Case {
        int channels, samples, length;
    };
    const Case cases[] = {{3, 900, 41}, {2, 400, 64}, {1, 30, 50}, {2, 257, 1}};
    std::mt19937 gen(77u);
    for (const Case& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        MCS segment = scan_test::noise(gen, c.channels, c.samples, 3.0);
        const MCS w = scan_test::waveform(gen, c.channels, c.length, 40.0);
        scan_test::lay(segment, w, c.samples / 3, 1.1);
        double expected_ratio = 0.0;
        const std::vector<double> expected = literal_generate(segment, w, expected_ratio);
        const std::vector<double> corr = Correlator().correlate(segment, w, 3);
        Records all;
        for (const auto& [time, record] : literal_records(segment, w, corr, -1.0, true, 0, 0, 0)) all.push_back(record);
        for_each_kernel(select_projection_kernel, [&] {
            KnowledgeBase kb;
            ProbabilityGenerator g(&kb);
            double ratio = -1.0;
            EXPECT_TRUE(same_bits(g.generate(segment, w, &ratio), expected));
            EXPECT_EQ(std::memcmp(&ratio, &expected_ratio, sizeof ratio), 0);
            EXPECT_TRUE(kb.stored_candidates_.empty());
            ProbabilityGenerator raw(&kb);
            raw.min_correlation_ = -1.0;
            raw.make_records(segment, w, corr, raw.candidate_positions(corr), raw.grid_energy(w));
            EXPECT_TRUE(same_records(raw.candidates_, all));
        });
    }
}

TEST(ProbabilityGenerator, PlantedUnitIsFoundAtItsPeak) {
    // One clean copy of the unit at sample 300 in low noise: the record kept
    // there carries the template's peak sample, a correlation near 1 and a
    // ratio within the band, so its probability is its correlation.
    std::mt19937 gen(5u);
    MCS x = scan_test::noise(gen, 2, 1000, 0.01);
    const MCS w = scan_test::waveform(gen, 2, 37, 50.0);
    scan_test::lay(x, w, 300, 1.0);
    KnowledgeBase kb;
    ProbabilityGenerator g(&kb);
    const Records returned = g.generate_nonsegmental(x, scan_test::unit(4, w), 3, 0);
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_EQ(returned[0].time, 300 + argmax_sample(w));
    EXPECT_EQ(returned[0].unit_id, 4);
    EXPECT_EQ(returned[0].scored_group, 3);
    EXPECT_EQ(returned[0].analyzed_group, 0);
    EXPECT_GT(returned[0].correlation, 0.999);
    EXPECT_NEAR(returned[0].amplitude_ratio, 1.0, 1e-3);
    EXPECT_EQ(returned[0].probability, returned[0].correlation);
    EXPECT_EQ(g.min_correlation_, 0.2);
    EXPECT_EQ(g.min_probability_, 0.65);
    EXPECT_EQ(g.peak_window_, 100);
    EXPECT_EQ(g.step_, 3);
}

TEST(ProbabilityGenerator, SegmentScanOfPlantedUnit) {
    // R has one value per correlation index, its first maximum lies where
    // the planted copy aligns, and the best ratio is the ratio there.
    std::mt19937 gen(9u);
    MCS segment = scan_test::noise(gen, 2, 500, 0.01);
    const MCS w = scan_test::waveform(gen, 2, 33, 50.0);
    scan_test::lay(segment, w, 200, 1.0);
    KnowledgeBase kb;
    ProbabilityGenerator g(&kb);
    double ratio = 0.0;
    const std::vector<double> r = g.generate(segment, w, &ratio);
    ASSERT_EQ(r.size(), 500u + 33u - 1u);
    EXPECT_EQ(first_max_index(r), 200 + 33 - 1);
    EXPECT_NEAR(ratio, 1.0, 1e-3);
    EXPECT_EQ(g.min_correlation_, -1.0);
    // The kept record at the best index carries that ratio exactly.
    bool found = false;
    for (const CandidateFiring& f : g.candidates_)
        if (f.time == 200 + 33 - 1) {
            found = true;
            EXPECT_EQ(f.amplitude_ratio, ratio);
            EXPECT_EQ(f.unit_id, 0);
        }
    EXPECT_TRUE(found);
    EXPECT_TRUE(kb.stored_candidates_.empty());
}

TEST(ProbabilityGenerator, Band) {
    const double lo = 1.0 - static_cast<double>(0.05f);
    const double hi = 1.0 + static_cast<double>(0.05f);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double r, c, expected;
    } cases[] = {
        {0.5, 0.9, 0.47368421089781293},  // (0.5 * 0.9) * (1 / lo)
        {2.0, 0.9, 0.4725000003352761},   // (0.9 * hi) / 2.0
        {lo, 0.8, 0.8},
        {hi, 0.8, 0.8},
        {1.0, 0.3, 0.3},
        {std::nextafter(lo, 0.0), 0.8, (std::nextafter(lo, 0.0) * 0.8) * 1.0526315797729175},
        {std::nextafter(hi, 2.0), 0.8, (0.8 * hi) / std::nextafter(hi, 2.0)},
        {0.0, 0.9, 0.0},
        {-0.0, 0.9, 0.0},
        {-1.0, 0.9, 0.0},
        {nan, 0.9, 0.0},
        {inf, 0.9, 0.0},
        {-inf, 0.9, 0.0},
    };
    EXPECT_EQ(1.0 / lo, 1.0526315797729175);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.r);
        const double p = ProbabilityGenerator::banded_probability(c.r, c.c);
        EXPECT_EQ(std::memcmp(&p, &c.expected, sizeof p), 0) << p;
    }
}

TEST(ProbabilityGenerator, Projection) {
    // Two channels; x = 1, 2, 3, ... on channel 0 and 10, 20, ... on
    // channel 1; T = 1, 2, 3, ... (12 samples) on both.
    MCS x(2, std::vector<double>(30));
    MCS t(2, std::vector<double>(12));
    for (int i = 0; i < 30; ++i) {
        x[0][i] = i + 1;
        x[1][i] = 10.0 * (i + 1);
    }
    for (int i = 0; i < 12; ++i) t[0][i] = t[1][i] = i + 1;
    KnowledgeBase kb;
    ProbabilityGenerator g(&kb);
    const struct {
        int first, last;
        double num;
    } cases[] = {
        // Window 5 .. 16 (k = 16): m = 0, 4, 8 pair T[m] with x[5 + m].
        {5, 16, 11 * (1 * 6 + 5 * 10 + 9 * 14)},
        // The template starts before the signal (k = 6): T's first samples
        // meet the signal's first samples, m < 6.
        {0, 6, 11 * (1 * 1 + 5 * 5)},
        // The index last is not part of the window: m = 0 only.
        {3, 7, 11 * (1 * 4)},
        // Near the end (k = 35): the signal ends first, m = 0, 4 (x[24], x[28]).
        {24, 35, 11 * (1 * 25 + 5 * 29)},
    };
    for (const auto& c : cases) {
        double ratio = 0.0;
        g.candidate_probability(x, t, Interval{c.first, c.last, false}, 0.9, 2.0, ratio);
        EXPECT_EQ(ratio, c.num / 2.0) << c.first << ".." << c.last;
        EXPECT_EQ(literal_projection(x, t, c.first, c.last), c.num);
    }
    double ratio = 0.0;
    EXPECT_THROW(g.candidate_probability(x, t, Interval{0, -1, true}, 0.9, 2.0, ratio), EmptyIntervalEx);
    EXPECT_THROW(g.candidate_probability(x, MCS{t[0]}, Interval{0, 5, false}, 0.9, 2.0, ratio), ChannelMismatchEx);
    // The template energy on the grid: samples 0, 4, 8 of both channels.
    EXPECT_EQ(g.grid_energy(t), 2.0 * (1 + 25 + 81));
}

TEST(ProbabilityGenerator, PeakFilter) {
    const struct {
        const char* name;
        std::vector<std::pair<int, double>> records;
        std::vector<int> kept;
    } cases[] = {
        {"100 apart", {{0, 0.8}, {100, 0.9}}, {100}},
        {"101 apart", {{0, 0.8}, {101, 0.9}}, {0, 101}},
        {"equal within the window", {{0, 0.8}, {50, 0.8}}, {0, 50}},
        {"chain judged against the unfiltered set", {{0, 0.8}, {90, 0.9}, {180, 1.0}}, {180}},
        {"negative times", {{-150, 0.7}, {-60, 0.6}, {40, 0.65}, {141, 0.9}}, {-150, 40, 141}},
        {"plateau", {{0, 0.5}, {30, 0.9}, {60, 0.9}, {250, 0.3}, {320, 0.2}}, {30, 60, 250}},
        {"single", {{7, 0.1}}, {7}},
        {"none", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KnowledgeBase kb;
        ProbabilityGenerator g(&kb);
        for (const auto& [time, p] : c.records) g.candidates_.push_back(record_at(time, p));
        Records streamed;
        PeakWindowFilter peaks(100, streamed);
        for (const CandidateFiring& f : g.candidates_) peaks.add(f);
        peaks.finish();
        g.filter();
        std::vector<int> kept;
        for (const CandidateFiring& f : g.candidates_) kept.push_back(f.time);
        EXPECT_EQ(kept, c.kept);
        EXPECT_TRUE(same_records(streamed, g.candidates_));
    }
}

TEST(ProbabilityGenerator, PeakFilterMatchesLiteralFilterOnRandomRecords) {
    // Dense and sparse random times with repeated probabilities, and NaN
    // probabilities, which never beat a neighbour.
    std::mt19937 gen(31u);
    for (int trial = 0; trial < 40; ++trial) {
        std::uniform_int_distribution<int> gap(1, trial % 2 == 0 ? 30 : 160);
        std::uniform_int_distribution<int> level(0, 12);
        std::map<int, CandidateFiring> all;
        KnowledgeBase kb;
        ProbabilityGenerator g(&kb);
        int t = -500;
        for (int i = 0; i < 300; ++i) {
            t += gap(gen);
            const int l = level(gen);
            const double p = l == 12 ? std::numeric_limits<double>::quiet_NaN() : l / 10.0;
            all.emplace(t, record_at(t, p));
            g.candidates_.push_back(record_at(t, p));
        }
        Records streamed;
        PeakWindowFilter peaks(100, streamed);
        for (const CandidateFiring& f : g.candidates_) peaks.add(f);
        peaks.finish();
        g.filter();
        Records expected;
        for (const auto& [time, record] : literal_filter(all, 100)) expected.push_back(record);
        EXPECT_TRUE(same_records(g.candidates_, expected)) << "trial " << trial;
        // One record at a time, each decided as soon as its window is past.
        EXPECT_TRUE(same_records(streamed, expected)) << "trial " << trial;
    }
}

TEST(ProbabilityGenerator, StoreAndSelect) {
    KnowledgeBase kb;
    ProbabilityGenerator g(&kb);
    // A kept 0.5 is stored but not returned; 0.65 itself is not above the
    // limit.
    g.candidates_ = {record_at(10, 0.5), record_at(300, 0.9), record_at(600, 0.65), record_at(900, 0.66)};
    g.store_results();
    const Records selected = g.select();
    ASSERT_EQ(selected.size(), 2u);
    EXPECT_EQ(selected[0].time, 300);
    EXPECT_EQ(selected[1].time, 900);
    EXPECT_TRUE(same_records(stored_records(kb, 5), g.candidates_));
    // A second store for the unit leaves the first in place.
    ProbabilityGenerator again(&kb);
    again.candidates_ = {record_at(20, 0.99)};
    again.store_results();
    EXPECT_EQ(stored_records(kb, 5).size(), 4u);
    // No record, no entry.
    ProbabilityGenerator none(&kb);
    none.store_results();
    EXPECT_EQ(kb.stored_candidates_.size(), 1u);
}

TEST(ProbabilityGenerator, SecondScanOfAStoredUnitReturnsButDoesNotReplace) {
    std::mt19937 gen(12u);
    MCS x = scan_test::noise(gen, 2, 1500, 0.5);
    const MCS w = scan_test::waveform(gen, 2, 40, 30.0);
    scan_test::lay(x, w, 200, 1.0);
    scan_test::lay(x, w, 900, 1.0);
    KnowledgeBase kb;
    const MotorUnitTemplate u = scan_test::unit(8, w);
    const Records first = ProbabilityGenerator(&kb).generate_nonsegmental(x, u, 0, 0);
    ASSERT_EQ(first.size(), 2u);
    const Records stored = stored_records(kb, 8);
    const Records second = ProbabilityGenerator(&kb).generate_nonsegmental(x, u, 4, 4);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].scored_group, 4);
    EXPECT_TRUE(same_records(stored_records(kb, 8), stored));
    EXPECT_EQ(stored.front().scored_group, 0);
}

TEST(ProbabilityGenerator, NoCorrelationAboveTheMinimum) {
    // A signal of zeros correlates 0.0 everywhere; an empty template has
    // no position at all.
    KnowledgeBase kb;
    const MCS x(2, std::vector<double>(400, 0.0));
    std::mt19937 gen(3u);
    const MCS w = scan_test::waveform(gen, 2, 20, 5.0);
    ProbabilityGenerator g(&kb);
    EXPECT_TRUE(g.generate_nonsegmental(x, scan_test::unit(1, w), 0, 0).empty());
    EXPECT_TRUE(g.candidates_.empty());
    for (const MCS& empty : {MCS{}, MCS(2, std::vector<double>{})})
        EXPECT_TRUE(ProbabilityGenerator(&kb).generate_nonsegmental(x, scan_test::unit(2, empty), 0, 0).empty());
    EXPECT_TRUE(kb.stored_candidates_.empty());
}

TEST(ProbabilityGenerator, TemplateWithoutEnergyOnTheGrid) {
    // The template is zero on samples 0, 4, 8, ... and peaks at sample 5.
    // Laid one sample before the start of the recording, it correlates 1.0
    // there (the shift's grid meets its samples 1, 5, 9, ..., as does the
    // template energy around its peak), but its grid energy is 0: every
    // ratio is 0/0 and every probability 0.
    MCS w(1, std::vector<double>(17, 0.0));
    for (int i = 0; i < 17; ++i)
        if (i % 4 != 0) w[0][i] = 1.0 + 0.1 * i;
    w[0][5] = 10.0;
    MCS x(1, std::vector<double>(300, 0.0));
    scan_test::lay(x, w, -1, 1.0);
    KnowledgeBase kb;
    ProbabilityGenerator g(&kb);
    EXPECT_EQ(g.grid_energy(w), 0.0);
    EXPECT_TRUE(g.generate_nonsegmental(x, scan_test::unit(3, w), 0, 0).empty());
    const Records stored = stored_records(kb, 3);
    ASSERT_FALSE(stored.empty());
    bool aligned = false;
    for (const CandidateFiring& f : stored) {
        EXPECT_GT(f.correlation, 0.2);
        EXPECT_EQ(f.probability, 0.0);
        EXPECT_TRUE(std::isnan(f.amplitude_ratio));
        aligned = aligned || (f.time == -1 + 5 && f.correlation > 0.999);
    }
    EXPECT_TRUE(aligned);
    // The segment scan's fixed grid finds it inside a segment: all 0 too.
    MCS segment(1, std::vector<double>(300, 0.0));
    scan_test::lay(segment, w, 99, 1.0);
    const std::vector<double> c = Correlator().correlate(segment, w, 3);
    EXPECT_GT(c[static_cast<std::size_t>(first_max_index(c))], 0.9);
    double ratio = 0.0;
    for (double p : ProbabilityGenerator(&kb).generate(segment, w, &ratio)) EXPECT_EQ(p, 0.0);
}

TEST(ProbabilityGenerator, Errors) {
    KnowledgeBase kb;
    const MCS x(2, std::vector<double>(100, 1.0));
    const MCS w(2, std::vector<double>(10, 1.0));
    MCS ragged = x;
    ragged[1].pop_back();
    MCS ragged_w = w;
    ragged_w[0].push_back(1.0);
    EXPECT_THROW(ProbabilityGenerator(&kb).generate_nonsegmental(ragged, scan_test::unit(1, w), 0, 0),
                 LengthMismatchEx);
    EXPECT_THROW(ProbabilityGenerator(&kb).generate_nonsegmental(x, scan_test::unit(1, ragged_w), 0, 0),
                 LengthMismatchEx);
    // The projection pairs every channel of the signal with one of the
    // template.
    EXPECT_THROW(ProbabilityGenerator(&kb).generate_nonsegmental(x, scan_test::unit(1, MCS{w[0]}), 0, 0),
                 ChannelMismatchEx);
    EXPECT_THROW(ProbabilityGenerator(&kb).generate_nonsegmental(MCS{x[0]}, scan_test::unit(1, w), 0, 0),
                 ChannelMismatchEx);
    EXPECT_TRUE(kb.stored_candidates_.empty());
    EXPECT_THROW(ProbabilityGenerator(nullptr).generate_nonsegmental(x, scan_test::unit(1, w), 0, 0), NullPointerEx);
    double ratio = 0.0;
    EXPECT_THROW(ProbabilityGenerator(&kb).generate(ragged, w, &ratio), LengthMismatchEx);
    // An empty segment scanned with a one-sample waveform has no index.
    ratio = 5.0;
    EXPECT_TRUE(ProbabilityGenerator(&kb).generate(MCS(2, std::vector<double>{}), MCS(2, {1.0}), &ratio).empty());
    EXPECT_EQ(ratio, 0.0);
}

TEST(OverlapEnergyCache, KeepsALengthOnlyWhileAScanOfItIsToCome) {
    const MCS x(2, std::vector<double>(50, 1.0));
    OverlapEnergyCache cache(x, {10, 20, 10, 30, 10});
    EXPECT_EQ(cache.energy(20, 2, 3), nullptr);  // planned once
    EXPECT_EQ(cache.energy(40, 2, 3), nullptr);  // not planned
    const auto first = cache.energy(10, 2, 3);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(same_bits(*first, CorrelatorNonsegmental::overlap_energy(x, 10, 2, 3)));
    EXPECT_EQ(cache.energy(10, 2, 3), first);
    EXPECT_EQ(cache.energy(10, 2, 3), first);  // the last use takes it
    EXPECT_EQ(cache.energy(10, 2, 3), nullptr);
    // At most a few lengths at once.
    std::vector<int> lengths;
    for (int n = 1; n <= 6; ++n) lengths.insert(lengths.end(), {n, n});
    OverlapEnergyCache full(x, lengths);
    int kept = 0;
    for (int n = 1; n <= 6; ++n) kept += full.energy(n, 2, 3) != nullptr;
    EXPECT_EQ(kept, static_cast<int>(OverlapEnergyCache::MAX_ENTRIES));
}

TEST(ProbabilityGenerator, KernelSelection) {
    EXPECT_TRUE(select_projection_kernel(CorrelationKernel::Portable));
    EXPECT_TRUE(select_projection_kernel(CorrelationKernel::Auto));
}

}  // namespace
