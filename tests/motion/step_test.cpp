// Route stepping, driven step by step with a dt.
#include "motion_test_util.hpp"
#include "yolvara/motion/detail/mover_core.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace yolvara::motion {
namespace {

using detail::_eta;
using detail::_point_at;
using detail::_step_route;
using detail::_target_speed;
using detail::MoverCore;
using detail::with_state;
using testing::bend;
using testing::ORIGIN;
using testing::Rig;
using testing::silence_speed_noise;
using testing::straight;

// Distance along the current cycle in metres; it goes back to 0 when a cycle starts over.
double traveled(Mover& m) {
    return with_state(m, [](MoverCore& c) { return c._traveled; });
}
// Speed in m/s. Reading _v through load() makes the lambda return a plain double.
double speed(Mover& m) {
    return with_state(m, [](MoverCore& c) { return c._v.load(); });
}

// The speed in km/h picks the profile, and only bike and car heed road speeds. Natural motion
// multiplies the road speed by 1.08, and the result has to exceed 1 m/s to count: 0.9 * 1.08 =
// 0.972 is ignored, 0.95 * 1.08 = 1.026 caps, and a plain 1.0 is ignored. The lower of road speed
// and the mover's own cap wins.
TEST(motion_step, RoadSpeedsForCyclistsAndDrivers) {
    struct Row {
        const char* name;
        double kmh;
        bool natural;
        double limit_ms;
        double expected;
    } rows[] = {
        {"bike, natural", 30, true, 5.0, 5.0 * 1.08},
        {"bike, exact", 30, false, 5.0, 5.0},
        {"run ignores road speeds", 14, true, 5.0, 14 / 3.6},
        {"walk ignores road speeds", 5, false, 0.5, 5 / 3.6},
        {"car, 0.9 m/s counts as missing", 40, true, 0.9, 40 / 3.6},
        {"car, 0.95 m/s caps", 40, true, 0.95, 0.95 * 1.08},
        {"car, 1.0 m/s without natural counts as missing", 40, false, 1.0, 40 / 3.6},
        {"car, road faster than the cap", 40, true, 30.0, 40 / 3.6},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Rig rig;
        rig.mover.start_route(straight(3, 500.0), r.kmh, "once", r.natural,
                              std::vector<double>{r.limit_ms, r.limit_ms});
        silence_speed_noise(rig.mover);
        // The target is where the speed is heading, not what the next step reaches, so it is
        // already at its full value while the mover still stands.
        EXPECT_DOUBLE_EQ(_target_speed(rig.mover, 1.0), r.expected);
    }
}

TEST(motion_step, RoadSpeedFollowsTheCurrentSegment) {
    Rig rig;
    rig.mover.start_route(straight(3, 500.0), 60, "once", false, std::vector<double>{15.0, 7.0});
    EXPECT_EQ(_target_speed(rig.mover, 1.0), 15.0);
    // Called for its side effect: it stores the segment it finds, and the target speed takes the
    // road limit of that stored segment. Without it the limit would stay at 15.
    _point_at(rig.mover, 700.0);  // locates the mover in segment 1
    EXPECT_EQ(_target_speed(rig.mover, 1.0), 7.0);
}

TEST(motion_step, LowestCap) {
    Rig rig;
    rig.mover.start_route(straight(2, 500.0), 0.5, "once", true);
    // 0.5 km/h is just 0.139 m/s, so natural motion lifts the target to its floor of 0.5 m/s.
    EXPECT_EQ(_target_speed(rig.mover, 1.0), 0.5);  // the floor, whatever the wobble
    rig.mover.start_route(straight(2, 500.0), 0.0, "once", false);
    // A requested speed of 0 is raised to 0.5 km/h, so the route still moves. The 0.5 m/s floor
    // does not apply without natural motion.
    EXPECT_DOUBLE_EQ(_target_speed(rig.mover, 1.0), 0.5 / 3.6);
}

TEST(motion_step, BrakingEnvelopeBeforeAStop) {
    Rig rig;
    rig.mover.start_route(straight(2, 1000.0), 60, "once", true);
    silence_speed_noise(rig.mover);
    // The plan is replaced after start_route, which builds one of its own, so that the distances
    // to the stops are known.
    with_state(rig.mover, [](MoverCore& c) {
        c._constraints = {{130.0, 0.0, 10.0}, {1000.0, 0.0, 0.0}};
        c._traveled = 100.0;
        c._v = 13.9;
    });
    // 30 m before a stop a car may go sqrt(2 * 2.8 * 29).
    EXPECT_NEAR(_target_speed(rig.mover, 1.0), std::sqrt(2 * 2.8 * 29), 1e-9);
    // Within the last metre: the creeping floor.
    with_state(rig.mover, [](MoverCore& c) { c._traveled = 129.5; });
    // The braking formula aims 1 m short of the stop, and with 0.5 m left that distance is used
    // up. The floor keeps the mover creeping on so that it still arrives.
    EXPECT_EQ(_target_speed(rig.mover, 1.0), 0.5);
    // Beyond the horizon (160 m for a car): not heeded.
    with_state(rig.mover, [](MoverCore& c) {
        c._traveled = 0.0;
        c._constraints = {{300.0, 0.0, 10.0}, {1000.0, 0.0, 0.0}};
    });
    EXPECT_DOUBLE_EQ(_target_speed(rig.mover, 1.0), 60 / 3.6);
    // A passed stop does not brake.
    with_state(rig.mover, [](MoverCore& c) {
        // A speed of -1 marks a stop as done. This one lies 30 m ahead, well within the horizon,
        // and if it were still heeded the target would be about 12.7 m/s instead of 16.7.
        c._constraints = {{30.0, -1.0, 10.0}, {1000.0, 0.0, 0.0}};
    });
    EXPECT_DOUBLE_EQ(_target_speed(rig.mover, 1.0), 60 / 3.6);
}

// Under natural motion a step changes the speed by a limited amount and then moves by the new
// speed times dt. The walker gains 0.6 m/s per second, and its third step would reach 1.8 but
// stops at the cap of 1.39, so it has covered 0.6 + 1.2 + 1.39 = 3.19 m.
TEST(motion_step, WalkerAcceleratesThenCarBrakes) {
    Rig rig;
    rig.mover.start_route(straight(2, 2000.0), 5, "once", true);
    silence_speed_noise(rig.mover);
    _step_route(rig.mover, 1.0);
    EXPECT_DOUBLE_EQ(speed(rig.mover), 0.6);
    _step_route(rig.mover, 1.0);
    EXPECT_DOUBLE_EQ(speed(rig.mover), 1.2);
    _step_route(rig.mover, 1.0);
    EXPECT_DOUBLE_EQ(speed(rig.mover), 5 / 3.6);  // the cap (its wobble silenced here)
    EXPECT_NEAR(traveled(rig.mover), 0.6 + 1.2 + speed(rig.mover), 1e-9);

    rig.mover.start_route(straight(2, 2000.0), 60, "once", true);
    silence_speed_noise(rig.mover);
    with_state(rig.mover, [](MoverCore& c) { c._v = 16.0; });
    rig.mover.set_speed(31);  // target 8.6 m/s: braking is capped at 2.8 * 1.6 per second
    _step_route(rig.mover, 1.0);
    EXPECT_NEAR(speed(rig.mover), 16.0 - 4.48, 1e-9);
    _step_route(rig.mover, 0.5);
    // Half a second allows half the braking, 2.24 m/s. The result of 9.28 is still above the
    // target of 8.61, so it is the braking limit that decides both steps.
    EXPECT_NEAR(speed(rig.mover), 16.0 - 4.48 - 2.24, 1e-9);
}

TEST(motion_step, TrafficStopWithTwentySecondWait) {
    Rig rig;
    rig.mover.start_route(straight(2, 500.0), 36, "once", true);
    with_state(rig.mover, [](MoverCore& c) {
        c._constraints = {{100.0, 0.0, 20.0}, {500.0, 0.0, 0.0}};
        c._traveled = 99.0;
        c._v = 1.0;
    });
    _step_route(rig.mover, 1.0);
    auto s = rig.mover.snapshot();
    ASSERT_TRUE(s.route);
    // Compared exactly, because arriving puts the mover on the stop itself and not somewhere near
    // it.
    EXPECT_EQ(traveled(rig.mover), 100.0);  // exactly on the stop
    EXPECT_EQ(s.speed, 0.0);
    EXPECT_EQ(s.route->waiting, 20);
    EXPECT_EQ(s.route->wait_reason, "Trafikte bekliyor");
    // The stop is marked as passed on arrival. Otherwise the mover, still standing on it when the
    // wait ends, could be held there again.
    EXPECT_EQ(with_state(rig.mover, [](MoverCore& c) { return c._constraints[0].vmax; }), -1.0);
    const auto heading = s.heading;

    // Each step takes its dt off the wait, so after i steps of 1 s 20 - i seconds remain.
    for (int i = 1; i <= 19; ++i) {
        _step_route(rig.mover, 1.0);
        s = rig.mover.snapshot();
        EXPECT_EQ(s.route->waiting, 20 - i);
        EXPECT_EQ(s.route->wait_reason, "Trafikte bekliyor");
        EXPECT_EQ(s.heading, heading);
    }
    _step_route(rig.mover, 1.0);  // the wait runs out: reason cleared, no move yet
    s = rig.mover.snapshot();
    EXPECT_EQ(s.route->waiting, 0);
    EXPECT_EQ(s.route->wait_reason, "");
    EXPECT_EQ(traveled(rig.mover), 100.0);
    _step_route(rig.mover, 1.0);
    EXPECT_GT(traveled(rig.mover), 100.0);
}

TEST(motion_step, RestPauseReasonAndDriftDuringAWait) {
    Rig rig;
    Mover& m = rig.mover;
    m.start_route(straight(2, 500.0), 5, "once", true);
    with_state(m, [](MoverCore& c) {
        c._constraints = {{50.0, 0.0, 5.0}, {500.0, 0.0, 0.0}};
        c._traveled = 49.5;
        c._v = 1.0;
    });
    _step_route(m, 1.0);
    EXPECT_EQ(m.snapshot().route->wait_reason, "Mola veriyor");
    // The reported position and the true one are separate: the first carries noise and a sideways
    // offset, the second is the point on the route and must not move during a wait.
    const auto before = m.position();
    const LatLon true_pos = with_state(m, [](MoverCore& c) { return *c._true; });
    _step_route(m, 1.0);
    // The reported point keeps drifting and keeps its sideways offset.
    EXPECT_NE(m.position(), before);
    EXPECT_EQ(with_state(m, [](MoverCore& c) { return *c._true; }), true_pos);
    const double side = with_state(m, [](MoverCore& c) { return c._side; });
    EXPECT_GT(distance_m(true_pos, *m.position()), 0.0);
    EXPECT_LT(distance_m(true_pos, *m.position()), side + 15.0);

    // The reason follows the profile current at arrival.
    with_state(m, [](MoverCore& c) {
        c._waiting = 0.0;
        c._constraints = {{60.0, 0.0, 5.0}, {500.0, 0.0, 0.0}};
        c._traveled = 59.9;
    });
    // 20 km/h makes the walker a cyclist before the next stop is reached, so the same kind of stop
    // now counts as traffic instead of a rest.
    m.set_speed(20.0);
    _step_route(m, 1.0);
    EXPECT_EQ(m.snapshot().route->wait_reason, "Trafikte bekliyor");
}

TEST(motion_step, OnceRouteEndsStaticInItsLastStep) {
    for (bool natural : {false, true}) {
        SCOPED_TRACE(natural ? "natural" : "exact");
        Rig rig;
        const auto pts = straight(2, 30.0);
        rig.mover.start_route(pts, 18, "once", natural);
        int steps = 0;
        // The limit of 100 steps turns a route that never ends into a failure instead of a hang;
        // 30 m at 5 m/s needs only a few.
        while (rig.mover.snapshot().mode == "route" && steps < 100) {
            _step_route(rig.mover, 1.0);
            ++steps;
        }
        ASSERT_LT(steps, 100);
        const auto updates = rig.rec->updates();
        const auto& last = updates.back().snapshot;
        EXPECT_EQ(last.mode, "static");
        EXPECT_EQ(last.speed, 0.0);
        EXPECT_FALSE(last.route);
        // The distance ends on the exact total in both variants, even where natural motion leaves
        // the delivered point a little off the route.
        EXPECT_EQ(traveled(rig.mover),
                  with_state(rig.mover, [](MoverCore& c) { return c._cum.back(); }));
        const LatLon delivered = rig.rec->sends().back().at;
        if (natural) {
            EXPECT_LT(distance_m(delivered, pts[1]), 20.0);
        } else {
            EXPECT_EQ(delivered, pts[1]);
        }
        // No more route steps.
        const auto count = rig.rec->send_count();
        // Stepping in static mode does nothing, so a step that comes late delivers no further
        // point.
        _step_route(rig.mover, 1.0);
        EXPECT_EQ(rig.rec->send_count(), count);
    }
}

// With a total of 0 every step is already at the end of the cycle. A once route finishes in its
// first step, while the repeating modes go on as a route at the same point. Comparing with ORIGIN
// also catches a NaN from dividing by a segment length of 0.
TEST(motion_step, ZeroLengthRoutes) {
    const std::vector<LatLon> same = {ORIGIN, ORIGIN, ORIGIN};
    {
        Rig rig;
        rig.mover.start_route(same, 5, "once", true);
        _step_route(rig.mover, 1.0);
        EXPECT_EQ(rig.mover.snapshot().mode, "static");
    }
    for (const char* mode : {"loop", "pingpong"}) {
        SCOPED_TRACE(mode);
        Rig rig;
        rig.mover.start_route(same, 36, mode, false);
        for (int i = 0; i < 5; ++i) {
            _step_route(rig.mover, 1.0);
            const auto s = rig.mover.snapshot();
            EXPECT_EQ(s.mode, "route");
            // Without natural motion the mover takes its full speed at once, with no acceleration
            // phase.
            EXPECT_EQ(s.speed, 36.0);
            EXPECT_EQ(rig.rec->sends().back().at, ORIGIN);
        }
    }
}

TEST(motion_step, LoopOfTwoPointsDeliversItsEndBeforeStartingOver) {
    const auto pts = straight(2, 20.0);
    {
        Rig rig;
        rig.mover.start_route(pts, 36, "loop", false);  // 10 m per 1 s step
        for (int i = 0; i < 6; ++i) _step_route(rig.mover, 1.0);
        const auto sends = rig.rec->sends();
        // One delivery comes from start_route itself and six from the steps.
        ASSERT_EQ(sends.size(), 7u);
        // Start, 10 m, B; then A again, and the same once more.
        const double at[] = {0, 10, 20, 0, 10, 20, 0};
        for (std::size_t i = 0; i < sends.size(); ++i) {
            EXPECT_NEAR(distance_m(pts[0], sends[i].at), at[i], 1e-6) << i;
        }
        EXPECT_EQ(sends[3].at, pts[0]);
        // On B the mover stands at the end of its cycle.
        const auto on_b = rig.rec->updates()[2].snapshot;
        EXPECT_EQ(on_b.speed, 0.0);
        ASSERT_TRUE(on_b.route);
        EXPECT_EQ(on_b.route->traveled, on_b.route->total);
    }
    // With natural motion, 25 m at 36 km/h: every cycle reaches B, and the
    // step after it starts over from A.
    Rig rig;
    // 25 m is no multiple of the 10 m covered in a full-speed step, so B is reached only if a step
    // is cut short at the end of the cycle. Carrying the rest over into the next one would skip
    // it.
    const auto far = straight(2, 25.0);
    rig.mover.start_route(far, 36, "loop", true);
    int visits = 0;
    bool was_on_b = false;
    for (int i = 0; i < 200; ++i) {
        _step_route(rig.mover, 1.0);
        const LatLon at = with_state(rig.mover, [](MoverCore& c) { return *c._true; });
        if (was_on_b) {
            EXPECT_EQ(at, far[0]) << i;
        }
        // The true position is used, because the delivered one is noisy under natural motion and
        // would seldom match B this closely.
        was_on_b = distance_m(at, far[1]) < 1e-6;
        visits += was_on_b;
    }
    EXPECT_GE(visits, 10);
    EXPECT_EQ(rig.mover.snapshot().mode, "route");
}

TEST(motion_step, RouteAcrossTheAntimeridianTakesTheShortWay) {
    // 84 m apart across the date line; every point between stays on it.
    struct Row {
        const char* name;
        LatLon a, b;
    } rows[] = {
        {"eastward", {41.0, 179.9995}, {41.0, -179.9995}},
        {"westward", {41.0, -179.9995}, {41.0, 179.9995}},
        {"from 180 itself", {-33.0, 180.0}, {-33.0, -179.999}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Rig rig;
        rig.mover.start_route({r.a, r.b}, 36, "once", false);
        const double total = distance_m(r.a, r.b);
        // A distance measured the long way round would be thousands of kilometres, so this makes
        // sure that the short way is the yardstick for the checks below.
        ASSERT_LT(total, 100.0);
        for (double f : {0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0}) {
            const LatLon p = _point_at(rig.mover, f * total).first;
            // Together with the next check this pins the point to the segment: its distances to
            // both ends have to add up to the total.
            EXPECT_NEAR(distance_m(r.a, p), f * total, 1e-3) << f;
            EXPECT_NEAR(distance_m(p, r.b), (1 - f) * total, 1e-3) << f;
            // Interpolating from 179.9995 eastward passes 180, so longitudes must be brought back
            // into the range before they are returned.
            EXPECT_GE(p.lon, -180.0);
            EXPECT_LE(p.lon, 180.0);
        }
        // Driven step by step, no delivered point leaves the segment.
        while (rig.mover.snapshot().mode == "route") _step_route(rig.mover, 1.0);
        for (const auto& send : rig.rec->sends()) EXPECT_LT(distance_m(r.a, send.at), total + 1e-3);
    }
    // The joystick crosses it too.
    Rig rig;
    rig.mover.teleport(41.0, 179.99999, false);
    rig.mover.joystick(90, true, 36);
    detail::_step_joystick(rig.mover, 1.0);
    const LatLon p = *rig.mover.position();
    // 10 m at this latitude is about 0.00012 degrees, which takes the longitude from 179.99999 to
    // about -179.99989.
    EXPECT_NEAR(distance_m({41.0, 179.99999}, p), 10.0, 1e-6);
    EXPECT_LT(p.lon, -179.99);
}

TEST(motion_step, PingpongTurnsAroundAndReturns) {
    Rig rig;
    const std::vector<LatLon> pts = {ORIGIN, destination(ORIGIN, 0, 100),
                                     destination(destination(ORIGIN, 0, 100), 90, 100)};
    rig.mover.start_route(pts, 60, "pingpong", true);  // 16.7 m/s; the turn-around allows 12.4
    double farthest = 0.0;
    bool restarted = false;
    double last = 0.0;
    double slowest_near_c = 100.0;
    for (int i = 0; i < 2000 && !restarted; ++i) {
        // Quarter-second steps cover at most about 4.2 m, so several samples fall into the 30 m
        // window around the turn at 200 m.
        _step_route(rig.mover, 0.25);
        const double t = traveled(rig.mover);
        farthest = std::max(farthest, t);
        // Distance only grows within a cycle, so a drop means that the cycle has started over.
        restarted = t < last;
        last = t;
        if (t > 185.0 && t < 215.0) slowest_near_c = std::min(slowest_near_c, speed(rig.mover));
    }
    EXPECT_TRUE(restarted);
    // The plan allows 12.4 m/s at the turn-around, and the margin covers samples taken beside it.
    // A chance traffic stop there only lowers the minimum further.
    EXPECT_LT(slowest_near_c, 14.0);  // from a cap of 16.7 m/s
    // The step that arrives at the end stop (total 400 m) restarts the cycle.
    EXPECT_GT(farthest, 395.0);
    EXPECT_EQ(rig.mover.snapshot().mode, "route");
}

TEST(motion_step, LoopRestartsWithAFreshPlanAndKeepsItsSpeed) {
    Rig rig;
    const std::vector<LatLon> square = {ORIGIN, destination(ORIGIN, 0, 200),
                                        destination(destination(ORIGIN, 0, 200), 90, 200),
                                        destination(ORIGIN, 90, 200)};
    rig.mover.start_route(square, 20, "loop", true);
    with_state(rig.mover, [](MoverCore& c) {
        c._traveled = c._cum.back() - 0.4;                   // within the end-of-cycle margin
        c._constraints = {{c._cum.back() - 100, 0.0, 0.0}};  // nothing ahead
        c._v = 3.0;
    });
    _step_route(rig.mover, 0.1);
    with_state(rig.mover, [](MoverCore& c) {
        EXPECT_EQ(c._traveled, 0.0);
        EXPECT_EQ(c._seg, 0u);
        EXPECT_GT(c._constraints.size(), 1u);
        EXPECT_EQ(c._constraints.back().at, c._cum.back());
        // The restart must not bring the mover to a halt: it came in at 3 m/s and goes on from
        // about there.
        EXPECT_GT(c._v.load(), 2.0);
        EXPECT_EQ(c._true, c._route[0]);
    });
}

TEST(motion_step, PausedRouteDoesNotStepAndResumesAtItsSpeed) {
    Rig rig;
    rig.mover.start_route(straight(2, 1000.0), 5, "once", false);
    _step_route(rig.mover, 1.0);
    const double v = speed(rig.mover);
    const double t = traveled(rig.mover);
    rig.mover.pause(true);
    const auto count = rig.rec->send_count();
    // The step is called directly, yet a paused mover neither moves nor delivers. The snapshot
    // goes on showing the speed it will resume with.
    _step_route(rig.mover, 1.0);
    EXPECT_EQ(rig.rec->send_count(), count);
    EXPECT_EQ(traveled(rig.mover), t);
    auto s = rig.mover.snapshot();
    EXPECT_TRUE(s.paused);
    EXPECT_EQ(s.speed, round_decimals_half_even(v * 3.6, 1));
    rig.mover.pause(false);
    _step_route(rig.mover, 1.0);
    EXPECT_NEAR(traveled(rig.mover), t + v, 1e-9);
}

// The running distances are 0, 100, 100 and 200. At 100 the lookup stays in segment 0 and takes
// its bearing, and 150 skips the zero-length segment 1, which has no direction. The last row goes
// back from segment 2 to 0, so the search must not only move forward.
TEST(motion_step, PointAtLocatesSegments) {
    Rig rig;
    const std::vector<LatLon> pts = {ORIGIN, destination(ORIGIN, 0, 100),
                                     destination(ORIGIN, 0, 100),  // a zero-length segment
                                     destination(destination(ORIGIN, 0, 100), 90, 100)};
    rig.mover.start_route(pts, 5, "once", false);
    struct Row {
        double d;
        std::size_t seg;
        double bearing;
    } rows[] = {{0, 0, 0}, {50, 0, 0}, {100, 0, 0}, {150, 2, 90}, {200, 2, 90}, {20, 0, 0}};
    for (const Row& r : rows) {
        const auto [p, bearing] = _point_at(rig.mover, r.d);
        EXPECT_EQ(with_state(rig.mover, [](MoverCore& c) { return c._seg; }), r.seg) << r.d;
        EXPECT_NEAR(bearing, r.bearing, 1e-6) << r.d;
        // Past the corner the straight line from the start no longer equals the way travelled, so
        // the second leg is measured from the corner and added to 100.
        const double along = r.d <= 100 ? distance_m(pts[0], p) : 100 + distance_m(pts[2], p);
        EXPECT_NEAR(along, r.d, 1e-3) << r.d;
    }
}

TEST(motion_step, EtaExamples) {
    Rig rig;
    // Walk at 5 km/h, 1000 m remaining, nothing ahead.
    rig.mover.start_route(straight(2, 1000.0), 5, "once", false);
    EXPECT_NEAR(_eta(rig.mover), 782.6, 0.05);
    EXPECT_NEAR(_eta(rig.mover), 1000.0 / (5.0 / 3.6 * 0.92), 1e-6);
    // At the lowest cap the divisor is the 0.3 m/s floor.
    rig.mover.set_speed(0.0);
    // The cap of 0.139 m/s times 0.92 is about 0.128, below the floor, so the estimate stays at
    // about 3333 s instead of growing to over 7800.
    EXPECT_NEAR(_eta(rig.mover), 1000.0 / 0.3, 1e-6);
    // Car at 50 km/h, 1000 m left, one 30 s stop ahead, 12 s of a wait left.
    rig.mover.start_route(straight(2, 1500.0), 50, "once", true);
    with_state(rig.mover, [](MoverCore& c) {
        c._traveled = c._cum.back() - 1000.0;
        c._constraints = {{100.0, -1.0, 25.0},  // behind: passed
                          {c._traveled + 200, 0.0, 30.0},
                          {c._cum.back(), 0.0, 0.0}};
        c._waiting = 12.0;
    });
    // Driving takes 1000 / (13.89 * 0.72) = 100 s, the stop ahead counts for 0.6 * 30 = 18 s and
    // the current wait for its full 12 s. The passed stop adds nothing.
    EXPECT_NEAR(_eta(rig.mover), 130.0, 1e-9);
    EXPECT_NEAR(rig.mover.snapshot().route->eta, 130.0, 1e-9);
}

TEST(motion_step, EtaSumsEveryWaitAheadOnLongPlans) {
    Rig rig;
    rig.mover.start_route(straight(2, 100000.0), 36, "once", false);
    with_state(rig.mover, [](MoverCore& c) {
        c._constraints.clear();
        // Stops every 50 m with waits of 0.1 to 0.7 s. The uneven waits make a sum that starts at
        // the wrong stop show up.
        for (int i = 1; i < 2000; ++i) c._constraints.push_back({i * 50.0, 0.0, 0.1 * (i % 7 + 1)});
        c._constraints.push_back({c._cum.back(), 0.0, 0.0});
    });
    // 50 and 50000 lie exactly on a stop, which no longer counts as ahead. 99949 and 99951 lie on
    // either side of the last wait at 99950.
    for (double at : {0.0, 50.0, 50000.0, 99000.0, 99949.0, 99951.0}) {
        const double eta = with_state(rig.mover, [&](MoverCore& c) {
            c._traveled = at;
            // The reference adds up every wait ahead one by one, so an estimate that got its sum
            // in another way would have to agree with it.
            double sum = 0.0;
            for (const Waypoint& w : c._constraints) {
                if (w.at > at) sum += w.wait;
            }
            return (c._cum.back() - at) / (c._speed_cap * 0.72) + 0.6 * sum;  // a car
        });
        // The tolerance is relative, since the estimates run from seconds to hours and adding in
        // another order changes the last digits.
        EXPECT_NEAR(_eta(rig.mover), eta, 1e-9 * eta) << at;
    }
}

}  // namespace
}  // namespace yolvara::motion
