#include "umax/candidate_loading.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/knowledge_base.h"
#include "model/console.h"
#include "model/detection.h"
#include "model/exceptions.h"
#include "model/process_values.h"
#include "platform/files.h"
#include "umax/perform_umax_processing.h"
#include "umax/run_loader.h"

namespace {

// Longest line of "IDSes__.dat" that is read; a longer one ends the reading.
constexpr std::size_t kMaxIdsLine = 254;

// Bytes taken from a file at a time by the two readers.
constexpr std::size_t kChunk = 65536;

// What the messages call the two files.
constexpr const char* kThresholdWhat = "threshold file";
constexpr const char* kCandidateWhat = "candidate file";

// Threshold of every unit without "thresholds.dat", and of a unit the file
// does not name.
constexpr double kDefaultThreshold = 0.5;
constexpr double kUnlistedThreshold = 0.0;

// Stored candidates of a unit that keeps fewer than this many are dropped.
constexpr std::size_t kMinStoredCandidates = 10;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Skips the blanks and one sign at `pos`; returns where the digits must
// start and whether the sign was '-'.
std::size_t after_sign(std::string_view text, std::size_t pos, bool& negative) {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    return pos;
}

KnowledgeBase& run_context() {
    if (RUN_CONTEXT == nullptr) throw NullPointerEx();
    return *RUN_CONTEXT;
}

using platform::OpenFile;

// One of the two optional files: null when it is absent or does not open (it
// then means what an absent file means); a file that stands there but is no
// regular file ends the run, named, before anything of it is read.
OpenFile open_optional_file(const char* name, const char* what) {
    platform::FileKind kind = platform::FileKind::none;
    OpenFile file(platform::open_regular_file(name, kind));
    if (!file && kind != platform::FileKind::none) {
        print_error_line(platform::not_a_regular_file_message(what, name, kind));
        throw FileIOEx();
    }
    return file;
}

}  // namespace

std::string refused_candidate_file() {
    for (const auto& [name, what] : {std::pair{THRESHOLD_FILE_NAME, kThresholdWhat},
                                     std::pair{CANDIDATE_FILE_NAME, kCandidateWhat}}) {
        const platform::FileKind kind = platform::file_kind(name);
        if (kind != platform::FileKind::none && kind != platform::FileKind::regular)
            return platform::not_a_regular_file_message(what, name, kind);
    }
    return std::string();
}

CandidateLines::CandidateLines(std::FILE* file, std::size_t longest)
    : file_(file), longest_(longest), buffer_(kChunk) {}

bool CandidateLines::fill() {
    pos_ = 0;
    size_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
    return size_ > 0;
}

CandidateLines::Result CandidateLines::next(std::string& line) {
    line.clear();
    bool started = false;
    for (;;) {
        if (pos_ == size_ && !fill()) return started ? Result::line : Result::end;
        started = true;
        const char* first = buffer_.data() + pos_;
        const std::size_t available = size_ - pos_;
        const char* line_end = static_cast<const char*>(std::memchr(first, '\n', available));
        const std::size_t taken = line_end != nullptr ? static_cast<std::size_t>(line_end - first) : available;
        // The rest of an over-long line is never read: it ends the reading.
        if (taken > longest_ - line.size()) return Result::too_long;
        line.append(first, taken);
        pos_ += taken;
        if (line_end != nullptr) {
            ++pos_;
            return Result::line;
        }
    }
}

NumberStream::NumberStream(std::FILE* file) : file_(file) {}

bool NumberStream::read_more() {
    if (at_end_) return false;
    const std::size_t held = window_.size();
    window_.resize(held + kChunk);
    const std::size_t got = std::fread(window_.data() + held, 1, kChunk, file_);
    window_.resize(held + got);
    if (got == 0) at_end_ = true;
    return got > 0;
}

bool NumberStream::prepare() {
    for (;;) {
        while (pos_ < window_.size() && is_blank(window_[pos_])) ++pos_;
        if (pos_ < window_.size()) break;
        // Blanks alone are dropped as they are passed.
        window_.clear();
        pos_ = 0;
        if (!read_more()) return false;
    }
    // The window is moved on only when what is left of it could be too short
    // for a number: once per chunk, not once per number.
    const std::size_t wanted = longest_number + lookahead;
    if (window_.size() - pos_ < wanted && !at_end_) {
        window_.erase(0, pos_);
        pos_ = 0;
        while (window_.size() < wanted && read_more()) {
        }
    }
    return true;
}

template <typename T>
bool NumberStream::read_number(T& value, bool (*read_field)(std::string_view, std::size_t&, T&)) {
    if (!prepare()) return false;
    // The window holds what the field reader looks at for a number of up to
    // longest_number characters (the number and the few characters that end
    // it), or the rest of the file: such a number is read here as in the
    // whole text. A longer one fails, whether or not the window cuts it.
    std::size_t pos = pos_;
    T read = value;
    if (!read_field(window_, pos, read)) return false;
    if (pos - pos_ > longest_number) return false;
    value = read;
    pos_ = pos;
    return true;
}

bool NumberStream::read_int32(std::int32_t& value) { return read_number(value, read_int32_field); }

bool NumberStream::read_double(double& value) { return read_number(value, read_double_field); }

bool read_int32_field(std::string_view text, std::size_t& pos, std::int32_t& value) {
    bool negative = false;
    const std::size_t digits = after_sign(text, pos, negative);
    if (digits >= text.size() || !is_digit(text[digits])) return false;
    // Read the magnitude in 64 bits so that -2147483648 passes and anything
    // beyond the int32 range fails, however many digits it has.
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
    // A digit or a point must come first: from_chars would also take
    // "inf" and "nan", which are no numbers to a stream.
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

void PerformUMaxProcessing::load_thresholds() {
    const OpenFile file = open_optional_file(THRESHOLD_FILE_NAME, kThresholdWhat);
    if (!file) {
        thresholds_loaded_ = false;
        return;
    }
    // Line breaks mean nothing: the file is one sequence of numbers.
    NumberStream numbers(file.get());
    std::int32_t unit = 0;
    double threshold = 0.0;
    // A pair counts only when both of its values were read.
    while (numbers.read_int32(unit) && numbers.read_double(threshold)) {
        unit_prob_thresholds_.insert_or_assign(unit, threshold);
    }
    thresholds_loaded_ = true;
}

void PerformUMaxProcessing::load_ids(double min_prob, const RunLoader& run_loader) {
    const OpenFile file = open_optional_file(CANDIDATE_FILE_NAME, kCandidateWhat);
    if (file && run_context().best_detections_.empty()) {
        std::cout << "Loading from IDSes__.dat ..." << std::endl;
        // One character more than a line may hold: a line of 254 characters
        // before a Windows "\r\n" is read.
        CandidateLines lines(file.get(), kMaxIdsLine + 1);
        read_ids_file(lines, min_prob, run_loader);
    } else {
        load_stored_candidates(min_prob);
    }
}

// One candidate per line: unit, unused, time, unused, unused, amplitude
// ratio, correlation, probability; later fields are ignored. A line that does
// not start with an integer is skipped. A field that cannot be read leaves
// its value, and those of the fields after it, at the detection's defaults.
void PerformUMaxProcessing::read_ids_file(CandidateLines& file, double min_prob, const RunLoader& run_loader) {
    auto& best = run_context().best_detections_;
    const Detection defaults;

    // The lines that pass are gathered first and filed in key order: filing
    // them in file order, at random times, made each one a walk down a large
    // tree that hardly any cache held.
    struct Line {
        std::int32_t unit;
        std::int32_t time;
        std::int32_t segment;
        std::int32_t interval_first;
        std::int32_t interval_last;
        double amplitude_ratio;
        double correlation;
        double probability;
    };
    std::vector<Line> lines;
    std::string line;
    for (CandidateLines::Result read = file.next(line); read != CandidateLines::Result::end; read = file.next(line)) {
        if (read == CandidateLines::Result::too_long) break;
        // A file written on Windows reads as it does there.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kMaxIdsLine) break;

        std::size_t pos = 0;
        std::int32_t unit = 0;
        if (!read_int32_field(line, pos, unit)) continue;
        std::int32_t unused = 0;
        std::int32_t time = defaults.time;
        double amplitude_ratio = defaults.line_value;
        double correlation = defaults.correlation;
        double probability = defaults.certainty;
        (void)(read_int32_field(line, pos, unused) && read_int32_field(line, pos, time) &&
               read_int32_field(line, pos, unused) && read_int32_field(line, pos, unused) &&
               read_double_field(line, pos, amplitude_ratio) && read_double_field(line, pos, correlation) &&
               read_double_field(line, pos, probability));

        if (probability <= min_prob) continue;

        double threshold = kDefaultThreshold;
        if (thresholds_loaded_) {
            const auto listed = unit_prob_thresholds_.find(unit);
            threshold = listed == unit_prob_thresholds_.end() ? kUnlistedThreshold : listed->second;
        }
        if (!(probability > threshold)) continue;

        const SegmentSpan span = run_loader.locate(time);
        lines.push_back(Line{unit, time, span.number, span.first, span.last, amplitude_ratio, correlation,
                             probability});
    }

    // By unit and time; lines of one unit and time stay in file order.
    std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
        return a.unit != b.unit ? a.unit < b.unit : a.time < b.time;
    });

    std::map<std::int32_t, Detection>* unit_candidates = nullptr;
    for (std::size_t i = 0; i < lines.size();) {
        // The most probable line of a unit and time stays; the first on
        // equal probability.
        const Line* chosen = &lines[i];
        std::size_t next = i + 1;
        for (; next < lines.size() && lines[next].unit == chosen->unit && lines[next].time == chosen->time; ++next) {
            if (lines[next].probability > chosen->probability) chosen = &lines[next];
        }
        if (unit_candidates == nullptr || lines[i].unit != lines[i - 1].unit) unit_candidates = &best[chosen->unit];

        Detection candidate;
        candidate.initial_unit_id = chosen->unit;
        candidate.time = chosen->time;
        candidate.segment = chosen->segment;
        candidate.interval_first = chosen->interval_first;
        candidate.interval_last = chosen->interval_last;
        candidate.line_value = chosen->amplitude_ratio;
        candidate.correlation = chosen->correlation;
        candidate.certainty = chosen->probability;
        candidate.class_code = 6;

        // Times ascend, so the end is where a new one goes; a candidate
        // already filed stays unless the line is more probable.
        const std::size_t filed = unit_candidates->size();
        const auto entry = unit_candidates->try_emplace(unit_candidates->end(), chosen->time, candidate);
        if (unit_candidates->size() == filed && chosen->probability > entry->second.certainty) entry->second = candidate;
        i = next;
    }
}

// Every stored candidate above the minimum probability, by unit and time;
// then a unit left with fewer than ten is dropped.
void PerformUMaxProcessing::load_stored_candidates(double min_prob) {
    auto& context = run_context();
    auto& best = context.best_detections_;
    for (const auto& [unit_key, candidates] : context.stored_candidates_) {
        const CandidateFiring* last = nullptr;
        for (const auto& [time_key, firing] : candidates) {
            last = &firing;
            if (!(firing.probability > min_prob)) continue;
            Detection candidate;
            candidate.initial_unit_id = firing.unit_id;
            candidate.time = firing.time;
            candidate.segment = firing.position_index;
            candidate.interval_first = 0;
            candidate.interval_last = 1;
            candidate.line_value = firing.amplitude_ratio;
            candidate.correlation = firing.correlation;
            candidate.certainty = firing.probability;
            candidate.class_code = 6;
            best[firing.unit_id].insert_or_assign(firing.time, candidate);
        }
        if (last == nullptr) continue;
        const auto loaded = best.find(last->unit_id);
        if (loaded != best.end() && loaded->second.size() < kMinStoredCandidates) best.erase(loaded);
    }
}
