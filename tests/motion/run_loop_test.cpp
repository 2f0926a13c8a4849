// The run loop: ticks, the idle restart, the wake signal and its 0.05 s
// floor. All but one run on a manual clock, whose time moves only when the
// test lets it, so they take milliseconds and their times are exact; the
// first route step is also checked against the real clock, the path every
// mover of the application takes.
#include "manual_clock.hpp"
#include "motion_test_util.hpp"
#include "yolvara/motion/detail/mover_core.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace yolvara::motion {
namespace {

using detail::MoverCore;
using detail::with_state;
using namespace std::chrono_literals;
using testing::ManualClock;
using testing::Recorder;
using testing::Rig;
using testing::straight;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A loop on a manual clock, with `wait_sends` and `wait_updates` in its time.
struct ManualRig {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    Rig rig{MoverLoop::run, clock};
    Mover& mover = rig.mover;
    Recorder& rec = *rig.rec;

    // True once at least n sends were recorded within `span` of clock time.
    bool wait_sends(std::size_t n, Clock::duration span) {
        return clock->run_until(span, [&] { return rec.send_count() >= n; });
    }
};

TEST(motion_loop, TeleportWithoutNaturalMotionDeliversOnce) {
    ManualRig r;
    r.mover.teleport(41.0, 29.0, false);
    EXPECT_EQ(r.rec.send_count(), 1u);
    EXPECT_FALSE(r.wait_sends(2, 1500ms));
    EXPECT_EQ(r.rec.update_count(), 1u);
}

// The one test on the real clock.
TEST(motion_loop, FirstRouteStepComesAboutOneTickAfterStart) {
    using clock_type = std::chrono::steady_clock;
    Rig rig(MoverLoop::run);
    std::this_thread::sleep_for(200ms);  // the loop sits in its idle wait
    const auto start = clock_type::now();
    rig.mover.start_route(straight(2, 1000), 18, "once", false);
    ASSERT_TRUE(rig.rec->wait_sends(2, 3000ms));
    const double first_step = seconds(rig.rec->sends()[1].when - start);
    EXPECT_GT(first_step, 0.8);
    EXPECT_LT(first_step, 1.6);
    // The step advanced by about one tick at 5 m/s, not by the idle time.
    const double t = with_state(rig.mover, [](MoverCore& c) { return c._traveled; });
    EXPECT_GT(t, 4.0);
    EXPECT_LT(t, 8.0);
}

TEST(motion_loop, JoystickStepsEveryQuarterSecondUntilItStops) {
    ManualRig r;
    r.mover.teleport(41.0, 29.0, true);
    r.mover.joystick(90, true, 5);  // walk: accel 0.6, release slows by 1.35 m/s per s
    r.clock->run_for(1000ms);
    r.mover.joystick(90, false, 5);
    const auto released = r.clock->now();
    r.clock->run_for(1500ms);

    const auto updates = r.rec.updates();
    std::vector<double> held_gaps;
    std::vector<Clock::time_point> after;
    for (std::size_t i = 1; i < updates.size(); ++i) {
        if (updates[i].snapshot.mode != "joystick") continue;
        if (updates[i].when < released && updates[i - 1].snapshot.mode == "joystick") {
            held_gaps.push_back(seconds(updates[i].when - updates[i - 1].when));
        }
        if (updates[i].when >= released) after.push_back(updates[i].when);
    }
    ASSERT_GE(held_gaps.size(), 2u);
    std::sort(held_gaps.begin(), held_gaps.end());
    const double median = held_gaps[held_gaps.size() / 2];
    EXPECT_GT(median, 0.2);
    EXPECT_LT(median, 0.35);
    // After the release the steps run out within about half a second, ending at
    // a standstill, and the loop falls silent.
    ASSERT_FALSE(after.empty());
    EXPECT_LT(seconds(after.back() - released), 1.0);
    EXPECT_EQ(updates.back().snapshot.speed, 0.0);
    EXPECT_EQ(updates.back().snapshot.mode, "joystick");
}

TEST(motion_loop, SignalRightAfterAStepGivesNoExtraStep) {
    ManualRig r;
    r.mover.start_route(straight(2, 5000), 18, "once", false);
    ASSERT_TRUE(r.wait_sends(2, 3000ms));  // the first step just began and delivered
    const auto step_at = r.rec.sends()[1].when;
    r.mover.pause(false);  // signals the wake with no time passed
    EXPECT_LT(seconds(r.clock->now() - step_at), 0.05);
    EXPECT_FALSE(r.wait_sends(3, 600ms));
    // The next step follows a full tick after the dropped wake-up.
    ASSERT_TRUE(r.wait_sends(3, 2000ms));
    EXPECT_GT(seconds(r.rec.sends()[2].when - step_at), 0.9);
}

TEST(motion_loop, SignalLaterInATickStepsAtOnce) {
    ManualRig r;
    r.mover.start_route(straight(2, 5000), 18, "once", false);
    ASSERT_TRUE(r.wait_sends(2, 3000ms));
    const auto step_at = r.rec.sends()[1].when;
    const double before = with_state(r.mover, [](MoverCore& c) { return c._traveled; });
    r.clock->run_for(300ms);
    r.mover.pause(false);
    ASSERT_TRUE(r.wait_sends(3, 2000ms));
    // Well before the full tick (1 s, 5 m at 5 m/s) would have ended the wait.
    EXPECT_LT(seconds(r.rec.sends()[2].when - step_at), 0.9);
    // That step covered the shorter interval: about 0.3 s at 5 m/s.
    const double moved = with_state(r.mover, [](MoverCore& c) { return c._traveled; }) - before;
    EXPECT_GT(moved, 1.0);
    EXPECT_LT(moved, 4.5);
}

TEST(motion_loop, PausedRouteIsSilentUntilResumed) {
    ManualRig r;
    r.mover.start_route(straight(2, 5000), 18, "once", false);
    ASSERT_TRUE(r.wait_sends(2, 3000ms));
    r.mover.pause(true);
    const auto count = r.rec.send_count();
    EXPECT_FALSE(r.wait_sends(count + 1, 1500ms));
    r.mover.pause(false);
    EXPECT_TRUE(r.wait_sends(count + 1, 2000ms));
}

TEST(motion_loop, ShutdownEndsTheSteps) {
    // Built by hand: the mover's copy of the clock tells when the mover's
    // state is gone, which its run thread holds until the loop has ended.
    auto clock = std::make_shared<ManualClock>();
    auto rec = std::make_shared<Recorder>(clock);
    auto let_go = std::make_shared<std::promise<void>>();
    std::future<void> loop_ended = let_go->get_future();
    std::shared_ptr<Clock> mover_clock(clock.get(),
                                       [clock, let_go](Clock*) { let_go->set_value(); });
    auto mover = std::make_unique<Mover>(rec->send_fn(), rec->update_fn(), MoverLoop::run,
                                         std::move(mover_clock));
    mover->start_route(straight(2, 5000), 18, "once", false);
    ASSERT_TRUE(clock->run_until(3000ms, [&] { return rec->send_count() >= 2; }));
    // Shut down while the loop waits out a tick, long enough after the last
    // step that the woken loop would otherwise take one more.
    clock->run_for(300ms);
    const auto count = rec->send_count();
    mover->shutdown();
    // Past the tick's end too, so a loop that missed the signal wakes anyway.
    clock->advance(1500ms);
    mover.reset();
    ASSERT_EQ(loop_ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(rec->send_count(), count);
}

}  // namespace
}  // namespace yolvara::motion
