// The run loop's clocks: the real one's wait and its wake signal, and the
// manual clock the run-loop tests rely on.
#include "manual_clock.hpp"

#include "yolvara/motion/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

namespace yolvara::motion {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

TEST(motion_clock, SignalSetOutsideAWaitEndsTheNextAtOnce) {
    SteadyClock clock;
    WakeSignal wake;
    wake.signal();
    const auto start = clock.now();
    clock.wait_for(wake, 30s);  // a lost signal would wait it out and fail below
    EXPECT_LT(clock.now() - start, 10s);
    EXPECT_FALSE(wake.flag.load());  // the wait took it
}

TEST(motion_clock, RealWaitEndsAtItsTimeout) {
    SteadyClock clock;
    WakeSignal wake;
    const auto start = clock.now();
    clock.wait_for(wake, 20ms);
    EXPECT_GE(clock.now() - start, 20ms);
}

TEST(motion_clock, ManualTimeMovesOnlyWhenAdvanced) {
    ManualClock clock;
    const auto t0 = clock.now();
    EXPECT_EQ(t0, ManualClock::START);
    EXPECT_EQ(clock.now(), t0);
    clock.advance(1500ms);
    EXPECT_EQ(clock.now() - t0, 1500ms);
}

TEST(motion_clock, ManualWaitEndsWhenTheTimePassesItsDeadlineOrOnASignal) {
    auto clock = std::make_shared<ManualClock>();
    WakeSignal wake;
    // First wait: 1 s, passed in two steps. Second: woken by the signal.
    auto waits = std::async(std::launch::async, [&] {
        clock->wait_for(wake, 1s);
        const auto first = clock->now();
        clock->wait_for(wake, 1s);
        return std::pair{first, clock->now()};
    });
    EXPECT_EQ(clock->await_waiting(), ManualClock::START + 1s);
    clock->advance(600ms);
    EXPECT_EQ(clock->await_waiting(), ManualClock::START + 1s);  // still the first wait
    clock->advance(400ms);
    EXPECT_EQ(clock->await_waiting(), ManualClock::START + 2s);  // the second
    wake.signal();
    const auto [first, second] = waits.get();
    EXPECT_EQ(first, ManualClock::START + 1s);
    EXPECT_EQ(second, ManualClock::START + 1s);
}

}  // namespace
}  // namespace yolvara::motion
