#include "yolvara/motion/snapshot.hpp"

#include <cmath>

namespace yolvara::motion {

double round_half_even(double x) {
    // nearbyint rounds half to even in the default rounding mode, which the
    // program never changes.
    return std::nearbyint(x);
}

double round_decimals_half_even(double x, int decimals) {
    if (!std::isfinite(x)) return x;
    double scale = 1.0;
    for (int i = 0; i < decimals; ++i) scale *= 10.0;
    // x * scale is exactly y + err (fma gives the rounding error of a product
    // exactly), so the tie can be decided on the true scaled value rather than
    // on the product rounded to a double, which may land on a false .5.
    const double y = x * scale;
    if (!(std::fabs(y) < 4503599627370496.0)) return x;  // 2^52: already whole
    const double err = std::fma(x, scale, -y);
    double r = std::nearbyint(y);
    const double delta = y - r;  // exact: |delta| <= 0.5 and y, r share a scale
    if (std::fabs(delta) >= 0.25) {
        const double away = delta > 0 ? 1.0 : -1.0;
        const double e = err * away;                 // error toward the other neighbour
        const double room = 0.5 - std::fabs(delta);  // exact for |delta| >= 0.25
        if (e > room) {
            r += away;
        } else if (e == room) {
            // An exact tie between r and r + away: take the even one.
            if (std::fmod(r, 2.0) != 0.0) r += away;
        }
    }
    return r / scale;
}

}  // namespace yolvara::motion
