/*
 * Measures real time from construction with a replaceable clock, prints it as minutes and seconds,
 * and writes trace lines through the process-wide timer that prints the final duration at exit.
 */
#include "model/timer.h"

// <iostream> first: its static initialiser object is constructed before
// RUN_TIMER below and destroyed after it, so std::cout is still usable when
// RUN_TIMER prints at process exit.
#include <iostream>
#include <iomanip>

#include "platform/clock.h"

Timer::Timer(std::ostream& out) : Timer(out, platform::elapsed_milliseconds) {}

// start_ is read from clock_ after the move, which works because clock_ is declared before start_.
Timer::Timer(std::ostream& out, Clock clock)
    : out_(&out), clock_(std::move(clock)), start_(clock_()) {}

Timer::~Timer() { print_duration(); }

void Timer::print_duration() {
    std::int64_t elapsed = clock_() - start_;
    // Whole seconds only: 125400 ms gives s = 125, m = 2, r = 5, printed as 2:05.
    std::int64_t s = elapsed / 1000;
    std::int64_t m = s / 60;
    std::int64_t r = s - 60 * m;
    std::ostream& out = *out_;
    char fill = out.fill('0');
    out << "Duration: " << m << ":" << std::setw(2) << r << std::endl;
    out.fill(fill);
}

void Timer::print_so_far() {
    double t = static_cast<double>(clock_() - start_) * 0.001;
    // Fractional seconds are kept: 125400 ms gives t = 125.4, m = 2, r = 5.4, printed as 2:5.4
    // since setw(2) pads only shorter values.
    int m = static_cast<int>(t * (1.0 / 60.0));
    double r = t - 60 * m;
    std::ostream& out = *out_;
    char fill = out.fill('0');
    out << "\t\t\t\t***Duration So Far: " << m << ":" << std::setw(2) << r << "***\n";
    out.fill(fill);
}

Timer RUN_TIMER(std::cout);

void trace_process_end(const std::string& source, const std::string& trace) {
    std::cout << "\t\t\t~*~Ending function " << source << "::" << trace;
    RUN_TIMER.print_so_far();
}

void trace_action_end(const std::string& source, const std::string& trace) {
    std::cout << "\t\t~*~Ending function " << source << "::" << trace;
    RUN_TIMER.print_so_far();
}

void trace_process_start(const std::string& source, const std::string& trace) {
    std::cout << "\t\t\t~*~Starting function " << source << "::" << trace;
    RUN_TIMER.print_so_far();
}
