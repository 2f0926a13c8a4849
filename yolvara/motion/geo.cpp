#include "yolvara/motion/geo.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace yolvara::motion {

double radians(double deg) {
    return deg * (std::numbers::pi / 180.0);
}
double degrees(double rad) {
    return rad * (180.0 / std::numbers::pi);
}

double floor_mod(double x, double m) {
    double r = 0.0;
    if (x >= 0.0 && x < m) {
        r = x;
    } else if (x >= m && x < 2.0 * m) {
        r = x - m;  // exact (Sterbenz), so equal to fmod; the common case, kept cheap
    } else {
        r = std::fmod(x, m);  // exact, with the sign of x
    }
    if (r < 0.0) r += m;  // may round up to m for a tiny negative x
    if (r >= m || r == 0.0) return 0.0;
    return r;
}

namespace detail {

PointTrig trig_of(LatLon p) {
    const double phi = radians(p.lat);
    return PointTrig{std::sin(phi), std::cos(phi)};
}

double distance_m(LatLon a, const PointTrig& ta, LatLon b, const PointTrig& tb) {
    const double s_phi = std::sin((radians(b.lat) - radians(a.lat)) / 2.0);
    const double s_lam = std::sin((radians(b.lon) - radians(a.lon)) / 2.0);
    const double h = s_phi * s_phi + ta.cos_phi * tb.cos_phi * (s_lam * s_lam);
    // For antipodal points h can round to just above 1; asin would give NaN.
    return 2.0 * EARTH_RADIUS_M * std::asin(std::min(1.0, std::sqrt(h)));
}

BearingVector bearing_vector(LatLon a, const PointTrig& ta, LatLon b, const PointTrig& tb) {
    const double d_lam = radians(b.lon) - radians(a.lon);
    return BearingVector{std::sin(d_lam) * tb.cos_phi,
                         ta.cos_phi * tb.sin_phi - ta.sin_phi * tb.cos_phi * std::cos(d_lam)};
}

double bearing_deg(const BearingVector& v) {
    return floor_mod(degrees(std::atan2(v.y, v.x)) + 360.0, 360.0);
}

}  // namespace detail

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
    const double phi2 = std::asin(std::clamp(s, -1.0, 1.0));
    const double lam2 = lam1 + std::atan2(std::sin(theta) * sin_delta * cos_phi1,
                                          cos_delta - sin_phi1 * std::sin(phi2));
    return {degrees(phi2), floor_mod(degrees(lam2) + 540.0, 360.0) - 180.0};
}

LatLon offset_m(LatLon p, double east, double north) {
    const double d_phi = north / EARTH_RADIUS_M;
    const double d_lam = east / (EARTH_RADIUS_M * std::cos(radians(p.lat)));
    return {p.lat + degrees(d_phi), p.lon + degrees(d_lam)};
}

double turn_angle(double b1, double b2) {
    return std::fabs(floor_mod(b2 - b1 + 540.0, 360.0) - 180.0);
}

}  // namespace yolvara::motion
