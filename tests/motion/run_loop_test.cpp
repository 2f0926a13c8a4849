// The run loop against the real clock: ticks, the idle restart, the wake
// signal and its 0.05 s floor. Each test takes a second or two.
#include "motion_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace yolvara::motion {
namespace {

using namespace std::chrono_literals;
using testing::Rig;
using testing::straight;
using clock_type = std::chrono::steady_clock;

double seconds(clock_type::duration d) {
    return std::chrono::duration<double>(d).count();
}

TEST(motion_loop, TeleportWithoutNaturalMotionDeliversOnce) {
    Rig rig(MoverLoop::run);
    rig.mover.teleport(41.0, 29.0, false);
    EXPECT_EQ(rig.rec->send_count(), 1u);
    EXPECT_FALSE(rig.rec->wait_sends(2, 1500ms));
    EXPECT_EQ(rig.rec->update_count(), 1u);
}

TEST(motion_loop, FirstRouteStepComesAboutOneTickAfterStart) {
    Rig rig(MoverLoop::run);
    std::this_thread::sleep_for(200ms);  // the loop sits in its idle wait
    const auto start = clock_type::now();
    rig.mover.start_route(straight(2, 1000), 18, "once", false);
    ASSERT_TRUE(rig.rec->wait_sends(2, 3000ms));
    const double first_step = seconds(rig.rec->sends()[1].when - start);
    EXPECT_GT(first_step, 0.8);
    EXPECT_LT(first_step, 1.6);
    // The step advanced by about one tick at 5 m/s, not by the idle time.
    const double t = rig.mover.with_state([](MoverCore& c) { return c._traveled; });
    EXPECT_GT(t, 4.0);
    EXPECT_LT(t, 8.0);
}

TEST(motion_loop, JoystickStepsEveryQuarterSecondUntilItStops) {
    Rig rig(MoverLoop::run);
    rig.mover.teleport(41.0, 29.0, true);
    rig.mover.joystick(90, true, 5);  // walk: accel 0.6, release slows by 1.35 m/s per s
    std::this_thread::sleep_for(1000ms);
    rig.mover.joystick(90, false, 5);
    const auto released = clock_type::now();
    std::this_thread::sleep_for(1500ms);

    const auto updates = rig.rec->updates();
    std::vector<double> held_gaps;
    std::vector<clock_type::time_point> after;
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
    Rig rig(MoverLoop::run);
    rig.mover.start_route(straight(2, 5000), 18, "once", false);
    ASSERT_TRUE(rig.rec->wait_sends(2, 3000ms));  // the first step just began and delivered
    const auto step_at = rig.rec->sends()[1].when;
    rig.mover.pause(false);  // signals the wake within a few ms
    EXPECT_LT(seconds(clock_type::now() - step_at), 0.05);
    EXPECT_FALSE(rig.rec->wait_sends(3, 600ms));
    // The next step follows a full tick after the dropped wake-up.
    ASSERT_TRUE(rig.rec->wait_sends(3, 2000ms));
    EXPECT_GT(seconds(rig.rec->sends()[2].when - step_at), 0.9);
}

TEST(motion_loop, SignalLaterInATickStepsAtOnce) {
    Rig rig(MoverLoop::run);
    rig.mover.start_route(straight(2, 5000), 18, "once", false);
    ASSERT_TRUE(rig.rec->wait_sends(2, 3000ms));
    const auto step_at = rig.rec->sends()[1].when;
    const double before = rig.mover.with_state([](MoverCore& c) { return c._traveled; });
    std::this_thread::sleep_for(300ms);
    rig.mover.pause(false);
    ASSERT_TRUE(rig.rec->wait_sends(3, 2000ms));
    // Well before the full tick (1 s, 5 m at 5 m/s) would have ended the wait.
    EXPECT_LT(seconds(rig.rec->sends()[2].when - step_at), 0.9);
    // That step covered the shorter interval: about 0.3 s at 5 m/s.
    const double moved = rig.mover.with_state([](MoverCore& c) { return c._traveled; }) - before;
    EXPECT_GT(moved, 1.0);
    EXPECT_LT(moved, 4.5);
}

TEST(motion_loop, PausedRouteIsSilentUntilResumed) {
    Rig rig(MoverLoop::run);
    rig.mover.start_route(straight(2, 5000), 18, "once", false);
    ASSERT_TRUE(rig.rec->wait_sends(2, 3000ms));
    rig.mover.pause(true);
    const auto count = rig.rec->send_count();
    EXPECT_FALSE(rig.rec->wait_sends(count + 1, 1500ms));
    rig.mover.pause(false);
    EXPECT_TRUE(rig.rec->wait_sends(count + 1, 2000ms));
}

TEST(motion_loop, ShutdownEndsTheSteps) {
    Rig rig(MoverLoop::run);
    rig.mover.start_route(straight(2, 5000), 18, "once", false);
    ASSERT_TRUE(rig.rec->wait_sends(2, 3000ms));
    // Shut down while the loop waits out a tick, long enough after the last
    // step that the woken loop would otherwise take one more.
    std::this_thread::sleep_for(300ms);
    const auto count = rig.rec->send_count();
    rig.mover.shutdown();
    EXPECT_FALSE(rig.rec->wait_sends(count + 1, 1500ms));
}

}  // namespace
}  // namespace yolvara::motion
