/*
 * Checks the choice of a profile by speed, the noise process and the random draws. Fixed inputs
 * and degenerate settings, such as a sigma of 0, are compared exactly, while real randomness is
 * judged by bounds or by statistics over many samples. No mover is involved; each test calls the
 * functions directly.
 */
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

// Each upper limit belongs to the slower profile: 7 is still a walk, 7.01 a run. Zero and negative
// speeds fall to walk.
TEST(motion_profiles, ProfileForSpeedThresholds) {
    struct Row {
        double kmh;
        const char* name;
    } rows[] = {{7, "walk"},    {7.01, "run"}, {14, "run"}, {14.01, "bike"}, {30, "bike"},
                {30.01, "car"}, {200, "car"},  {0, "walk"}, {-5, "walk"},    {5, "walk"}};
    for (const Row& r : rows) EXPECT_EQ(profile_for_speed(r.kmh).name, r.name) << r.kmh;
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
    // The samples are correlated over about 10 steps, so 40000 of them are worth far fewer
    // independent ones, hence the wide tolerance.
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
    // The ratio estimates the correlation of neighbouring values, about exp(-0.1 / 10) = 0.99.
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
    // With no spread the result must be exact.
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
