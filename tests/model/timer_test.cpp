/*
 * Checks the text Timer writes to its stream: the destructor's "Duration: m:ss" line and the
 * running line from print_so_far. The clock is a shared millisecond counter that the test moves by
 * hand.
 */
#include "model/timer.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

namespace {

struct FakeClock {
    // now is shared, so the lambda returned by clock() sees every later change the test makes
    // through the FakeClock.
    std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(1000);
    Timer::Clock clock() const {
        auto n = now;
        return [n] { return *n; };
    }
};

TEST(Timer, DurationLine) {
    struct Case {
        std::int64_t elapsed;
        const char* line;
    };
    // Seconds are truncated, not rounded: 125400 ms is 125 s, shown as 2:05, and 59999 is 0:59.
    // Minutes are not wrapped into hours, so 3600000 is 60:00.
    const Case cases[] = {{125400, "Duration: 2:05\n"},
                          {400, "Duration: 0:00\n"},
                          {59999, "Duration: 0:59\n"},
                          {3600000, "Duration: 60:00\n"}};
    for (const Case& c : cases) {
        std::ostringstream out;
        FakeClock clock;
        {
            Timer t(out, clock.clock());
            *clock.now += c.elapsed;
        }
        EXPECT_EQ(out.str(), c.line) << c.elapsed;
    }
}

TEST(Timer, ElapsedTimeLineRestoresTheFill) {
    struct Case {
        std::int64_t elapsed;
        const char* text;
    };
    // The running form keeps milliseconds and drops trailing zeros: 5500 gives 0:5.5, 61250 gives
    // 1:1.25. A whole second is zero-padded instead: 7000 gives 0:07.
    const Case cases[] = {{123, "0:0.123"}, {5500, "0:5.5"}, {7000, "0:07"}, {61250, "1:1.25"}};
    for (const Case& c : cases) {
        std::ostringstream out;
        FakeClock clock;
        Timer t(out, clock.clock());
        *clock.now += c.elapsed;
        // A fill other than the default is set first, so the check below proves print_so_far puts
        // the stream's fill back after its padding.
        out.fill('#');
        t.print_so_far();
        EXPECT_EQ(out.str(), std::string("\t\t\t\t***Duration So Far: ") + c.text + "***\n") << c.elapsed;
        EXPECT_EQ(out.fill(), '#');
        out.str("");
        *clock.now -= c.elapsed;  // the destructor's line is not under test
    }
}

}  // namespace
