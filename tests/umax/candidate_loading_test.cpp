#include "umax/candidate_loading.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "model/detection.h"
#include "model/exceptions.h"
#include "support/test_support.h"
#include "support/umax_test_support.h"
#include "umax/perform_umax_processing.h"
#include "umax/run_loader.h"

namespace {

using umax_test::UmaxTest;

// --- Number fields ---

TEST(CandidateFields, IntegersReadAsAStreamReadsThem) {
    struct Case {
        std::string text;
        bool read;
        std::int32_t value;
        std::size_t end;  // cursor after the read
    };
    const Case cases[] = {
        {"5", true, 5, 1},
        {"+5 7", true, 5, 2},
        {"\t 5\t", true, 5, 3},
        {"-12x", true, -12, 3},
        {"7.5", true, 7, 1},
        {"2147483647", true, 2147483647, 10},
        {"-2147483648", true, -2147483647 - 1, 11},
        {"\r\n\v\f42", true, 42, 6},
        {"2147483648", false, 0, 0},
        {"-2147483649", false, 0, 0},
        {"99999999999999999999999", false, 0, 0},
        {"abc 1", false, 0, 0},
        {"+-5", false, 0, 0},
        {"- 5", false, 0, 0},
        {"+", false, 0, 0},
        {"   ", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        std::size_t pos = 0;
        std::int32_t value = 0;
        EXPECT_EQ(read_int32_field(c.text, pos, value), c.read) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(pos, c.end) << c.text;
    }
}

TEST(CandidateFields, DoublesAreDecimalOnly) {
    struct Case {
        std::string text;
        bool read;
        double value;
        std::size_t end;
    };
    const Case cases[] = {
        {"0.55", true, 0.55, 4},
        {" +0.5 1", true, 0.5, 5},
        {"-.25", true, -0.25, 4},
        {"7", true, 7.0, 1},
        {"1e-2,", true, 0.01, 4},
        {"0.7x", true, 0.7, 3},
        {"0x10", true, 0.0, 1},  // the "0"; a stream stops at the 'x' too
        {"inf", false, 0.0, 0},
        {"nan", false, 0.0, 0},
        {"-inf", false, 0.0, 0},
        {"1e999", false, 0.0, 0},
        {".", false, 0.0, 0},
        {"x", false, 0.0, 0},
        {"", false, 0.0, 0},
    };
    for (const Case& c : cases) {
        std::size_t pos = 0;
        double value = 0.0;
        EXPECT_EQ(read_double_field(c.text, pos, value), c.read) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(pos, c.end) << c.text;
    }
}

// --- Loading ---

// A loaded candidate, by the fields the loader sets.
struct Loaded {
    std::int32_t unit;
    std::int32_t time;
    std::int32_t segment;
    std::int32_t interval_first;
    std::int32_t interval_last;
    double line_value;
    double correlation;
    double certainty;
};

bool operator==(const Loaded& a, const Loaded& b) {
    return a.unit == b.unit && a.time == b.time && a.segment == b.segment && a.interval_first == b.interval_first &&
           a.interval_last == b.interval_last && a.line_value == b.line_value && a.correlation == b.correlation &&
           a.certainty == b.certainty;
}

void PrintTo(const Loaded& l, std::ostream* os) {
    *os << "{" << l.unit << ", " << l.time << ", seg " << l.segment << " [" << l.interval_first << ", "
        << l.interval_last << "], " << l.line_value << ", " << l.correlation << ", " << l.certainty << "}";
}

class CandidateLoading : public UmaxTest {
protected:
    void SetUp() override {
        UmaxTest::SetUp();
        // Samples 0 .. 499 and 1000 .. 1499.
        add_active_segment(0, 0, 500);
        add_active_segment(1, 1000, 500);
    }

    // Writes the files that are given, then loads the thresholds and the
    // candidates in the folder as the stage does; returns what was printed.
    std::string load(const std::optional<std::string>& ids, const std::optional<std::string>& thresholds,
                     double min_prob) {
        TempFolder dir;
        if (ids) write_file(dir / "IDSes__.dat", *ids);
        if (thresholds) write_file(dir / "thresholds.dat", *thresholds);
        InFolder in(dir.path());
        return captured_stdout([&] {
            stage_.load_thresholds();
            stage_.load_ids(min_prob, RunLoader());
        });
    }

    // Everything in best_detections_, by unit and time; also checks the
    // fields every loaded candidate has in common and that each sits under
    // its own unit and time.
    std::vector<Loaded> loaded() const {
        std::vector<Loaded> all;
        for (const auto& [unit, times] : RUN_CONTEXT->best_detections_) {
            EXPECT_FALSE(times.empty()) << unit;
            for (const auto& [time, d] : times) {
                EXPECT_EQ(d.initial_unit_id, unit);
                EXPECT_EQ(d.time, time);
                EXPECT_EQ(d.unit_id, -1);
                EXPECT_EQ(d.assigned_unit_id, -1);
                EXPECT_EQ(d.class_code, 6);
                all.push_back({unit, time, d.segment, d.interval_first, d.interval_last, d.line_value,
                               d.correlation, d.certainty});
            }
        }
        return all;
    }

    PerformUMaxProcessing stage_;
};

TEST_F(CandidateLoading, CandidateFileCases) {
    struct Case {
        const char* name;
        std::optional<std::string> thresholds;
        std::string ids;
        double min_prob;
        std::vector<Loaded> expected;
    };
    const std::string long_tail_254 = std::string(254 - std::string("2 0 1200 0 0 0.1 0.2 0.9 ").size(), '9');
    const std::string line_254 = "2 0 1200 0 0 0.1 0.2 0.9 " + long_tail_254;
    const std::string line_255 = line_254 + "9";
    const Case cases[] = {
        {"below the default threshold", std::nullopt, "3 0 1200 0 0 0.1 0.2 0.45\n", 0.3, {}},
        {"above the default threshold", std::nullopt, "3 0 1200 0 0 0.1 0.2 0.55\n", 0.3,
         {{3, 1200, 1, 1000, 1499, 0.1, 0.2, 0.55}}},
        {"at the minimum probability", "3 0.1", "3 0 1200 0 0 0.1 0.2 0.3\n", 0.3, {}},
        {"listed and unlisted units", "7 0.6",
         "7 0 100 0 0 0.1 0.2 0.58\n9 0 100 0 0 0.1 0.2 0.31\n", 0.3, {{9, 100, 0, 0, 499, 0.1, 0.2, 0.31}}},
        {"a listed unit above its threshold", "7 0.6", "7 0 100 0 0 0.1 0.2 0.61\n", 0.3,
         {{7, 100, 0, 0, 499, 0.1, 0.2, 0.61}}},
        {"the more probable duplicate, later", std::nullopt,
         "3 0 1000 0 0 0.1 0.2 0.8\n3 0 1000 0 0 0.3 0.4 0.9\n", 0.3, {{3, 1000, 1, 1000, 1499, 0.3, 0.4, 0.9}}},
        {"the more probable duplicate, earlier", std::nullopt,
         "3 0 1000 0 0 0.3 0.4 0.9\n3 0 1000 0 0 0.1 0.2 0.8\n", 0.3, {{3, 1000, 1, 1000, 1499, 0.3, 0.4, 0.9}}},
        {"equal duplicates keep the first", std::nullopt,
         "3 0 1000 0 0 0.3 0.4 0.8\n3 0 1000 0 0 0.1 0.2 0.8\n", 0.3, {{3, 1000, 1, 1000, 1499, 0.3, 0.4, 0.8}}},
        {"a time between segments", std::nullopt, "3 0 700 0 0 0.1 0.2 0.9\n", 0.3,
         {{3, 700, -1, 0, 1, 0.1, 0.2, 0.9}}},
        {"a time before every segment", std::nullopt, "3 0 -2147483648 0 0 0.1 0.2 0.9\n", 0.3,
         {{3, -2147483647 - 1, -1, 0, 1, 0.1, 0.2, 0.9}}},
        {"tab-separated", std::nullopt, "3\t0\t1200\t0\t0\t0.1\t0.2\t0.9\n", 0.3,
         {{3, 1200, 1, 1000, 1499, 0.1, 0.2, 0.9}}},
        {"ten fields", std::nullopt, "3 0 1200 0 0 0.1 0.2 0.9 17 junk\n", 0.3,
         {{3, 1200, 1, 1000, 1499, 0.1, 0.2, 0.9}}},
        {"a line without a unit is skipped", std::nullopt,
         "abc 1 2 0 0 0.1 0.2 0.9\n4 0 1200 0 0 0.1 0.2 0.9\n", 0.3, {{4, 1200, 1, 1000, 1499, 0.1, 0.2, 0.9}}},
        {"empty lines are skipped", std::nullopt, "\n\n4 0 1200 0 0 0.1 0.2 0.9\n\n", 0.3,
         {{4, 1200, 1, 1000, 1499, 0.1, 0.2, 0.9}}},
        {"a plus sign and a tab-led field", std::nullopt, "+5 0\t1200 0 0 0.1 0.2 +0.9\n", 0.3,
         {{5, 1200, 1, 1000, 1499, 0.1, 0.2, 0.9}}},
        {"the last line without a line break", std::nullopt, "4 0 100 0 0 0.1 0.2 0.9\n5 0 200 0 0 0.1 0.2 0.9",
         0.3, {{4, 100, 0, 0, 499, 0.1, 0.2, 0.9}, {5, 200, 0, 0, 499, 0.1, 0.2, 0.9}}},
        {"a line of 254 characters", std::nullopt, line_254 + "\n4 0 100 0 0 0.1 0.2 0.9\n", 0.3,
         {{2, 1200, 1, 1000, 1499, 0.1, 0.2, 0.9}, {4, 100, 0, 0, 499, 0.1, 0.2, 0.9}}},
        {"a line of 255 characters ends the reading", std::nullopt,
         "6 0 100 0 0 0.1 0.2 0.9\n" + line_255 + "\n4 0 100 0 0 0.1 0.2 0.9\n", 0.3,
         {{6, 100, 0, 0, 499, 0.1, 0.2, 0.9}}},
        // A field that cannot be read leaves it and the later ones at the
        // detection's defaults (-1 and -1.0); a threshold of -2 and a minimum
        // of -1.5 let such a candidate through to show it.
        {"an out-of-range time", "5 -2", "5 0 2147483648 0 0 0.1 0.2 0.9\n", -1.5,
         {{5, -1, -1, 0, 1, -1.0, -1.0, -1.0}}},
        {"a junk correlation", "5 -2", "5 0 1200 0 0 0.7x 0.2 0.9\n", -1.5,
         {{5, 1200, 1, 1000, 1499, 0.7, -1.0, -1.0}}},
        {"a short line", "5 -2", "5 0 1200\n", -1.5, {{5, 1200, 1, 1000, 1499, -1.0, -1.0, -1.0}}},
        {"the defaults stay below the default threshold", std::nullopt, "5 0 2147483648 0 0 0.1 0.2 0.9\n", -1.5,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kb().best_detections_.clear();
        stage_.unit_prob_thresholds_.clear();
        const std::string out = load(c.ids, c.thresholds, c.min_prob);
        EXPECT_EQ(out, "Loading from IDSes__.dat ...\n");
        EXPECT_EQ(loaded(), c.expected);
    }
}

TEST_F(CandidateLoading, AWindowsFileReadsLikeAUnixFile) {
    const std::string lines[] = {
        "3 0 1200 0 0 0.1 0.2 0.9",
        "3 0 1200 0 0 0.3 0.4 0.95",
        "abc",
        "8 0 700 0 0 0.5 0.6 0.7",
        // 254 characters before the line end: read in both forms.
        "9 0 100 0 0 0.1 0.2 0.9 " + std::string(254 - 24, '1'),
        "10 0 1499 0 0 0.1 0.2 0.9",
    };
    std::string unix_text;
    std::string windows_text;
    for (const std::string& line : lines) {
        unix_text += line + "\n";
        windows_text += line + "\r\n";
    }
    load(unix_text, "3 0.5\n8 0.6\n9 0.1\n10 0.1\n", 0.3);
    const std::vector<Loaded> from_unix = loaded();
    ASSERT_EQ(from_unix.size(), 4u);
    kb().best_detections_.clear();
    stage_.unit_prob_thresholds_.clear();
    load(windows_text, "3 0.5\r\n8 0.6\r\n9 0.1\r\n10 0.1\r\n", 0.3);
    EXPECT_EQ(loaded(), from_unix);
}

TEST_F(CandidateLoading, TheLoadingLineIsPrintedWhenTheFileOpens) {
    EXPECT_EQ(load(std::string(), std::nullopt, 0.3), "Loading from IDSes__.dat ...\n");
    EXPECT_EQ(load(std::nullopt, std::nullopt, 0.3), "");
}

TEST_F(CandidateLoading, ThresholdFileCases) {
    struct Case {
        const char* name;
        std::optional<std::string> text;
        bool loaded;
        std::map<std::int32_t, double> thresholds;
    };
    const Case cases[] = {
        {"no file", std::nullopt, false, {}},
        {"an empty file", "", true, {}},
        {"pairs on lines", "7 0.6\n9 0.2\n", true, {{7, 0.6}, {9, 0.2}}},
        {"a pair split across lines", "7\n0.6\n", true, {{7, 0.6}}},
        {"tabs and a Windows file", "7\t0.6\r\n9\r\n0.2\r\n", true, {{7, 0.6}, {9, 0.2}}},
        {"a later pair replaces", "7 0.6 7 0.2", true, {{7, 0.2}}},
        {"a trailing id without threshold", "7 0.6 8", true, {{7, 0.6}}},
        {"an id with a junk threshold", "7 0.6 8 x 9 0.1", true, {{7, 0.6}}},
        {"a junk id", "7 0.6 x 8 0.1", true, {{7, 0.6}}},
        {"an out-of-range id", "7 0.6 3000000000 0.1 9 0.2", true, {{7, 0.6}}},
        {"signs", "+7 +0.6 -3 -0.5", true, {{7, 0.6}, {-3, -0.5}}},
        // A number ends where the longest number ends, not at a blank.
        {"glued numbers", "1-0.2+3-.4+5-6e-1", true, {{1, -0.2}, {3, -0.4}, {5, -0.6}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stage_.unit_prob_thresholds_.clear();
        stage_.thresholds_loaded_ = !c.loaded;
        TempFolder dir;
        if (c.text) write_file(dir / "thresholds.dat", *c.text);
        InFolder in(dir.path());
        stage_.load_thresholds();
        EXPECT_EQ(stage_.thresholds_loaded_, c.loaded);
        EXPECT_EQ(stage_.unit_prob_thresholds_, c.thresholds);
    }
}

// Stored candidate firings of one unit at times 1000, 2000, ...; the
// probabilities in order.
void store_unit(std::int32_t unit, const std::vector<double>& probabilities) {
    auto& unit_map = RUN_CONTEXT->stored_candidates_[unit];
    std::int32_t time = 1000;
    for (double p : probabilities) {
        CandidateFiring f;
        f.unit_id = unit;
        f.position_index = time / 1000 + 40;
        f.time = time;
        f.correlation = p / 2.0;
        f.amplitude_ratio = p / 4.0;
        f.probability = p;
        unit_map[time] = f;
        time += 1000;
    }
}

TEST_F(CandidateLoading, StoredCandidatesWithoutTheFile) {
    // Unit 4: nine above the minimum (0.3) and one at it; unit 5: ten above
    // and one below; unit 6: none above.
    store_unit(4, {0.9, 0.8, 0.3, 0.7, 0.6, 0.5, 0.45, 0.4, 0.35, 0.31});
    store_unit(5, {0.9, 0.8, 0.1, 0.7, 0.6, 0.5, 0.45, 0.4, 0.35, 0.31, 0.99});
    store_unit(6, {0.2, 0.1});
    // The thresholds of the file apply only to the candidate file.
    EXPECT_EQ(load(std::nullopt, "5 0.95", 0.3), "");

    std::vector<Loaded> expected;
    std::int32_t time = 1000;
    for (double p : {0.9, 0.8, 0.1, 0.7, 0.6, 0.5, 0.45, 0.4, 0.35, 0.31, 0.99}) {
        if (p > 0.3) expected.push_back({5, time, time / 1000 + 40, 0, 1, p / 4.0, p / 2.0, p});
        time += 1000;
    }
    EXPECT_EQ(loaded(), expected);
}

TEST_F(CandidateLoading, TheFileIsReadOnlyWhileNothingIsLoaded) {
    store_unit(5, std::vector<double>(10, 0.9));
    Detection earlier;
    earlier.initial_unit_id = 2;
    earlier.time = 50;
    kb().best_detections_[2][50] = earlier;
    EXPECT_EQ(load("3 0 1200 0 0 0.1 0.2 0.9\n", std::nullopt, 0.3), "");
    EXPECT_EQ(kb().best_detections_.size(), 2u);
    EXPECT_EQ(kb().best_detections_.count(5), 1u);
    EXPECT_EQ(kb().best_detections_.count(3), 0u);
}

// --- Bounded readers ---

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_written(const TempFolder& dir, const std::string& text) {
    write_file(dir / "f", text);
    File file(std::fopen((dir / "f").c_str(), "rb"));
    EXPECT_NE(file, nullptr);
    return file;
}

// Every line, and how the reading ended ("end" or "too long").
std::vector<std::string> all_lines(CandidateLines& lines) {
    std::vector<std::string> found;
    std::string line;
    for (;;) {
        const CandidateLines::Result r = lines.next(line);
        if (r == CandidateLines::Result::end) return found;
        if (r == CandidateLines::Result::too_long) {
            found.push_back("<too long>");
            return found;
        }
        found.push_back(line);
    }
}

TEST(CandidateLines, LinesUpToTheLongestAreReadAndALongerOneEndsTheReading) {
    const std::string l5 = "12345";
    // A line across the readers' 64 KiB chunks.
    const std::string filler(65536 - 3, 'x');
    struct Case {
        const char* name;
        std::string text;
        std::size_t longest;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"empty file", "", 5, {}},
        {"one line without a break", l5, 5, {l5}},
        {"lines and an empty one", "a\n\nb\n", 5, {"a", "", "b"}},
        {"a final break adds no line", l5 + "\n", 5, {l5}},
        {"the longest line is read", l5 + "\n1\n", 5, {l5, "1"}},
        {"one character more ends the reading", "1\n" + l5 + "6\n2\n", 5, {"1", "<too long>"}},
        {"also at the end of the file", "1\n" + l5 + "6", 5, {"1", "<too long>"}},
        {"NUL bytes are characters", std::string("a\0b\n", 4), 5, {std::string("a\0b", 3)}},
        {"a line across chunks", "ab\n" + filler + "cd\ne", 65536, {"ab", filler + "cd", "e"}},
        {"a too long line across chunks", "ab\n" + filler + "cd\ne", 65534, {"ab", "<too long>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        File file = open_written(dir, c.text);
        CandidateLines lines(file.get(), c.longest);
        EXPECT_EQ(all_lines(lines), c.lines);
    }
}

TEST(CandidateLines, TheRestOfATooLongLineIsNeverRead) {
    TempFolder dir;
    // 8 MB without a line break.
    File file = open_written(dir, "1 2\n" + std::string(8 << 20, '7'));
    CandidateLines lines(file.get(), 255);
    EXPECT_EQ(all_lines(lines), (std::vector<std::string>{"1 2", "<too long>"}));
    EXPECT_LE(std::ftell(file.get()), 65536L);
}

// The stream reads what read_int32_field and read_double_field read in the
// whole text, pair by pair, and stops where they stop.
std::vector<std::pair<std::int32_t, double>> pairs_in_text(const std::string& text) {
    std::vector<std::pair<std::int32_t, double>> pairs;
    std::size_t pos = 0;
    std::int32_t unit = 0;
    double value = 0.0;
    while (read_int32_field(text, pos, unit) && read_double_field(text, pos, value)) pairs.emplace_back(unit, value);
    return pairs;
}

std::vector<std::pair<std::int32_t, double>> pairs_in_stream(const std::string& text, long* read_to = nullptr) {
    TempFolder dir;
    File file = open_written(dir, text);
    NumberStream numbers(file.get());
    std::vector<std::pair<std::int32_t, double>> pairs;
    std::int32_t unit = 0;
    double value = 0.0;
    while (numbers.read_int32(unit) && numbers.read_double(value)) pairs.emplace_back(unit, value);
    if (read_to != nullptr) *read_to = std::ftell(file.get());
    return pairs;
}

TEST(NumberStream, ReadsWhatTheFieldReadersReadInTheWholeText) {
    // Numbers that end at and straddle the 64 KiB chunks, and the window's
    // move before a number close to a chunk's end.
    std::string across;
    for (int i = 0; across.size() < 3 * 65536; ++i)
        across += std::to_string(i) + (i % 3 == 0 ? "\t" : " ") + "0." + std::to_string(i * 7919) + "e-1\n";
    std::string blanks_first(65536 - 2, ' ');
    const std::vector<std::string> texts = {
        "7 0.6\n9 0.2\n",
        "+7 +0.6 -3 -0.5",
        "7 0.6-3 0.5",
        "7 0.6 8",
        "7 0.6 8 x 9 0.1",
        "7 1e-2,8 0.5",
        "7 0.5e 8 0.5",
        "7 0.6 3000000000 0.1 9 0.2",
        "7\r\n\v\f0.6",
        blanks_first + "12 0.75 13 1.5e+2",
        across,
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        const auto expected = pairs_in_text(text);
        EXPECT_EQ(pairs_in_stream(text), expected);
    }
    EXPECT_GT(pairs_in_text(across).size(), 10000u);
}

TEST(NumberStream, ANumberLongerThanTheBoundEndsTheReading) {
    const std::size_t n = NumberStream::longest_number;
    // Zero-padded numbers: as long as the bound they read as a stream reads
    // them; one character more is a failed read.
    const std::string int_at_bound = std::string(n - 1, '0') + "8";
    const std::string int_over = "0" + int_at_bound;
    const std::string double_at_bound = "0.5" + std::string(n - 3, '0');
    const std::string double_over = double_at_bound + "0";
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::pair<std::int32_t, double>> pairs;
    };
    const std::vector<Case> cases = {
        {"an id at the bound", "7 0.6 " + int_at_bound + " 0.2", {{7, 0.6}, {8, 0.2}}},
        {"an id over the bound", "7 0.6 " + int_over + " 0.2", {{7, 0.6}}},
        {"a signed id at the bound", "7 0.6 -" + int_at_bound.substr(1) + " 0.2", {{7, 0.6}, {-8, 0.2}}},
        {"a threshold at the bound", "7 " + double_at_bound, {{7, 0.5}}},
        {"a threshold over the bound", "7 " + double_over, {}},
        // The threshold starts n + 2 characters before the end of the first
        // chunk, so the window reaches just past its "e-" only if it holds
        // fewer than three characters after a number of n: it is then read
        // as the n characters before its exponent.
        {"a threshold over the bound by its exponent, at a chunk's end",
         std::string(65536 - (n + 2) - 2, ' ') + "7 " + double_at_bound + "e-1",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pairs_in_stream(c.text), c.pairs);
    }
}

TEST(NumberStream, AFileWithoutBlanksIsReadWithBoundedMemory) {
    // 8 MB of digits, of NUL bytes, of letters: the reading ends at once,
    // having read no more than its window.
    for (const char c : {'5', '\0', 'x'}) {
        SCOPED_TRACE(static_cast<int>(c));
        long read_to = 0;
        EXPECT_TRUE(pairs_in_stream("1 0.5 " + std::string(8 << 20, c), &read_to) ==
                    (std::vector<std::pair<std::int32_t, double>>{{1, 0.5}}));
        EXPECT_LE(read_to, 2 * 65536L);
    }
}

// --- "thresholds.dat" against the reader it replaced ---

// The threshold reader before the window: read_int32_field and
// read_double_field over the whole text of the file, copied here as they
// were, so that the stream is held to what they read whatever becomes of
// the field readers.
namespace earlier {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t after_sign(std::string_view text, std::size_t pos, bool& negative) {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    return pos;
}

bool read_int32_field(std::string_view text, std::size_t& pos, std::int32_t& value) {
    bool negative = false;
    const std::size_t digits = after_sign(text, pos, negative);
    if (digits >= text.size() || !is_digit(text[digits])) return false;
    std::uint64_t magnitude = 0;
    const char* first = text.data() + digits;
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, magnitude);
    if (error != std::errc()) return false;
    const std::uint64_t limit = negative ? 2147483648u : 2147483647u;
    if (magnitude > limit) return false;
    value = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                     : static_cast<std::int32_t>(magnitude);
    pos = static_cast<std::size_t>(end - text.data());
    return true;
}

bool read_double_field(std::string_view text, std::size_t& pos, double& value) {
    bool negative = false;
    const std::size_t digits = after_sign(text, pos, negative);
    if (digits >= text.size()) return false;
    if (!is_digit(text[digits]) && text[digits] != '.') return false;
    double magnitude = 0.0;
    const char* first = text.data() + digits;
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, magnitude, std::chars_format::general);
    if (error != std::errc()) return false;
    value = negative ? -magnitude : magnitude;
    pos = static_cast<std::size_t>(end - text.data());
    return true;
}

}  // namespace earlier

// Pairs with the threshold as its bits, so that -0.0 and 0.0 differ.
using BitPairs = std::vector<std::pair<std::int32_t, std::uint64_t>>;

// The pairs the earlier reader reads in `text`, stopping also at the first
// number longer than `longest` characters from its first non-blank one
// (sign included); `reached` is where the reading ended.
BitPairs earlier_pairs(const std::string& text, std::size_t longest, std::size_t* reached = nullptr) {
    BitPairs pairs;
    std::size_t pos = 0;
    const auto number_start = [&] {
        std::size_t p = pos;
        while (p < text.size() && earlier::is_blank(text[p])) ++p;
        return p;
    };
    for (;;) {
        std::int32_t unit = 0;
        double threshold = 0.0;
        std::size_t start = number_start();
        if (!earlier::read_int32_field(text, pos, unit) || pos - start > longest) break;
        start = number_start();
        if (!earlier::read_double_field(text, pos, threshold) || pos - start > longest) break;
        pairs.emplace_back(unit, std::bit_cast<std::uint64_t>(threshold));
    }
    if (reached != nullptr) *reached = pos;
    return pairs;
}

BitPairs stream_pairs(const std::string& text) {
    BitPairs pairs;
    for (const auto& [unit, threshold] : pairs_in_stream(text))
        pairs.emplace_back(unit, std::bit_cast<std::uint64_t>(threshold));
    return pairs;
}

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// Numbers glued together ("1-2+3-4"), odd forms, every kind of blank and
// numbers across the 64 KiB chunks the file is read in: the pairs are those
// the earlier reader read, bit for bit (none of these numbers is long
// enough to end the reading).
TEST(NumberStream, ReadsWhatTheEarlierReaderReadOnGluedAndOddNumbers) {
    // The glued file of the report: 3000 numbers of one or two characters,
    // signs alternating, without a blank.
    std::string glued;
    for (int i = 0; i < 3000; ++i) glued += (i == 0 ? "" : i % 2 ? "-" : "+") + std::to_string(i % 9 + 1);
    std::vector<std::string> texts = {
        glued,
        "1-2+3-4",
        "1.5e3-2",
        "1.5e3-2 7 8",
        "+-1 0.5",
        "7 +-1",
        "1e 0.5",
        "7 1e",
        "7 1e+",
        "7 1e+x 8 0.5",
        "7 1E-3+8e2-9E+1",
        ".5.5",
        "7 .5.5",
        "7 5..5",
        "7 5.e3 8 .e3",
        "7 0.5e- 8 0.5",
        "-0 -0.0 +0 +.0",
        "7 1e400",
        "7 1e-400 8 0.5",
        "7 0x1p3",
        "7\v0.5\f8\r0.25\n9\t1\r\n10 \t\v\f\r\n2",
        "07 00.50 -0008 -000.25e+0001",
        "2147483647 1 -2147483648 2 2147483648 3",
        "1-2+3-4 junk 5 6",
    };
    // Glued numbers, an exponent and a number at the edge of the file's
    // first chunk, starting at each of the last few characters before it.
    for (std::size_t d = 0; d <= 8; ++d) {
        texts.push_back(std::string(65536 - d, ' ') + "7 1e+5-3 2.5E-1+4-.5");
        texts.push_back(std::string(65536 - d - 2, ' ') + "1-2+3-4+5-6+7-8");
        texts.push_back("7" + std::string(65536 - d - 1, ' ') + "-12.5e-1-7+0.25");
    }
    // Glued numbers running over several chunks, so that the window moves
    // in the middle of numbers at all sorts of places.
    std::string long_glued;
    for (int i = 0; long_glued.size() < 3 * 65536 + 100; ++i)
        long_glued += (i % 2 ? "-" : "+") + std::to_string(i % 1000) + (i % 2 ? "." + std::to_string(i % 77) : "");
    texts.push_back(long_glued);
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.size() > 60 ? text.substr(text.size() - 60) : text);
        const BitPairs expected = earlier_pairs(text, kNoLimit);
        EXPECT_EQ(earlier_pairs(text, NumberStream::longest_number), expected);
        EXPECT_EQ(stream_pairs(text), expected);
    }
    EXPECT_EQ(stream_pairs(glued).size(), 1500u);
    std::size_t reached = 0;
    earlier_pairs(long_glued, kNoLimit, &reached);
    EXPECT_EQ(reached, long_glued.size());
}

// A number of up to 4096 characters anywhere across the chunks' edges is
// read as the earlier reader read it; the first longer one ends the reading,
// whether the window cuts it or not.
TEST(NumberStream, NumbersAroundTheBoundAcrossTheChunksReadAsBefore) {
    const std::size_t n = NumberStream::longest_number;
    for (std::size_t length = n - 2; length <= n + 2; ++length) {
        for (std::size_t d : {std::size_t{0}, std::size_t{1}, std::size_t{3}, n / 2, n - 1, n, n + 3}) {
            SCOPED_TRACE(testing::Message() << length << " characters, " << d << " before the edge");
            // An id, then a threshold of `length` characters (leading
            // zeros and an exponent), then a pair after it.
            const std::string threshold = "-" + std::string(length - 5, '0') + "5e-1";
            const std::string head = "7 ";
            const std::string pad(65536 - d - head.size(), ' ');
            const std::string text = pad + head + threshold + "+8 0.5";
            EXPECT_EQ(stream_pairs(text), earlier_pairs(text, n));
            // The same length as an id.
            const std::string id = "+" + std::string(length - 2, '0') + "9";
            const std::string text2 = pad + "7 0.5" + id + " 0.5";
            EXPECT_EQ(stream_pairs(text2), earlier_pairs(text2, n));
            EXPECT_EQ(stream_pairs(text2).size(), length <= n ? 2u : 1u);
        }
    }
}

// One random text: numbers of every form, mostly pairs, glued or apart
// with blanks of every kind, now and then something that ends the reading,
// then a tail of characters drawn from the whole alphabet.
std::string random_threshold_text(std::mt19937& random, std::size_t length) {
    const auto draw = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    const std::string blanks = " \t\n\r\v\f";
    const std::string alphabet = "0123456789+-.eE \t\n\r\v\fabxyz";
    const auto digits = [&](std::size_t most) {
        std::string s;
        const std::size_t count = 1 + draw(most);
        for (std::size_t i = 0; i < count; ++i) s += static_cast<char>('0' + draw(10));
        return s;
    };
    const auto sign = [&] { return std::string(draw(3) == 0 ? "" : draw(2) ? "-" : "+"); };
    const auto number = [&](bool decimal) {
        // Seldom a number around the 4096-character bound, or an id beyond
        // the int32 range: either may end the reading.
        if (draw(40000) == 0) return sign() + std::string(4090 + draw(10), '0') + "3";
        if (!decimal) return sign() + digits(draw(20000) == 0 ? 25 : 9);
        std::string s = sign();
        switch (draw(5)) {
        case 0: s += digits(6); break;
        case 1: s += digits(4) + "."; break;
        case 2: s += "." + digits(6); break;
        default: s += digits(4) + "." + digits(8); break;
        }
        if (draw(3) == 0) {
            s += draw(2) ? "e" : "E";
            // Seldom "1e" or "1e+": the number ends before the e, and the
            // next read fails there.
            const std::size_t form = draw(20000);
            if (form == 0) return s;
            if (form == 1) return s + sign();
            // Seldom an exponent out of the double's range.
            s += sign() + digits(draw(20000) == 0 ? 4 : 2);
        }
        return s;
    };
    std::string text;
    bool decimal = false;
    while (text.size() < length) {
        if (draw(60000) == 0) {
            // Something that is no number where one is due.
            const char* junk[] = {"x", "+-", ".", "..", "e", "-.e1", "E5"};
            text += junk[draw(7)];
        }
        const std::string next = number(decimal);
        // Glued only where a sign parts the numbers, mostly; a blank run
        // now and then long enough to pass a chunk's edge.
        const bool glue = (next[0] == '+' || next[0] == '-') ? draw(2) == 0 : draw(20000) == 0;
        if (!glue && !text.empty()) {
            const std::size_t run = draw(300) == 0 ? draw(70000) : 1 + draw(3);
            for (std::size_t i = 0; i < run; ++i) text += blanks[draw(blanks.size())];
        }
        text += next;
        decimal = !decimal;
    }
    const std::size_t tail = draw(200);
    for (std::size_t i = 0; i < tail; ++i) text += alphabet[draw(alphabet.size())];
    return text;
}

TEST(NumberStream, ReadsWhatTheEarlierReaderReadOnRandomTexts) {
    std::mt19937 random(20240917u);
    std::size_t pairs = 0, past_two_chunks = 0;
    for (int file = 0; file < 120; ++file) {
        // Short texts of any characters, and long ones over several chunks.
        std::string text;
        if (file % 3 == 0) {
            const std::string alphabet = "0123456789+-.eE \t\n\r\v\fabxyz";
            const std::size_t length = random() % 400;
            for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
        } else {
            text = random_threshold_text(random, 60000 + random() % (4 * 65536));
        }
        SCOPED_TRACE("text " + std::to_string(file));
        std::size_t reached = 0;
        const BitPairs expected = earlier_pairs(text, NumberStream::longest_number, &reached);
        ASSERT_EQ(stream_pairs(text), expected);
        pairs += expected.size();
        if (reached > 2 * 65536) ++past_two_chunks;
    }
    // The texts reach far enough to test something.
    EXPECT_GT(pairs, 50000u);
    EXPECT_GT(past_two_chunks, 10u);
}

#if !defined(__SANITIZE_ADDRESS__)
// The glued file is read whole in an address space that could not hold its
// text: what the reader holds is its window, not the file.
TEST(NumberStreamDeathTest, AGluedFileIsReadWithinAMemoryLimit) {
    GTEST_FLAG_SET(death_test_style, "fast");
    TempFolder dir;
    std::string glued;
    for (int i = 0; glued.size() < (16u << 20); ++i) glued += i % 2 ? "-2" : "+1";
    write_file(dir / "f", glued);
    const std::size_t expected = earlier_pairs(glued, kNoLimit).size();
    ASSERT_GT(expected, 4000000u);
    EXPECT_EXIT(
        {
            if (!limit_address_space(8 << 20)) std::_Exit(3);
            File file(std::fopen((dir / "f").c_str(), "rb"));
            NumberStream numbers(file.get());
            std::size_t read = 0;
            std::int32_t unit = 0;
            double threshold = 0.0;
            while (numbers.read_int32(unit) && numbers.read_double(threshold)) ++read;
            std::_Exit(read == expected && std::feof(file.get()) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // The whole text, as the earlier reader held it, does not fit.
    EXPECT_EXIT(
        {
            if (!limit_address_space(8 << 20)) std::_Exit(3);
            try {
                std::_Exit(read_file(dir / "f").size() == glued.size() ? 0 : 1);
            } catch (const std::bad_alloc&) {
                std::_Exit(4);
            }
        },
        testing::ExitedWithCode(4), "");
}
#endif

// --- Files that are not regular files ---

TEST_F(CandidateLoading, AThresholdOrCandidateFileThatIsNoRegularFileIsRefused) {
    enum class Kind { folder, fifo, link_to_zero, dangling_link };
    struct Case {
        const char* name;
        const char* file;
        Kind kind;
        std::string err;  // empty: the file counts as absent
    };
    const std::vector<Case> cases = {
        {"thresholds folder", "thresholds.dat", Kind::folder,
         "The threshold file thresholds.dat is a folder, not a regular file\n"},
        {"thresholds FIFO", "thresholds.dat", Kind::fifo,
         "The threshold file thresholds.dat is a FIFO, not a regular file\n"},
        {"thresholds /dev/zero", "thresholds.dat", Kind::link_to_zero,
         "The threshold file thresholds.dat is a character device, not a regular file\n"},
        {"thresholds dangling link", "thresholds.dat", Kind::dangling_link, ""},
        {"candidates folder", "IDSes__.dat", Kind::folder,
         "The candidate file IDSes__.dat is a folder, not a regular file\n"},
        {"candidates FIFO", "IDSes__.dat", Kind::fifo, "The candidate file IDSes__.dat is a FIFO, not a regular file\n"},
        {"candidates /dev/zero", "IDSes__.dat", Kind::link_to_zero,
         "The candidate file IDSes__.dat is a character device, not a regular file\n"},
        {"candidates dangling link", "IDSes__.dat", Kind::dangling_link, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kb().best_detections_.clear();
        stage_.unit_prob_thresholds_.clear();
        TempFolder dir;
        const std::string path = dir / c.file;
        switch (c.kind) {
            case Kind::folder: std::filesystem::create_directory(path); break;
            case Kind::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
            case Kind::link_to_zero: std::filesystem::create_symlink("/dev/zero", path); break;
            case Kind::dangling_link: std::filesystem::create_symlink("nowhere", path); break;
        }
        InFolder in(dir.path());
        EXPECT_EQ(refused_candidate_file(), c.err.empty() ? "" : c.err.substr(0, c.err.size() - 1));
        testing::internal::CaptureStderr();
        bool refused = false;
        const std::string out = captured_stdout([&] {
            try {
                stage_.load_thresholds();
                stage_.load_ids(0.3, RunLoader());
            } catch (const FileIOEx&) {
                refused = true;
            }
        });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(refused, !c.err.empty());
        // Nothing is read from the refused file; an absent one means what it
        // always meant.
        EXPECT_EQ(out, "");
        EXPECT_TRUE(kb().best_detections_.empty());
        if (c.err.empty() && std::string(c.file) == "thresholds.dat") {
            EXPECT_FALSE(stage_.thresholds_loaded_);
        }
    }
}

}  // namespace
