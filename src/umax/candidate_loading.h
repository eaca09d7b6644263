// Candidate loading: the two optional text files of the working folder
// ("thresholds.dat", "IDSes__.dat") and the stored candidates of the
// interpretation stage become the run context's `best_detections_`. The
// loading operations are PerformUMaxProcessing's `load_thresholds` and
// `load_ids`, defined in candidate_loading.cpp; the number readers here are
// the ones they use.
//
// The readers take a number at a cursor the way a stream in the C locale
// would: leading blanks (space, tab, line breaks, '\v', '\f') skipped, an
// optional sign ('+' included), then the longest number; nothing else is
// consumed. They fail, leaving value and cursor as they were, when no number
// starts there or the number is outside the type's range. Doubles are
// decimal only: "inf", "nan" and hexadecimal forms are not numbers here, as a
// stream would not read them either.
//
// Both files are read with bounded memory, whatever they hold: the candidate
// file line by line, never more than `CandidateLines` allows of a line; the
// threshold file number by number through a window (`NumberStream`).
//
// Both must be regular files (links followed) when they are there: a folder,
// a FIFO, a socket or a device under either name ends the run ("The
// candidate file IDSes__.dat is a FIFO, not a regular file", FileIOEx); an
// absent file keeps its meaning (stored candidates, thresholds of 0.5).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* THRESHOLD_FILE_NAME = "thresholds.dat";
inline constexpr const char* CANDIDATE_FILE_NAME = "IDSes__.dat";

bool read_int32_field(std::string_view text, std::size_t& pos, std::int32_t& value);
bool read_double_field(std::string_view text, std::size_t& pos, double& value);

// The line that refuses the first of the two files that stands in the working
// folder but is no regular file (links followed); empty when neither does.
// Nothing is opened.
std::string refused_candidate_file();

// The lines of a text file (borrowed, read from where it stands), without
// their '\n'. A line of more than `longest` characters is not kept: its
// first characters are dropped with the rest, which is never read.
class CandidateLines {
public:
    enum class Result { line, too_long, end };

    CandidateLines(std::FILE* file, std::size_t longest);

    // The next line into `line`; `too_long` for a line longer than `longest`
    // (`line` then holds nothing of use); `end` when no line is left. The
    // last line counts even without a line break; an empty file has none.
    Result next(std::string& line);

private:
    bool fill();

    std::FILE* file_;
    std::size_t longest_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t size_ = 0;
};

// The numbers of a text file (borrowed), read one after the other exactly as
// read_int32_field and read_double_field read them from the whole text (a
// stream in the C locale: blanks, line breaks included, are skipped; a
// number ends where the longest number ends, so "1-2+3-4" is four numbers).
// A number may be at most `longest_number` characters long, its sign
// included: a longer one is a failed read, as a value that is not a number
// is. The text is held only through a window of a few tens of kilobytes, so
// a file of any size, and one without a single blank, is read in bounded
// memory.
class NumberStream {
public:
    static constexpr std::size_t longest_number = 4096;

    explicit NumberStream(std::FILE* file);

    // False, with `value` unchanged, when no number of the type starts at the
    // next non-blank character, or it is out of range or too long.
    bool read_int32(std::int32_t& value);
    bool read_double(double& value);

private:
    // The characters past the end of a number that the field readers look
    // at to find that end: "1e+x" is the number 1, known only at the 'x'.
    static constexpr std::size_t lookahead = 3;

    // Skips the blanks before the next character and makes the window hold
    // longest_number + lookahead characters from there (fewer only at the
    // end of the file). False when only blanks are left.
    bool prepare();
    bool read_more();
    // One number through `read_field`, read in the window as in the whole
    // text.
    template <typename T>
    bool read_number(T& value, bool (*read_field)(std::string_view, std::size_t&, T&));

    std::FILE* file_;
    std::string window_;
    std::size_t pos_ = 0;
    bool at_end_ = false;
};
