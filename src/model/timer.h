// Elapsed-time reporting: the "Duration: " line a timer prints when it ends,
// the elapsed-time line of the process timer, and the trace line every
// pipeline step ends with.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

class Timer {
public:
    using Clock = std::function<std::int64_t()>;  // milliseconds of real time

    explicit Timer(std::ostream& out);
    Timer(std::ostream& out, Clock clock);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // "\t\t\t\t***Duration So Far: m:s***\n" for the time since start.
    void print_so_far();

    // The "Duration: m:ss" line for the time since start.
    void print_duration();

    std::ostream* out_;
    Clock clock_;
    std::int64_t start_;
};

// The process-wide timer, started before main; its end at process exit
// prints the last "Duration: " line of every run.
extern Timer RUN_TIMER;

// End-of-step trace lines: "~*~Ending function <source>::<trace>" followed
// by the elapsed-time line. `process` steps and constructors indent with
// three tabs, `action` steps with two.
void trace_process_end(const std::string& source, const std::string& trace);
void trace_action_end(const std::string& source, const std::string& trace);
void trace_process_start(const std::string& source, const std::string& trace);
