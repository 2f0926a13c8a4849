// The planner and the stepper take shortcuts for long routes (a pre-filter of
// gentle bends, a ring of remembered bearings, binary searches by `at`, a
// table of stops). These tests hold them to a plain transcription of the
// rules on varied routes: the results must be identical, bit for bit.
#include "motion_test_util.hpp"
#include "yolvara/motion/detail/mover_core.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace yolvara::motion {
namespace {

using detail::_build_cycle;
using detail::MoverCore;
using detail::with_state;
using testing::Rig;

// `cum` holds the metres from the start to each point, under the point's own index. `constraints`
// is ordered by `at`, with neighbours at least 3 m apart.
struct Plain {
    std::vector<double> cum;
    std::vector<Waypoint> constraints;
};

// The planning rules written out directly, without natural motion.
Plain plain_plan(const std::vector<LatLon>& pts, const Profile& p) {
    Plain out;
    const std::size_t n = pts.size();
    out.cum.push_back(0.0);
    for (std::size_t i = 1; i < n; ++i)
        out.cum.push_back(out.cum.back() + distance_m(pts[i - 1], pts[i]));
    const auto& cum = out.cum;
    std::vector<Waypoint> list;
    for (std::size_t i = 1; i + 1 < n; ++i) {
        // Both legs of a bend reach out to the first point at least 8 m away, or to the route's
        // end. With points 3 m apart, j goes back three points, to 9 m.
        std::size_t j = i - 1;
        while (j > 0 && cum[i] - cum[j] < 8) --j;
        std::size_t k = i + 1;
        while (k < n - 1 && cum[k] - cum[i] < 8) ++k;
        // A leg this short can occur only near the ends of the route, where points repeat or
        // nearly so and the bearing would mean nothing.
        if (cum[i] - cum[j] < 0.5 || cum[k] - cum[i] < 0.5) continue;
        const double angle = turn_angle(bearing_deg(pts[j], pts[i]), bearing_deg(pts[i], pts[k]));
        if (angle < 12) continue;
        // The bend is taken as an arc of twice the shorter leg. Legs of 8 m and a turn of 90
        // degrees give 16 / 1.571, a radius of about 10.2 m; with a lateral limit of 2 that allows
        // about 4.5 m/s. The 0.05 floor has no effect here, as 12 degrees is already 0.209
        // radians.
        const double arc = 2 * std::min(cum[i] - cum[j], cum[k] - cum[i]);
        const double radius = std::max(arc / std::max(radians(angle), 0.05), 2.0);
        list.push_back({cum[i], std::max(p.min_corner, std::sqrt(p.lateral * radius)), 0.0});
    }
    list.push_back({cum.back(), 0.0, 0.0});
    std::stable_sort(list.begin(), list.end(),
                     [](const Waypoint& a, const Waypoint& b) { return a.at < b.at; });
    for (const Waypoint& w : list) {
        // The distance is measured from the entry kept, not from the last one merged: of 10, 12
        // and 14 m, 12 joins 10 but 14 starts a new entry. The merged entry keeps the earlier
        // position, so a bend less than 3 m before the end takes over the final stop.
        if (!out.constraints.empty() && w.at - out.constraints.back().at < 3) {
            Waypoint& last = out.constraints.back();
            last = {last.at, std::min(last.vmax, w.vmax), std::max(last.wait, w.wait)};
        } else {
            out.constraints.push_back(w);
        }
    }
    return out;
}

// A winding route: spacing from 0.2 to 30 m, repeated points, bends of all
// sizes with many just around 12 degrees.
std::vector<LatLon> winding(std::mt19937_64& gen, LatLon start, std::size_t n) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<LatLon> pts{start};
    double heading = 360.0 * unit(gen);
    while (pts.size() < n) {
        const double u = unit(gen);
        double turn = 0.0;
        // 30 % of the turns fall between 11.8 and 12.2 degrees, on both sides of the planner's
        // limit; 20 % go up to 180, 30 % up to 6, and the rest run straight on.
        if (u < 0.3) {
            turn = 11.8 + 0.4 * unit(gen);
        } else if (u < 0.5) {
            turn = 180.0 * unit(gen);
        } else if (u < 0.8) {
            turn = 6.0 * unit(gen);
        }
        heading += unit(gen) < 0.5 ? turn : -turn;
        const double v = unit(gen);
        // 5 % of the steps repeat the point, 15 % are 0.2 to 1.2 m and the others 1 to 30 m.
        const double step = v < 0.05 ? 0.0 : (v < 0.2 ? 0.2 + unit(gen) : 1.0 + 29.0 * unit(gen));
        pts.push_back(destination(pts.back(), heading, step));
    }
    return pts;
}

TEST(motion_equivalence, PlanMatchesThePlainRules) {
    std::mt19937_64 gen(7);
    // Besides ordinary places, these cover the equator, a point near the pole and both sides of
    // the 180th meridian, close enough for a route to cross it: 0.0005 degrees is about 56 m at
    // the equator.
    const LatLon starts[] = {{41.0, 29.0},  {0.0, 0.0},      {-33.9, 151.2},    {78.2, 15.6},
                             {89.99, 10.0}, {0.0, 179.9995}, {-60.0, -179.9999}};
    for (const LatLon& start : starts) {
        for (const Profile& p : PROFILES) {
            const auto pts = winding(gen, start, 400);
            const Plain expected = plain_plan(pts, p);
            Rig rig;
            with_state(rig.mover, [&](MoverCore& c) {
                c._base_route = pts;
                c._profile = p;
                c._natural = false;
            });
            _build_cycle(rig.mover, "once");
            with_state(rig.mover, [&](MoverCore& c) {
                // A failed ASSERT leaves only this lambda, so the remaining profiles and starts
                // still run. The size check below keeps the indexing in range.
                ASSERT_EQ(c._cum, expected.cum);
                ASSERT_EQ(c._constraints.size(), expected.constraints.size())
                    << start.lat << "," << start.lon << " " << p.name;
                for (std::size_t i = 0; i < expected.constraints.size(); ++i) {
                    EXPECT_EQ(c._constraints[i].at, expected.constraints[i].at) << i;
                    EXPECT_EQ(c._constraints[i].vmax, expected.constraints[i].vmax) << i;
                    EXPECT_EQ(c._constraints[i].wait, expected.constraints[i].wait) << i;
                }
            });
        }
    }
}

TEST(motion_equivalence, StepSearchesMatchFullScans) {
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Rig rig;
    rig.mover.start_route(winding(gen, {41.0, 29.0}, 3000), 60, "once", true);
    // The expected target speed has no noise term, so an exact comparison needs the noise off.
    testing::silence_speed_noise(rig.mover);
    // Plenty of stops with waits, some already passed.
    with_state(rig.mover, [&](MoverCore& c) {
        for (Waypoint& w : c._constraints) {
            if (unit(gen) < 0.3) w = {w.at, 0.0, 40.0 * unit(gen)};
            // A negative vmax marks a stop as passed. Its wait stays, and the ETA check below
            // still counts it.
            if (w.vmax == 0.0 && unit(gen) < 0.2) w.vmax = -1.0;
        }
        // The loop may have changed the last entry, so the stop at the route's end is put back.
        c._constraints.back() = {c._cum.back(), 0.0, 0.0};
    });
    for (int trial = 0; trial < 2000; ++trial) {
        with_state(rig.mover, [&](MoverCore& c) {
            const double total = c._cum.back();
            c._traveled = trial == 0 ? 0.0 : total * unit(gen);
            if (trial % 7 == 0 && trial > 0) {
                // Exactly on, or just around, a constraint.
                const auto& w = c._constraints[static_cast<std::size_t>(
                    unit(gen) * static_cast<double>(c._constraints.size() - 1))];
                // At 0.005 m before the entry, the stop and braking rules already treat it as
                // behind, through their 0.01 m margin, while the ETA rule still counts its wait.
                // Exactly on it, all three treat it as behind.
                c._traveled = w.at + (trial % 3 == 0 ? 0.0 : (trial % 3 == 1 ? 0.01 : -0.005));
            }
            c._v = 25.0 * unit(gen);
            // Drawn independently of _traveled; no expected value uses it, so a result that leaned
            // on it would differ.
            c._seg = static_cast<std::size_t>(unit(gen) * static_cast<double>(c._route.size() - 1));

            // Next stop: first entry ahead (beyond 0.01 m) with vmax exactly 0.
            const Waypoint* expected_stop = nullptr;
            for (const Waypoint& w : c._constraints) {
                if (w.at > c._traveled + 0.01 && w.vmax == 0.0) {
                    expected_stop = &w;
                    break;
                }
            }
            // Compares addresses: it must be the same entry, not merely an equal one.
            EXPECT_EQ(c._next_stop(), expected_stop);

            // Braking: every constraint in list order up to the horizon.
            const Profile& p = c._profile;
            const double v = c._v.load();
            double allowed = c._speed_cap;
            // Looks ahead by the braking distance plus 5 m, or by the profile's lookahead if that
            // is longer. At 20 m/s with a deceleration of 2 this is 100 + 5 m.
            const double horizon = c._traveled + std::max(p.lookahead, v * v / (2 * p.decel) + 5);
            for (const Waypoint& w : c._constraints) {
                if (w.at <= c._traveled + 0.01 || w.vmax < 0) continue;
                if (w.at > horizon) break;
                const double d = w.at - c._traveled;
                const double vm = std::max(w.vmax, 0.0);
                // The highest speed from which braking reaches vm one metre before the entry. For
                // a stop 10 m ahead and a deceleration of 2 it is sqrt(2 * 2 * 9), or 6 m/s.
                allowed =
                    std::min(allowed, std::sqrt(vm * vm + 2 * p.decel * std::max(d - 1, 0.0)));
            }
            EXPECT_EQ(c._target_speed(1.0), std::max(allowed, 0.5));

            // ETA: every wait beyond the mover, summed front to back.
            double waits = 0.0;
            std::size_t ahead = 0;
            for (const Waypoint& w : c._constraints) {
                if (w.at > c._traveled) {
                    waits += w.wait;
                    ahead += w.wait != 0.0;
                }
            }
            // Travel is reckoned at 72 % of the speed cap and waits ahead at 60 %. For 720 m at a
            // cap of 10 with 50 s of waits that is 100 + 30 s, plus any wait in progress.
            const double eta = (total - c._traveled) / std::max(c._speed_cap * 0.72, 0.3) +
                               0.6 * waits + c._waiting;
            // Floating-point sums depend on the order of adding, so beyond 32 waits a relative
            // difference of 1e-9 is accepted; up to 32 the result must be identical.
            if (ahead <= 32) {
                EXPECT_EQ(c._eta(), eta);
            } else {
                EXPECT_NEAR(c._eta(), eta, 1e-9 * eta);
            }
        });
    }
}

}  // namespace
}  // namespace yolvara::motion
