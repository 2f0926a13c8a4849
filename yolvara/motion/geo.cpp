/*
 * Spherical geometry over latitude and longitude in degrees, with lengths in metres scaled by
 * EARTH_RADIUS_M. Distance, bearing and destination follow the sphere, while interpolate and
 * offset_m blend or shift the coordinates linearly, which approximates it over short spans.
 */
#include "yolvara/motion/geo.hpp"

#include <algorithm>
#include <cmath>

namespace yolvara::motion {

double distance_m(LatLon a, LatLon b) {
    return detail::distance_m(a, detail::trig_of(a), b, detail::trig_of(b));
}

double bearing_deg(LatLon a, LatLon b) {
    return detail::bearing_deg(
        detail::bearing_vector(a, detail::trig_of(a), b, detail::trig_of(b)));
}

LatLon destination(LatLon origin, double bearing, double dist_m) {
    const double delta = dist_m / EARTH_RADIUS_M;
    const double theta = radians(bearing);
    const double phi1 = radians(origin.lat);
    const double lam1 = radians(origin.lon);
    const double sin_phi1 = std::sin(phi1);
    const double cos_phi1 = std::cos(phi1);
    const double sin_delta = std::sin(delta);
    const double cos_delta = std::cos(delta);
    const double s = sin_phi1 * cos_delta + cos_phi1 * sin_delta * std::cos(theta);
    // Rounding can push the sine just past 1 near a pole, where asin would return NaN.
    const double phi2 = std::asin(std::clamp(s, -1.0, 1.0));
    const double lam2 = lam1 + std::atan2(std::sin(theta) * sin_delta * cos_phi1,
                                          cos_delta - sin_phi1 * std::sin(phi2));
    // Wraps the longitude into [-180, 180): 190 becomes 730, then 10, then -170.
    return {degrees(phi2), floor_mod(degrees(lam2) + 540.0, 360.0) - 180.0};
}

LatLon interpolate(LatLon a, LatLon b, double t) {
    // Differences of 180 degrees or less are used as they are, so that every
    // other segment interpolates exactly as a plain linear blend.
    double d_lon = b.lon - a.lon;
    // Takes the short way over the antimeridian: 179 to -179 differs by -358, which becomes 2.
    if (d_lon > 180.0) {
        d_lon -= 360.0;
    } else if (d_lon < -180.0) {
        d_lon += 360.0;
    }
    double lon = a.lon + d_lon * t;
    // The blend can overshoot the antimeridian: 179 + 2 * 0.75 = 180.5 becomes -179.5.
    if (lon > 180.0) {
        lon -= 360.0;
    } else if (lon < -180.0) {
        lon += 360.0;
    }
    return {a.lat + (b.lat - a.lat) * t, lon};
}

LatLon offset_m(LatLon p, double east, double north) {
    const double d_phi = north / EARTH_RADIUS_M;
    // Meridians converge by the cosine of latitude, so at 60 degrees the same metres east span
    // twice the longitude they do at the equator.
    const double d_lam = east / (EARTH_RADIUS_M * std::cos(radians(p.lat)));
    return {p.lat + degrees(d_phi), p.lon + degrees(d_lam)};
}

}  // namespace yolvara::motion
