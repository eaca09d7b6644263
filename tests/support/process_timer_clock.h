// Setting the process timer's clock for a test's body, so that the
// elapsed-time lines of trace lines print exact values; the clock and the
// start are put back when the object goes.
#pragma once

#include <cstdint>
#include <utility>

#include "model/timer.h"

class ProcessTimerClock {
public:
    // The process timer starts at 0 and reads `elapsed_ms` from now on.
    explicit ProcessTimerClock(std::int64_t elapsed_ms = 0)
        : saved_clock_(RUN_TIMER.clock_), saved_start_(RUN_TIMER.start_) {
        set_elapsed(elapsed_ms);
        RUN_TIMER.start_ = 0;
    }
    ~ProcessTimerClock() {
        RUN_TIMER.clock_ = saved_clock_;
        RUN_TIMER.start_ = saved_start_;
    }
    ProcessTimerClock(const ProcessTimerClock&) = delete;
    ProcessTimerClock& operator=(const ProcessTimerClock&) = delete;

    void set_elapsed(std::int64_t elapsed_ms) {
        RUN_TIMER.clock_ = [elapsed_ms] { return elapsed_ms; };
    }

    // Any clock, for instance one that also notes when it is read.
    void use(Timer::Clock clock) { RUN_TIMER.clock_ = std::move(clock); }

private:
    Timer::Clock saved_clock_;
    std::int64_t saved_start_;
};
