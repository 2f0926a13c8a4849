/*
 * Both ranged draws return early, leaving the generator untouched, when there is no spread to draw
 * from.
 */
#include "yolvara/motion/random.hpp"

#include <random>

namespace yolvara::motion {
namespace {

std::mt19937_64& engine() {
    thread_local std::mt19937_64 gen = [] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }();
    return gen;
}

}  // namespace

double random_normal(double mean, double stddev) {
    if (!(stddev > 0.0)) return mean;
    // Built anew for each call, so no spare value is carried over to a draw with another mean or
    // spread.
    std::normal_distribution<double> dist(mean, stddev);
    return dist(engine());
}

double random_uniform(double lo, double hi) {
    if (lo == hi) return lo;
    return lo + (hi - lo) * random_uniform01();
}

double random_uniform01() {
    return std::generate_canonical<double, 53>(engine());
}

}  // namespace yolvara::motion
