#include "yolvara/motion/profiles.hpp"
#include "yolvara/motion/noise.hpp"
#include "yolvara/motion/random.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace yolvara::motion {
namespace {

TEST(motion_profiles, ProfileForSpeedThresholds) {
    struct Row {
        double kmh;
        const char* name;
    } rows[] = {{7, "walk"},    {7.01, "run"}, {14, "run"}, {14.01, "bike"}, {30, "bike"},
                {30.01, "car"}, {200, "car"},  {0, "walk"}, {-5, "walk"},    {5, "walk"}};
    for (const Row& r : rows) EXPECT_EQ(profile_for_speed(r.kmh).name, r.name) << r.kmh;
}

TEST(motion_profiles, TableHoldsEveryValueInOrder) {
    // Field by field, as the table of profiles is written: walk, run, bike, car.
    const char* names[] = {"walk", "run", "bike", "car"};
    const double rows[][12] = {
        // accel decel lateral lookahead min_corner speed_sigma speed_tau gps_sigma gps_tau
        // side_offset stop_turn_angle stop_chance
        {0.6, 0.9, 1.5, 12, 0.9, 0.08, 9, 2.2, 14, 3.0, 999, 0},
        {1.0, 1.5, 2.5, 18, 1.6, 0.07, 10, 2.4, 14, 2.5, 999, 0},
        {1.0, 1.8, 2.0, 40, 2.5, 0.06, 14, 2.6, 16, 1.5, 60, 0.18},
        {2.0, 2.8, 2.4, 160, 3.0, 0.05, 20, 3.0, 18, 1.8, 50, 0.32},
    };
    const double pairs[][7] = {
        // stop_range, pause_every, pause_chance, pause_range
        {0, 0, 180, 520, 0.35, 3, 14},
        {0, 0, 500, 1200, 0.25, 4, 18},
        {3, 15, 0, 0, 0, 0, 0},
        {8, 45, 0, 0, 0, 0, 0},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        const Profile& p = PROFILES[i];
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(p.name, names[i]);
        EXPECT_EQ(&profile_named(names[i]), &p);
        const double got[12] = {p.accel,      p.decel,       p.lateral,         p.lookahead,
                                p.min_corner, p.speed_sigma, p.speed_tau,       p.gps_sigma,
                                p.gps_tau,    p.side_offset, p.stop_turn_angle, p.stop_chance};
        for (int f = 0; f < 12; ++f) EXPECT_EQ(got[f], rows[i][f]) << "field " << f;
        const double got_pairs[7] = {p.stop_range.lo,  p.stop_range.hi, p.pause_every.lo,
                                     p.pause_every.hi, p.pause_chance,  p.pause_range.lo,
                                     p.pause_range.hi};
        for (int f = 0; f < 7; ++f) EXPECT_EQ(got_pairs[f], pairs[i][f]) << "pair field " << f;
    }
    EXPECT_EQ(SPEED_PRESETS[0].name, "walk");
    EXPECT_EQ(speed_preset_kmh("walk"), 5.0);
    EXPECT_EQ(speed_preset_kmh("run"), 10.0);
    EXPECT_EQ(speed_preset_kmh("bike"), 18.0);
    EXPECT_EQ(speed_preset_kmh("car"), 60.0);
}

TEST(motion_noise, SilentProcessStaysAtZero) {
    OU ou(0.0, 1.0);
    EXPECT_EQ(ou.x, 0.0);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(ou.step(1.0), 0.0);
    EXPECT_EQ(ou.x, 0.0);
}

TEST(motion_noise, ProcessRevertsAndSpreadsBySigma) {
    const double sigma = 2.0;
    OU ou(sigma, 10.0);
    double sum = 0.0;
    double sum_sq = 0.0;
    const int n = 40000;
    for (int i = 0; i < n; ++i) {
        const double x = ou.step(1.0);
        EXPECT_EQ(x, ou.x);
        sum += x;
        sum_sq += x * x;
    }
    const double mean = sum / n;
    const double sd = std::sqrt(sum_sq / n - mean * mean);
    EXPECT_NEAR(mean, 0.0, 0.4);
    EXPECT_NEAR(sd, sigma, 0.35 * sigma);

    // Steps much shorter than tau give strongly correlated values.
    OU slow(sigma, 10.0);
    double prev = slow.x;
    double num = 0.0;
    double den = 0.0;
    for (int i = 0; i < 20000; ++i) {
        const double x = slow.step(0.1);
        num += prev * x;
        den += prev * prev;
        prev = x;
    }
    EXPECT_GT(num / den, 0.95);
}

TEST(motion_random, DrawsStayWithinBounds) {
    for (int i = 0; i < 10000; ++i) {
        const double u = random_uniform01();
        EXPECT_GE(u, 0.0);
        EXPECT_LT(u, 1.0);
        const double v = random_uniform(3.0, 15.0);
        EXPECT_GE(v, 3.0);
        EXPECT_LE(v, 15.0);
    }
    EXPECT_EQ(random_uniform(4.0, 4.0), 4.0);
    EXPECT_EQ(random_normal(1.5, 0.0), 1.5);
}

TEST(motion_random, ThreadsDrawIndependentSequences) {
    // Each thread has its own generator seeded from the system: two threads
    // (and two runs) do not repeat each other.
    std::vector<double> a(8);
    std::vector<double> b(8);
    std::thread ta([&] {
        for (double& x : a) x = random_uniform01();
    });
    std::thread tb([&] {
        for (double& x : b) x = random_uniform01();
    });
    ta.join();
    tb.join();
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace yolvara::motion
