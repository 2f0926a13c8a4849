/*
 * Each step pulls x toward zero by the share dt / tau and adds a normal kick that grows with
 * sqrt(dt).
 */
#include "yolvara/motion/noise.hpp"

#include "yolvara/motion/random.hpp"

#include <cmath>

namespace yolvara::motion {

OU::OU(double sigma_, double tau_)
    : sigma(sigma_), tau(tau_), x(random_normal(0.0, sigma_ * 0.5)) {}

double OU::step(double dt) {
    if (sigma <= 0.0) return 0.0;
    x = x - (x / tau) * dt + sigma * std::sqrt(2.0 * dt / tau) * random_normal(0.0, 1.0);
    return x;
}

}  // namespace yolvara::motion
