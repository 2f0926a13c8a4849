/*
 * Checks geometry on a sphere: distance, bearing, floored remainder, destination, metre offset and
 * turn angle. The tests share no state; most of them pass a table of inputs through one function
 * and check the value together with the range it has to stay in. The destination test reads its
 * results back through distance_m and bearing_deg, so an error in either of those shows up there
 * too. Angles are in degrees and lengths in metres.
 */
#include "yolvara/motion/geo.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace yolvara::motion {
namespace {

TEST(motion_geo, DistanceTable) {
    const double pi_r = std::numbers::pi * EARTH_RADIUS_M;
    struct Row {
        LatLon a, b;
        double expected_m, tolerance_m;
    } rows[] = {
        {{41, 29}, {41, 29}, 0.0, 0.0},
        {{0, 0}, {1, 0}, pi_r / 180.0, 1e-6},  // one degree of a meridian, ~111.2 km
        {{50, 10}, {51, 10}, pi_r / 180.0, 1e-6},
        {{0, 0}, {0, 90}, pi_r / 2.0, 1e-6},
        {{0, 0}, {0, 180}, pi_r, 1e-6},  // antipodal: finite, not NaN
        {{45, 0}, {-45, 180}, pi_r, 1e-6},
        {{0, 179.9995}, {0, -179.9995}, pi_r / 180.0 * 0.001, 1e-6},  // across the antimeridian
    };
    for (const Row& r : rows) {
        const double d = distance_m(r.a, r.b);
        EXPECT_NEAR(d, r.expected_m, r.tolerance_m) << r.a.lat << "," << r.a.lon;
        EXPECT_GE(d, 0.0);
        EXPECT_DOUBLE_EQ(distance_m(r.b, r.a), d);
    }
    // The expected values in the table scale with EARTH_RADIUS_M, so they cannot reveal a changed
    // radius; this literal pins the constant itself.
    EXPECT_NEAR(distance_m({0, 0}, {1, 0}), 111194.93, 0.01);
}

TEST(motion_geo, BearingTableStaysInRange) {
    struct Row {
        LatLon a, b;
        double expected;
    } rows[] = {
        {{41, 29}, {42, 29}, 0.0},       {{0, 29}, {0, 30}, 90.0},  {{41, 29}, {40, 29}, 180.0},
        {{0, 29}, {0, 28}, 270.0},       {{41, 29}, {41, 29}, 0.0},  // identical points
        {{0, 179.9}, {0, -179.9}, 90.0},                             // east across the antimeridian
    };
    // A result just below 360 would fail the rows that expect 0, so due north and identical points
    // have to come out at 0 or a hair above it.
    for (const Row& r : rows) EXPECT_NEAR(bearing_deg(r.a, r.b), r.expected, 1e-9);

    // Just west of north comes out just below 360, never 360 itself.
    const double b = bearing_deg({41, 29}, {42, 29 - 1e-12});
    EXPECT_LT(b, 360.0);
    EXPECT_GT(b, 359.9);
}

TEST(motion_geo, FlooredRemainder) {
    struct Row {
        double x, expected;
    } rows[] = {{0, 0},      {359.5, 359.5}, {360, 0},      {-1, 359},
                {-361, 359}, {725, 5},       {-1e-20, 0.0},  // rounds to 360.0: returned as 0
                {-0.0, 0.0}};
    for (const Row& r : rows) {
        const double m = floor_mod(r.x, 360.0);
        EXPECT_EQ(m, r.expected) << r.x;
        // EXPECT_EQ takes -0.0 as equal to 0.0, so the sign needs a check of its own.
        EXPECT_FALSE(std::signbit(m)) << r.x;
        EXPECT_LT(m, 360.0);
    }
}

TEST(motion_geo, DestinationTable) {
    // Round trip: the distance and bearing come back.
    const LatLon origin{41.0, 29.0};
    for (double bearing : {0.0, 45.0, 90.0, 200.0, 359.0}) {
        const LatLon p = destination(origin, bearing, 1234.5);
        EXPECT_NEAR(distance_m(origin, p), 1234.5, 1e-6);
        EXPECT_NEAR(bearing_deg(origin, p), bearing, 1e-6);
    }
    // Across the antimeridian the longitude wraps into [-180, 180).
    const LatLon east = destination({0, 179.99}, 90.0, 20000.0);
    // 20 km is about 0.18 degrees on the equator: 179.99 becomes 180.17, which wraps to about
    // -179.83.
    EXPECT_GE(east.lon, -180.0);
    EXPECT_LT(east.lon, -179.8);
    // Distance 0 returns the origin; longitude 180 comes back as -180.
    const LatLon same = destination({10, 20}, 123.0, 0.0);
    EXPECT_NEAR(same.lat, 10.0, 1e-12);
    EXPECT_NEAR(same.lon, 20.0, 1e-12);
    EXPECT_EQ(destination({10, 180}, 0.0, 0.0).lon, -180.0);
    // A pole-crossing distance stays finite.
    const LatLon over = destination({89.9, 0}, 0.0, 50000.0);
    EXPECT_TRUE(std::isfinite(over.lat));
    EXPECT_TRUE(std::isfinite(over.lon));
}

TEST(motion_geo, OffsetMetres) {
    const LatLon p{60.0, 10.0};
    const LatLon north = offset_m(p, 0.0, 111194.92664455873);
    EXPECT_NEAR(north.lat, 61.0, 1e-9);
    EXPECT_EQ(north.lon, 10.0);
    const LatLon east = offset_m(p, 10.0, 0.0);
    EXPECT_EQ(east.lat, 60.0);
    EXPECT_NEAR(distance_m(p, east), 10.0, 1e-3);
    // The longitude is not normalised.
    EXPECT_GT(offset_m({0, 179.99999}, 10.0, 0.0).lon, 180.0);
}

// The turn is the shorter way round: 350 and 10 differ by 340, which gives 360 - 340 = 20.
// Negative bearings are accepted too.
TEST(motion_geo, TurnAngleTable) {
    struct Row {
        double b1, b2, expected;
    } rows[] = {{350, 10, 20}, {10, 350, 20}, {0, 180, 180},
                {180, 0, 180}, {90, 90, 0},   {0, 90, 90},
                {270, 0, 90},  {-30, 30, 60}, {0, 359.9999999999999, 1e-13}};
    for (const Row& r : rows) {
        const double a = turn_angle(r.b1, r.b2);
        EXPECT_NEAR(a, r.expected, 1e-9) << r.b1 << " -> " << r.b2;
        EXPECT_GE(a, 0.0);
        EXPECT_LE(a, 180.0);
    }
}

}  // namespace
}  // namespace yolvara::motion
