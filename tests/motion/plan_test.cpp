// Building route cycles and planning their constraints.
#include "motion_test_util.hpp"
#include "yolvara/motion/detail/mover_core.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

namespace yolvara::motion {
namespace {

using detail::_build_cycle;
using detail::merge_waypoints;
using detail::MoverCore;
using detail::with_state;
using testing::bend;
using testing::ORIGIN;
using testing::Rig;
using testing::straight;

// Plans `pts` as a route with the given profile and natural flag, as
// start_route does, and returns the planned list.
std::vector<Waypoint> plan(Mover& m, const std::vector<LatLon>& pts, const Profile& profile,
                           bool natural, const std::string& mode = "once") {
    // The inputs go straight into the core, because _build_cycle is given just the mover and the
    // mode and takes the rest from this state. Clearing the limits keeps the road speeds of an
    // earlier route out of the plan.
    with_state(m, [&](MoverCore& c) {
        c._base_route = pts;
        c._base_limits.reset();
        c._profile = profile;
        c._natural = natural;
    });
    _build_cycle(m, mode);
    // The lambda returns by value, so a test holds its own copy of the list while later calls plan
    // again on the same mover.
    return with_state(m, [](MoverCore& c) { return c._constraints; });
}

// The expected speeds follow v = sqrt(a * arc / turn), with the turn in radians, the arc as both
// legs together and a sideways acceleration a of 1.5, 2.5, 2.0 and 2.4 m/s² for the four profiles.
// For a walker at 90 degrees with 8 m legs: sqrt(1.5 * 16 / 1.571) = 3.91 m/s. Longer legs or a
// gentler turn raise the speed.
TEST(motion_plan, CornerSpeedTable) {
    struct Row {
        const char* corner;
        double leg_m, turn_deg;
        double expected[4];  // walk, run, bike, car, m/s
    } rows[] = {
        {"90 deg, neighbours 8 m", 8, 90, {3.91, 5.05, 4.51, 4.94}},
        {"45 deg, neighbours 8 m", 8, 45, {5.53, 7.14, 6.38, 6.99}},
        {"180 deg turn-around", 8, 180, {2.76, 3.57, 3.19, 3.50}},
        {"90 deg, neighbours 50 m", 50, 90, {9.77, 12.62, 11.28, 12.36}},
    };
    Rig rig;
    for (const Row& r : rows) {
        for (std::size_t p = 0; p < 4; ++p) {
            SCOPED_TRACE(std::string(r.corner) + " " + std::string(PROFILES[p].name));
            // Without natural motion no random stop can replace the corner speed, so each row has
            // one exact answer.
            const auto list = plan(rig.mover, bend(r.leg_m, r.turn_deg), PROFILES[p], false);
            // One entry for the corner and one for the end stop. The assertion comes first because
            // the lines below index both.
            ASSERT_EQ(list.size(), 2u);
            EXPECT_NEAR(list[0].at, r.leg_m, 1e-6);
            EXPECT_NEAR(list[0].vmax, r.expected[p], 0.01);
            EXPECT_EQ(list[0].wait, 0.0);
            EXPECT_NEAR(list[1].at, 2 * r.leg_m, 1e-6);
            EXPECT_EQ(list[1].vmax, 0.0);
        }
    }
}

TEST(motion_plan, BendsUnderTwelveDegreesGetNoCorner) {
    Rig rig;
    // Turns just around the threshold; the planner's cheap pre-filter must
    // not change which side of 12 degrees they fall on.
    for (double target : {0.0, 5.0, 11.9, 11.95, 11.99999, 12.0, 12.00001, 13.0, 30.0}) {
        std::vector<LatLon> pts = bend(20.0, target);
        // Nudge the last point so that the computed turn angle is the target
        // (or, for 12, at least 12) in the planner's own arithmetic.
        double turn = target;
        auto angle_of = [](const std::vector<LatLon>& p) {
            return turn_angle(bearing_deg(p[0], p[1]), bearing_deg(p[1], p[2]));
        };
        // Rounding in destination and bearing_deg can leave a requested 12 degrees a hair below
        // 12, which would land on the wrong side of the limit. Targets under 12 need no nudge: the
        // closest, 11.99999, is still 1e-5 away, far more than the rounding error.
        while (target >= 12.0 && angle_of(pts) < target) {
            turn += 1e-12;
            pts[2] = destination(pts[1], turn, 20.0);
        }
        const double angle = angle_of(pts);
        ASSERT_NEAR(angle, target, 1e-6);
        const auto list = plan(rig.mover, pts, PROFILES[0], false);
        // The limit itself counts as a corner: exactly 12 degrees gives two entries, anything less
        // just the end stop. The expectation uses the computed angle, not the requested one.
        EXPECT_EQ(list.size(), angle < 12.0 ? 1u : 2u) << "turn of " << angle;
    }
}

// A group spans less than 3 m measured from its first entry, not from its latest one. So 101.5 and
// 102.9 join 100.0, while 103.2 starts a new group although it is 0.3 m past 102.9. A group keeps
// the first position, the lowest speed min(5, 3.5, 6) = 3.5 and the longest wait max(0, 4, 9) = 9.
// This relies on input sorted by position.
TEST(motion_plan, MergeExample) {
    const std::vector<Waypoint> sorted = {
        {100.0, 5.0, 0.0}, {101.5, 3.5, 4.0}, {102.9, 6.0, 9.0}, {103.2, 0.0, 2.0}};
    const auto merged = merge_waypoints(sorted);
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].at, 100.0);
    EXPECT_EQ(merged[0].vmax, 3.5);
    EXPECT_EQ(merged[0].wait, 9.0);
    EXPECT_EQ(merged[1].at, 103.2);
    EXPECT_EQ(merged[1].vmax, 0.0);
    EXPECT_EQ(merged[1].wait, 2.0);
}

TEST(motion_plan, CycleShapesAndLimits) {
    const std::vector<LatLon> abc = {ORIGIN, destination(ORIGIN, 0, 100),
                                     destination(destination(ORIGIN, 0, 100), 90, 100)};
    // The last point lies half a metre from the first, near enough to count as closed, so the loop
    // must not add another closing point.
    const std::vector<LatLon> closed = {abc[0], abc[1], abc[2], offset_m(abc[0], 0.5, 0.0)};
    // `points`, `limits` and `mode` go in; `route` and `route_limits` are the cycle expected from
    // them. Limits belong to segments, so n points need n - 1 of them, and any other count drops
    // them all. A loop's closing segment repeats the last limit, {5, 6} to {5, 6, 6}, and pingpong
    // mirrors them to {5, 6, 6, 5}.
    struct Row {
        const char* name;
        std::vector<LatLon> points;
        std::vector<double> limits;
        std::string mode;
        std::vector<LatLon> route;
        std::optional<std::vector<double>> route_limits;
    } rows[] = {
        {"once", abc, {5, 6}, "once", abc, std::vector<double>{5, 6}},
        {"loop closes",
         abc,
         {5, 6},
         "loop",
         {abc[0], abc[1], abc[2], abc[0]},
         std::vector<double>{5, 6, 6}},
        {"loop of two", {abc[0], abc[1]}, {5}, "loop", {abc[0], abc[1]}, std::vector<double>{5}},
        {"loop already closed", closed, {5, 6, 7}, "loop", closed, std::vector<double>{5, 6, 7}},
        {"pingpong",
         abc,
         {5, 6},
         "pingpong",
         {abc[0], abc[1], abc[2], abc[1], abc[0]},
         std::vector<double>{5, 6, 6, 5}},
        {"other text", abc, {5, 6}, "zigzag", abc, std::vector<double>{5, 6}},
        {"limits of wrong count", abc, {5}, "loop", {abc[0], abc[1], abc[2], abc[0]}, std::nullopt},
        {"empty limits",
         abc,
         {},
         "pingpong",
         {abc[0], abc[1], abc[2], abc[1], abc[0]},
         std::nullopt},
    };
    // One mover for all rows: each cycle is built in the previous one's buffers.
    Rig rig;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        rig.mover.start_route(r.points, 5.0, r.mode, false, r.limits);
        with_state(rig.mover, [&](MoverCore& c) {
            EXPECT_EQ(c._route, r.route);
            EXPECT_EQ(c._limits, r.route_limits);
            // The mode text is kept as given, so "zigzag" stays readable here although its route
            // is built like "once".
            EXPECT_EQ(c._route_mode, r.mode);
            ASSERT_EQ(c._cum.size(), c._route.size());
            EXPECT_EQ(c._cum[0], 0.0);
            // _cum[i] is the distance from the start to point i. Subtracting two running sums can
            // lose the last bits, hence the comparison within a few units in the last place
            // instead of an exact one.
            for (std::size_t i = 1; i < c._cum.size(); ++i) {
                EXPECT_DOUBLE_EQ(c._cum[i] - c._cum[i - 1],
                                 distance_m(c._route[i - 1], c._route[i]));
            }
            EXPECT_EQ(c._constraints.back().at, c._cum.back());
        });
    }
}

TEST(motion_plan, ShortRouteAfterALongOneKeepsNoLargeBuffers) {
    Rig rig;
    // Pingpong turns 20000 points into a cycle of 39999, so every buffer has grown large before
    // the short route arrives.
    rig.mover.start_route(straight(20000, 10.0), 60, "pingpong", true,
                          std::vector<double>(19999, 10.0));
    rig.mover.start_route(straight(3, 10.0), 60, "once", true);
    with_state(rig.mover, [](MoverCore& c) {
        EXPECT_EQ(c._route.size(), 3u);
        EXPECT_FALSE(c._limits);
        // Clearing a vector keeps its capacity, so checking sizes alone would not notice the
        // memory of the long route being held on to. The bounds leave room for about a thousand
        // spare elements, far below 39999.
        EXPECT_LE(c._route.capacity(), 2 * 4 + 1024u);
        EXPECT_LE(c._cum.capacity(), 2 * 3 + 1024u);
        EXPECT_LE(c._constraints.capacity(), 64u);
    });
}

TEST(motion_plan, CornersAtTurnAroundButNotWhereTheLoopCloses) {
    Rig rig;
    const std::vector<LatLon> abc = {ORIGIN, destination(ORIGIN, 0, 100),
                                     destination(destination(ORIGIN, 0, 100), 90, 100)};
    // pingpong: corners at B (there), C (turn-around, ~180 deg), B (back).
    auto list = plan(rig.mover, abc, PROFILES[0], false, "pingpong");
    ASSERT_EQ(list.size(), 4u);
    EXPECT_NEAR(list[1].at, 200.0, 1e-6);
    EXPECT_NEAR(list[1].vmax, std::sqrt(1.5 * 200.0 / std::numbers::pi), 0.01);  // arc 200 m
    // loop: the closing point is the cycle's first and last point: no corner there.
    list = plan(rig.mover, abc, PROFILES[0], false, "loop");
    const double total = with_state(rig.mover, [](MoverCore& c) { return c._cum.back(); });
    // The cycle is 100 + 100 + 141.4 m long. Passing A would mean a turn of 135 degrees, far above
    // the 12 degree limit, yet the plan has no entry at 0 and the end stop is the only one at
    // 341.4 m.
    ASSERT_EQ(list.size(), 3u);  // B, C, end
    EXPECT_NEAR(list[0].at, 100.0, 1e-6);
    EXPECT_NEAR(list[1].at, 200.0, 1e-6);
    EXPECT_EQ(list[2].at, total);
}

TEST(motion_plan, TwoPointsHaveOnlyTheEndStop) {
    Rig rig;
    for (const Profile& p : PROFILES) {
        // There is no interior point to form a corner, and 150 m is too short for a walker's rest
        // even with natural motion on.
        const auto list = plan(rig.mover, straight(2, 150.0), p, true);
        ASSERT_EQ(list.size(), 1u) << p.name;
        EXPECT_NEAR(list[0].at, 150.0, 1e-6);
        EXPECT_EQ(list[0].vmax, 0.0);
        EXPECT_EQ(list[0].wait, 0.0);
    }
}

TEST(motion_plan, PointsNearTheEndsAndRepeatedPoints) {
    Rig rig;
    // An interior point 0.3 m from the start: its span behind is under 0.5 m.
    std::vector<LatLon> pts = {ORIGIN, destination(ORIGIN, 90, 0.3)};
    pts.push_back(destination(pts[1], 0, 50));
    // The turn here is about 90 degrees, but with so short a span behind it the point gets no
    // corner, and the end stop alone remains.
    EXPECT_EQ(plan(rig.mover, pts, PROFILES[0], false).size(), 1u);

    // A repeated corner point: both copies find the same neighbours and merge.
    const std::vector<LatLon> b = bend(30.0, 90.0);
    const auto list = plan(rig.mover, {b[0], b[1], b[1], b[2]}, PROFILES[0], false);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_NEAR(list[0].at, 30.0, 1e-6);
    // A zero-length arc between the two copies would give a corner speed of 0, which means a stop.
    // The real neighbours, 30 m to each side, give about 7.57 m/s.
    EXPECT_GT(list[0].vmax, 0.0);

    // A corner 2 m before the end merges with the end stop, which lies there.
    const std::vector<LatLon> hook = {ORIGIN, destination(ORIGIN, 0, 20),
                                      destination(destination(ORIGIN, 0, 20), 90, 2)};
    const auto end = plan(rig.mover, hook, PROFILES[0], false);
    ASSERT_EQ(end.size(), 1u);
    // The merged entry sits at the corner, the first of its group, so a plan's last stop can lie
    // short of the route's end, here 20 m of 22 m.
    EXPECT_NEAR(end[0].at, 20.0, 1e-6);
    EXPECT_EQ(end[0].vmax, 0.0);
}

TEST(motion_plan, RestPausesForWalkersOnly) {
    Rig rig;
    // 150 m: the first candidate lies at 180 m or more.
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(plan(rig.mover, straight(2, 150.0), PROFILES[0], true).size(), 1u);
    }
    // 5 km: pauses appear, each at least 20 m before the end, waiting 3 to 14 s.
    int pauses = 0;
    for (int i = 0; i < 20; ++i) {
        const auto list = plan(rig.mover, straight(2, 5000.0), PROFILES[0], true);
        // Stopping one short of the size leaves out the end stop, which has speed 0 but is no
        // rest.
        for (std::size_t k = 0; k + 1 < list.size(); ++k) {
            ++pauses;
            EXPECT_EQ(list[k].vmax, 0.0);
            EXPECT_GE(list[k].at, 180.0);
            EXPECT_LT(list[k].at, 5000.0 - 20.0);
            EXPECT_GE(list[k].wait, 3.0);
            EXPECT_LE(list[k].wait, 14.0);
        }
        // Without natural motion, never.
        EXPECT_EQ(plan(rig.mover, straight(2, 5000.0), PROFILES[0], false).size(), 1u);
        // Cyclists and drivers never rest.
        EXPECT_EQ(plan(rig.mover, straight(2, 5000.0), PROFILES[3], true).size(), 1u);
    }
    // Twenty runs must give more than one pause per 5 km on average; a single run may hold fewer.
    EXPECT_GT(pauses, 20);
}

TEST(motion_plan, SharpCornersBecomeTrafficStopsByChance) {
    Rig rig;
    struct Row {
        // `turn` is the profile's stop angle in degrees, `chance` the share of such corners that
        // become stops, and `lo` to `hi` the range of the wait in seconds.
        std::size_t profile;
        double turn, chance, lo, hi;
    } rows[] = {{2, 60.0, 0.18, 3, 15}, {3, 50.0, 0.32, 8, 45}};
    for (const Row& r : rows) {
        int stops = 0;
        const int runs = 400;
        for (int i = 0; i < runs; ++i) {
            const auto list = plan(rig.mover, bend(50.0, r.turn + 0.5), PROFILES[r.profile], true);
            ASSERT_EQ(list.size(), 2u);
            if (list[0].wait != 0.0) {
                ++stops;
                EXPECT_EQ(list[0].vmax, 0.0);
                EXPECT_GE(list[0].wait, r.lo);
                EXPECT_LE(list[0].wait, r.hi);
            } else {
                EXPECT_GE(list[0].vmax, PROFILES[r.profile].min_corner);
            }
        }
        // With 400 runs the standard deviation of the share is at most about 0.023 (for 0.32), so
        // a tolerance of 0.1 is more than four deviations wide and rarely fails by chance.
        EXPECT_NEAR(static_cast<double>(stops) / runs, r.chance, 0.1);
        // Just under the profile's stop angle: never a stop.
        for (int i = 0; i < 50; ++i) {
            // 59.5 and 49.5 degrees are still well over 12, so entry 0 is the corner and not the
            // end stop, whose wait is 0 as well.
            EXPECT_EQ(plan(rig.mover, bend(50.0, r.turn - 0.5), PROFILES[r.profile], true)[0].wait,
                      0.0);
        }
    }
}

TEST(motion_plan, PlanInvariantsOnARoadLikeRoute) {
    // Points 5 to 20 m apart, turning often, driven by car with natural motion.
    std::vector<LatLon> pts = {ORIGIN};
    double heading = 0.0;
    for (int i = 1; i < 3000; ++i) {
        // In twelve points the heading gains 9 * 3 - 2 * 20 + 95 = 82 degrees. It is never
        // wrapped, so destination has to take headings far above 360.
        heading += (i % 4 == 0) ? ((i % 12 == 0) ? 95.0 : -20.0) : 3.0;
        // The product modulo 16 is whole and runs through 0 to 15, which gives the spacing of 5 to
        // 20 m without random input.
        pts.push_back(destination(pts.back(), heading, 5.0 + (i * 7) % 16));
    }
    Rig rig;
    for (const char* mode : {"once", "loop", "pingpong"}) {
        // Natural motion makes the stops random, so the loop below checks rules that hold for any
        // draw instead of fixed values.
        const auto list = plan(rig.mover, pts, PROFILES[3], true, mode);
        const double total = with_state(rig.mover, [](MoverCore& c) { return c._cum.back(); });
        ASSERT_FALSE(list.empty());
        for (std::size_t k = 0; k < list.size(); ++k) {
            EXPECT_GE(list[k].at, 0.0);
            EXPECT_LE(list[k].at, total);
            if (k > 0) {
                EXPECT_GE(list[k].at - list[k - 1].at, 3.0);
            }
            EXPECT_TRUE(list[k].vmax == 0.0 || list[k].vmax >= PROFILES[3].min_corner);
            // A wait needs a standstill: an entry that can be passed at speed has no waiting time.
            EXPECT_TRUE(list[k].wait == 0.0 || list[k].vmax == 0.0);
        }
        EXPECT_EQ(list.back().vmax, 0.0);
        EXPECT_LT(total - list.back().at, 3.0);
    }
}

}  // namespace
}  // namespace yolvara::motion
