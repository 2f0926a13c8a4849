// Snapshot roundings and the snapshot's JSON form.
#include "motion_test_util.hpp"
#include "yolvara/motion/detail/mover_core.hpp"
#include "yolvara/motion/snapshot_json.hpp"
#include "yolvara/system/json_lines.hpp"

#include <gtest/gtest.h>

namespace yolvara::motion {
namespace {

using detail::MoverCore;
using detail::with_state;
using testing::Rig;
using testing::straight;

TEST(motion_snapshot, RoundingToOneDecimalDecidesTiesOnTheExactValue) {
    struct Row {
        double x, expected;
    } rows[] = {
        {0.15, 0.1},   // stored as 0.1499999999999999944...
        {0.25, 0.2},   // an exact tie: to the even digit
        {0.35, 0.3},   // 0.34999999999999997779...
        {0.45, 0.5},   // 0.45000000000000001110...
        {0.75, 0.8},   // exact tie
        {1.25, 1.2},   // exact tie
        {2.675, 2.7},  // 2.67499999999999982236431605997495353221893310546875
        {5.0, 5.0},    {0.0, 0.0},
        {36.04, 36.0}, {59.96, 60.0},
        {-0.25, -0.2}, {-0.15, -0.1},
        {1e17, 1e17},  {0.04999999999999999, 0.0},  // just under a half: down
    };
    // Scaling by ten before rounding would fail here: 0.15 * 10 gives exactly 1.5 in floating
    // point, an apparent tie that goes to 2 and so to 0.2 instead of 0.1.
    for (const Row& r : rows) EXPECT_EQ(round_decimals_half_even(r.x, 1), r.expected) << r.x;
}

// Whole-number fields also send ties to the even digit, so 2.5 gives 2 and 3.5 gives 4. A heading
// is not wrapped after rounding: 359.5 is reported as 360, not 0.
TEST(motion_snapshot, HeadingSpeedAndWaitingRoundings) {
    struct Row {
        double heading;
        std::int64_t expected;
    } rows[] = {{0, 0}, {2.5, 2}, {3.5, 4}, {359.4, 359}, {359.5, 360}, {359.99, 360}, {0.5, 0}};
    Rig rig;
    // A route has to be active, since `waiting` is part of the route record, which is absent in
    // other modes.
    rig.mover.start_route(straight(2, 100), 5, "once", false);
    for (const Row& r : rows) {
        with_state(rig.mover, [&](MoverCore& c) { c._heading = r.heading; });
        EXPECT_EQ(rig.mover.snapshot().heading, r.expected) << r.heading;
    }
    struct Wait {
        double waiting;
        std::int64_t expected;
    } waits[] = {{0, 0}, {2.5, 2}, {3.5, 4}, {19.4, 19}, {0.5, 0}, {1.5, 2}};
    for (const Wait& w : waits) {
        with_state(rig.mover, [&](MoverCore& c) { c._waiting = w.waiting; });
        EXPECT_EQ(rig.mover.snapshot().route->waiting, w.expected) << w.waiting;
    }
    // _v is in m/s and the snapshot in km/h, hence the division by 3.6 on the way in.
    with_state(rig.mover, [](MoverCore& c) { c._v = 5.0 / 3.6; });
    EXPECT_EQ(rig.mover.snapshot().speed, 5.0);
    with_state(rig.mover, [](MoverCore& c) { c._v = 0.125 / 3.6; });  // 0.125 km/h
    EXPECT_EQ(rig.mover.snapshot().speed, round_decimals_half_even(0.125 / 3.6 * 3.6, 1));
}

TEST(motion_snapshot, JsonKeysInOrder) {
    Rig rig;
    using yolvara::json::dump;
    using yolvara::json::NonAscii;
    // A mover that was never placed has a null position, and the route and joystick keys are left
    // out altogether instead of being null.
    EXPECT_EQ(dump(to_json(rig.mover.snapshot()), NonAscii::raw),
              R"({"mode": "idle", "paused": false, "position": null, "speed": 0.0, "heading": 0})");

    MotionSnapshot route;
    route.mode = "route";
    route.position = LatLon{41.5, 29.25};
    route.speed = 4.3;
    route.heading = 360;
    route.route = RouteSnapshot{12.5, 100.0, 80.25, 20, "Trafikte bekliyor"};
    // The position becomes a two-element array, latitude first. The top-level heading is an
    // integer and prints without a decimal point, while whole doubles keep theirs, as in 100.0.
    EXPECT_EQ(dump(to_json(route), NonAscii::raw),
              R"({"mode": "route", "paused": false, "position": [41.5, 29.25], "speed": 4.3, )"
              R"("heading": 360, "route": {"traveled": 12.5, "total": 100.0, "eta": 80.25, )"
              R"("waiting": 20, "waitReason": "Trafikte bekliyor"}})");

    MotionSnapshot joy;
    joy.mode = "joystick";
    joy.paused = true;
    joy.position = LatLon{1.0, 2.0};
    joy.joystick = JoystickSnapshot{270.0, false};
    // The joystick's own heading is a double, so it prints as 270.0 next to the snapshot's integer
    // heading of 0.
    EXPECT_EQ(dump(to_json(joy), NonAscii::raw),
              R"({"mode": "joystick", "paused": true, "position": [1.0, 2.0], "speed": 0.0, )"
              R"("heading": 0, "joystick": {"heading": 270.0, "active": false}})");
}

// At most one sub-record is present at a time. Each call below switches the mode, and the record
// of the previous mode has to disappear with it.
TEST(motion_snapshot, SubRecordsFollowTheMode) {
    Rig rig;
    rig.mover.start_route(straight(2, 100), 5, "once", false);
    auto s = rig.mover.snapshot();
    EXPECT_TRUE(s.route);
    EXPECT_FALSE(s.joystick);
    EXPECT_EQ(s.route->wait_reason, "");
    rig.mover.joystick(45, true, 5);
    s = rig.mover.snapshot();
    EXPECT_FALSE(s.route);
    EXPECT_TRUE(s.joystick);
    rig.mover.stop();
    s = rig.mover.snapshot();
    EXPECT_FALSE(s.route);
    EXPECT_FALSE(s.joystick);
}

}  // namespace
}  // namespace yolvara::motion
