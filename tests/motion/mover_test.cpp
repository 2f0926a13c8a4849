// Mover commands, deliveries and mode transitions, with the run loop off.
#include "motion_test_util.hpp"
#include "yolvara/motion/detail/mover_core.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace yolvara::motion {
namespace {

using detail::_step_joystick;
using detail::_step_route;
using detail::_step_static;
using detail::MoverCore;
using detail::with_state;
using testing::ORIGIN;
using testing::Rig;
using testing::straight;

TEST(motion_mover, FreshMoverIsIdleAndSilent) {
    Rig rig;
    const auto s = rig.mover.snapshot();
    EXPECT_EQ(s.mode, "idle");
    EXPECT_FALSE(s.paused);
    EXPECT_FALSE(s.position);
    EXPECT_EQ(s.speed, 0.0);
    EXPECT_EQ(s.heading, 0);
    EXPECT_FALSE(s.route);
    EXPECT_FALSE(s.joystick);
    // Stepping an idle mover in each of the three modes has to be a no-op: there is no position
    // yet to deliver.
    _step_static(rig.mover, 1.0);
    _step_joystick(rig.mover, 1.0);
    _step_route(rig.mover, 1.0);
    EXPECT_EQ(rig.rec->send_count(), 0u);
    EXPECT_EQ(rig.rec->update_count(), 0u);
    with_state(rig.mover, [](MoverCore& c) {
        EXPECT_EQ(c._profile.name, "walk");
        // Commands take km/h while the core keeps m/s, hence the division by 3.6 here and in the
        // tests below.
        EXPECT_DOUBLE_EQ(c._speed_cap, 5.0 / 3.6);
        EXPECT_TRUE(c._natural.load());
        EXPECT_EQ(c._route_mode, "once");
    });
}

TEST(motion_mover, WhatEachCommandDelivers) {
    struct Row {
        const char* command;
        std::function<void(Mover&)> run;
        std::size_t sends, updates;
    } rows[] = {
        {"teleport", [](Mover& m) { m.teleport(41.0, 29.0, false); }, 1, 1},
        {"start_route", [](Mover& m) { m.start_route(straight(2, 100), 5, "once", false); }, 1, 1},
        {"pause", [](Mover& m) { m.pause(true); }, 0, 1},
        {"stop", [](Mover& m) { m.stop(); }, 0, 1},
        {"forget", [](Mover& m) { m.forget(); }, 0, 1},
        {"joystick", [](Mover& m) { m.joystick(90, true, 5); }, 0, 0},
        {"set_speed", [](Mover& m) { m.set_speed(20); }, 0, 0},
        {"shutdown", [](Mover& m) { m.shutdown(); }, 0, 0},
    };
    // A fresh rig per row keeps the commands from affecting each other. The route started first
    // gives joystick a position, without which it would be ignored, and clearing the recorder
    // leaves only the deliveries of the command under test.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.command);
        Rig rig;
        rig.mover.start_route(straight(2, 100), 5, "once", true);  // gives it a position
        rig.rec->clear();
        {
            // start_route has already set the flag, and no loop runs here to consume it. Without
            // this reset the rows for stop, forget and set_speed would read as woken.
            std::lock_guard lock(rig.mover.core()->_wake.mutex);
            rig.mover.core()->_wake.flag = false;
        }
        r.run(rig.mover);
        EXPECT_EQ(rig.rec->send_count(), r.sends);
        EXPECT_EQ(rig.rec->update_count(), r.updates);
        // Wake signal: set by teleport, start_route, pause, joystick, shutdown.
        bool woken = false;
        {
            std::lock_guard lock(rig.mover.core()->_wake.mutex);
            woken = rig.mover.core()->_wake.flag;
        }
        const std::string c = r.command;
        EXPECT_EQ(woken, c == "teleport" || c == "start_route" || c == "pause" || c == "joystick" ||
                             c == "shutdown");
    }
}

TEST(motion_mover, TeleportExactAndNatural) {
    Rig rig;
    rig.mover.teleport(41.5, 29.5, false);
    ASSERT_EQ(rig.rec->send_count(), 1u);
    EXPECT_EQ(rig.rec->sends()[0].at, (LatLon{41.5, 29.5}));
    auto s = rig.rec->updates()[0].snapshot;
    EXPECT_EQ(s.mode, "static");
    EXPECT_EQ(s.position, (LatLon{41.5, 29.5}));
    _step_static(rig.mover, 2.0);  // no drift without natural motion
    EXPECT_EQ(rig.rec->send_count(), 1u);

    rig.mover.teleport(41.5, 29.5, true);
    const LatLon first = *rig.mover.position();
    EXPECT_NE(first, (LatLon{41.5, 29.5}));
    // The drift is random, so only a bound can be checked: 6 m is about 4.5 times the sigma of 2.2
    // * 0.6 = 1.32 m checked below.
    EXPECT_LT(distance_m(first, {41.5, 29.5}), 6.0);
    with_state(rig.mover, [](MoverCore& c) {
        EXPECT_NEAR(c._gps_e.sigma, 2.2 * 0.6, 1e-12);  // walk drift in its static form
        EXPECT_EQ(c._gps_e.tau, 14.0);
        EXPECT_EQ(c._v.load(), 0.0);
    });
    _step_static(rig.mover, 2.0);
    // One send from each of the two teleports and one from the natural step; the step after the
    // exact teleport added none.
    EXPECT_EQ(rig.rec->send_count(), 3u);
    const LatLon drifted = rig.rec->sends().back().at;
    EXPECT_NE(drifted, first);
    // No sideways offset when holding a point: drift alone.
    with_state(rig.mover, [&](MoverCore& c) {
        // Exact equality works because the expected point is rebuilt from the core's own true
        // point and drift values; a sideways part would break it.
        EXPECT_EQ(drifted, offset_m(*c._true, c._gps_e.x, c._gps_n.x));
    });
}

TEST(motion_mover, TeleportKeepsProfileCapHeadingAndRoute) {
    Rig rig;
    rig.mover.start_route(straight(2, 100, 90), 40, "loop", true);
    rig.mover.teleport(40.0, 28.0);
    // The profile comes from the 40 km/h of start_route. Teleporting changes the mode and the
    // place but leaves the route and its settings stored in the core.
    with_state(rig.mover, [](MoverCore& c) {
        EXPECT_EQ(c._profile.name, "car");
        EXPECT_DOUBLE_EQ(c._speed_cap, 40 / 3.6);
        EXPECT_NEAR(c._heading, 90.0, 1e-6);
        EXPECT_EQ(c._route_mode, "loop");
        EXPECT_EQ(c._route.size(), 2u);
    });
}

TEST(motion_mover, StartRouteDeliversTheOffsetFirstPoint) {
    Rig rig;
    const auto pts = straight(3, 100, 90);
    rig.mover.start_route(pts, 5, "once", false);
    EXPECT_EQ(rig.rec->sends()[0].at, pts[0]);
    rig.mover.start_route(pts, 5, "once", true);
    with_state(rig.mover, [&](MoverCore& c) {
        EXPECT_NEAR(c._heading, 90.0, 1e-6);
        EXPECT_GE(c._side, 3.0 * 0.6);
        EXPECT_LE(c._side, 3.0 * 1.3);
        // The sideways offset points to the right of the heading, split into east (sine) and north
        // (cosine) parts. For heading 90 the angle is 180 degrees, so the east part is about 0 and
        // the north part is -_side, which is south.
        const double r = radians(c._heading + 90.0);
        const LatLon expected = offset_m(pts[0], c._gps_e.x + std::sin(r) * c._side,
                                         c._gps_n.x + std::cos(r) * c._side);
        EXPECT_EQ(*c.position, expected);
        // Heading east: the offset is to the south.
        EXPECT_LT(c.position->lat, pts[0].lat + 1e-4);
    });
    const auto s = rig.rec->updates().back().snapshot;
    EXPECT_EQ(s.mode, "route");
    ASSERT_TRUE(s.route);
    EXPECT_EQ(s.route->traveled, 0.0);
    EXPECT_NEAR(s.route->total, 200.0, 1e-6);
    EXPECT_FALSE(s.joystick);
}

// A route needs at least two points. With fewer, start_route returns without changing the mode or
// delivering an update.
TEST(motion_mover, StartRouteWithTooFewPointsIsIgnored) {
    Rig rig;
    rig.mover.start_route({ORIGIN}, 5, "once", true);
    rig.mover.start_route({}, 5, "once", true);
    EXPECT_EQ(rig.mover.snapshot().mode, "idle");
    EXPECT_EQ(rig.rec->update_count(), 0u);
}

TEST(motion_mover, SetSpeed) {
    Rig rig;
    rig.mover.start_route(straight(4, 100, 0), 5, "once", true);
    // The size of the constraint list stands in for the plan: if it is the same after set_speed,
    // the change of profile did not produce a plan of another size.
    const auto plan = with_state(rig.mover, [](MoverCore& c) { return c._constraints.size(); });
    rig.mover.set_speed(40);
    with_state(rig.mover, [&](MoverCore& c) {
        EXPECT_EQ(c._profile.name, "car");  // no re-plan, no noise reset
        EXPECT_EQ(c._constraints.size(), plan);
        EXPECT_DOUBLE_EQ(c._speed_cap, 40 / 3.6);
    });
    rig.mover.set_speed(0);
    // A speed of 0 is raised to the floor of 0.5 km/h, so the cap stays above zero.
    EXPECT_DOUBLE_EQ(with_state(rig.mover, [](MoverCore& c) { return c._speed_cap; }), 0.5 / 3.6);
    // Outside route mode only the cap changes.
    rig.mover.teleport(41, 29);
    rig.mover.set_speed(100);
    with_state(rig.mover, [](MoverCore& c) {
        // The earlier set_speed(0) brought the profile back from car to walk while the route was
        // still active. 100 km/h does not change it now, because the mover is holding a point.
        EXPECT_EQ(c._profile.name, "walk");
        EXPECT_DOUBLE_EQ(c._speed_cap, 100 / 3.6);
    });
}

TEST(motion_mover, JoystickNeedsAPosition) {
    Rig rig;
    rig.mover.joystick(90, true, 5);
    EXPECT_EQ(rig.mover.snapshot().mode, "idle");
    {
        std::lock_guard lock(rig.mover.core()->_wake.mutex);
        EXPECT_FALSE(rig.mover.core()->_wake.flag);
    }
    rig.mover.teleport(41, 29, false);
    // Forgetting drops the position, so the joystick is refused again just as on a fresh mover,
    // and stepping it sends nothing.
    rig.mover.forget();
    rig.rec->clear();
    rig.mover.joystick(90, true, 5);
    EXPECT_EQ(rig.mover.snapshot().mode, "idle");
    _step_joystick(rig.mover, 0.25);
    EXPECT_EQ(rig.rec->send_count(), 0u);
}

TEST(motion_mover, JoystickDuringARoute) {
    Rig rig;
    rig.mover.start_route(straight(2, 1000), 5, "once", false);
    _step_route(rig.mover, 1.0);
    rig.mover.joystick(-90, true, 20);
    auto s = rig.mover.snapshot();
    EXPECT_EQ(s.mode, "joystick");
    // Entering joystick mode starts from rest, although the route step before it had the mover
    // under way.
    EXPECT_EQ(s.speed, 0.0);
    EXPECT_FALSE(s.route);
    ASSERT_TRUE(s.joystick);
    // The heading is normalised into the compass range: -90 + 360 = 270.
    EXPECT_EQ(s.joystick->heading, 270.0);
    EXPECT_TRUE(s.joystick->active);
    with_state(rig.mover, [](MoverCore& c) { EXPECT_EQ(c._profile.name, "bike"); });
    // Staying in joystick mode keeps the profile and speed.
    _step_joystick(rig.mover, 0.5);
    rig.mover.joystick(0, true, 100);
    with_state(rig.mover, [](MoverCore& c) {
        // The profile is chosen on entry only: the first call's 20 km/h gave bike, and 100 km/h in
        // the same mode leaves it alone.
        EXPECT_EQ(c._profile.name, "bike");
        EXPECT_GT(c._v.load(), 0.0);
    });
}

TEST(motion_mover, JoystickAcceleratesSteersAndCoastsToAStop) {
    Rig rig;
    rig.mover.teleport(41, 29, true);
    rig.mover.joystick(90, true, 10);  // run profile: accel 1.0, decel 1.5
    // Distances are measured on the true point, since the delivered position also carries the
    // random drift.
    const LatLon start = *with_state(rig.mover, [](MoverCore& c) { return c._true; });
    _step_joystick(rig.mover, 0.25);
    double v = with_state(rig.mover, [](MoverCore& c) { return c._v.load(); });
    EXPECT_DOUBLE_EQ(v, 0.25);
    with_state(rig.mover, [&](MoverCore& c) {
        EXPECT_EQ(c._heading, 90.0);
        // The speed is updated before the move: 0.25 s at 1.0 m/s² gives 0.25 m/s, and that new
        // speed over the same 0.25 s covers 0.0625 m.
        EXPECT_NEAR(distance_m(start, *c._true), 0.25 * 0.25, 1e-6);
        EXPECT_NEAR(bearing_deg(start, *c._true), 90.0, 1e-6);
    });
    for (int i = 0; i < 20; ++i) _step_joystick(rig.mover, 0.25);
    // Twenty more steps are 5 s, enough to gain 5 m/s, so the speed has been held at the cap of
    // about 2.78 m/s.
    EXPECT_DOUBLE_EQ(with_state(rig.mover, [](MoverCore& c) { return c._v.load(); }), 10 / 3.6);
    // Released: slows by decel * 1.5 per second.
    rig.mover.joystick(90, false, 10);
    _step_joystick(rig.mover, 0.25);
    EXPECT_NEAR(with_state(rig.mover, [](MoverCore& c) { return c._v.load(); }),
                10 / 3.6 - 1.5 * 1.5 * 0.25, 1e-12);
    for (int i = 0; i < 20; ++i) _step_joystick(rig.mover, 0.25);
    // Each step takes off 0.5625 m/s, so twenty of them would go far below zero; the speed has to
    // end at exactly 0.
    EXPECT_EQ(with_state(rig.mover, [](MoverCore& c) { return c._v.load(); }), 0.0);
    // Without natural motion the speed jumps.
    rig.mover.teleport(41, 29, false);
    rig.mover.joystick(0, true, 10);
    _step_joystick(rig.mover, 0.25);
    EXPECT_DOUBLE_EQ(with_state(rig.mover, [](MoverCore& c) { return c._v.load(); }), 10 / 3.6);
}

TEST(motion_mover, StopAndForget) {
    Rig rig;
    rig.mover.start_route(straight(2, 1000), 5, "once", true);
    for (int i = 0; i < 3; ++i) _step_route(rig.mover, 1.0);
    const auto heading = rig.mover.snapshot().heading;
    rig.mover.pause(true);
    rig.rec->clear();
    // Stopping a paused route has to clear the pause as well, and it delivers an update without
    // sending a point.
    rig.mover.stop();
    EXPECT_EQ(rig.rec->send_count(), 0u);
    auto s = rig.rec->updates().back().snapshot;
    EXPECT_EQ(s.mode, "static");
    EXPECT_EQ(s.speed, 0.0);
    EXPECT_FALSE(s.paused);
    EXPECT_FALSE(s.route);
    // The next static step drops the sideways offset.
    _step_static(rig.mover, 1.0);
    with_state(rig.mover, [](MoverCore& c) {
        EXPECT_EQ(*c.position, offset_m(*c._true, c._gps_e.x, c._gps_n.x));
    });

    // stop from static or idle keeps the mode.
    rig.mover.stop();
    EXPECT_EQ(rig.mover.snapshot().mode, "static");

    // forget keeps the last speed and heading in the idle snapshot.
    rig.mover.start_route(straight(2, 1000), 5, "once", false);
    _step_route(rig.mover, 1.0);
    rig.mover.forget();
    s = rig.mover.snapshot();
    EXPECT_EQ(s.mode, "idle");
    EXPECT_FALSE(s.position);
    // Without natural motion one step reaches the full speed, and the snapshot reports it in km/h,
    // not in the core's m/s.
    EXPECT_EQ(s.speed, 5.0);
    // Comparable with the heading saved from the first route because both routes run due north
    // from the same point.
    EXPECT_EQ(s.heading, heading);
    EXPECT_FALSE(rig.mover.position());
}

TEST(motion_mover, CommandsAfterShutdownStillDeliver) {
    Rig rig(MoverLoop::run);
    rig.mover.shutdown();
    rig.mover.teleport(41, 29, false);
    // The point is already recorded when teleport returns, with the loop shut down, so a command's
    // delivery does not depend on the run thread.
    EXPECT_EQ(rig.rec->send_count(), 1u);
    EXPECT_EQ(rig.mover.snapshot().mode, "static");
}

TEST(motion_mover, CallbacksRunWithoutTheLock) {
    // A callback that reads the mover would deadlock on the non-recursive lock
    // if it were held during delivery.
    std::shared_ptr<Mover> mover;
    int reads = 0;
    // The callbacks capture the pointer by reference because it is still null while the mover is
    // being built. They may only run after this assignment, and the first delivery comes from
    // teleport below.
    mover = std::make_shared<Mover>(
        [&](double, double) { reads += mover->position() ? 1 : 0; },
        [&](const MotionSnapshot&) { reads += mover->snapshot().mode.empty() ? 0 : 1; },
        MoverLoop::off);
    mover->teleport(41, 29, true);
    _step_static(*mover, 1.0);
    mover->start_route(straight(2, 100), 5, "once", true);
    _step_route(*mover, 1.0);
    mover->stop();
    // Two reads each (a send and an update) for teleport, the static step, start_route and the
    // route step, and one for stop, which only updates: 9 in all.
    EXPECT_EQ(reads, 2 + 2 + 2 + 2 + 1);
}

}  // namespace
}  // namespace yolvara::motion
