#pragma once
// Spherical-earth geometry on latitude/longitude pairs. Pure functions, safe
// from any thread. Units: degrees for angles and coordinates, metres for
// distances; bearings are clockwise from north. The small ones are defined
// here, so that planning a long route inlines them.
#include <algorithm>
#include <cmath>
#include <numbers>

namespace yolvara::motion {

// A position in decimal degrees, latitude first.
struct LatLon {
    double lat = 0.0;
    double lon = 0.0;
    bool operator==(const LatLon&) const = default;
};

// Radius of the spherical earth used by every formula, metres.
inline constexpr double EARTH_RADIUS_M = 6371000.0;

inline double radians(double deg) {
    return deg * (std::numbers::pi / 180.0);
}
inline double degrees(double rad) {
    return rad * (180.0 / std::numbers::pi);
}

// Floored remainder of x by m (m > 0): a result in [0, m) whatever the sign of
// x. A remainder that rounds up to m itself (x = -1e-20, m = 360) gives 0.0.
inline double floor_mod(double x, double m) {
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

// Great-circle (haversine) distance in metres, >= 0.
double distance_m(LatLon a, LatLon b);

// Initial bearing from a toward b in [0, 360); identical points give 0.
double bearing_deg(LatLon a, LatLon b);

// The point reached from origin after dist_m metres along the great circle
// that leaves it at the given bearing; longitude in [-180, 180).
LatLon destination(LatLon origin, double bearing, double dist_m);

// p shifted by a small local offset (flat-earth approximation, a few metres);
// the longitude is not normalised.
LatLon offset_m(LatLon p, double east, double north);

// The point a fraction t (0 to 1) of the way from a to b, linear in degrees,
// with the longitude taken the short way round: a segment across the
// antimeridian crosses it rather than circling the globe. For longitudes in
// [-180, 180]; one that leaves that range on the way is brought back into it.
LatLon interpolate(LatLon a, LatLon b, double t);

// Unsigned change of direction between two bearings, degrees in [0, 180].
inline double turn_angle(double b1, double b2) {
    return std::fabs(floor_mod(b2 - b1 + 540.0, 360.0) - 180.0);
}

namespace detail {

// A point's trigonometry, computed once so that bulk planning can reuse it;
// distance_m and bearing_deg go through the same functions, so results are
// bit-identical whichever path computed them.
struct PointTrig {
    double sin_phi = 0.0;  // of the latitude
    double cos_phi = 0.0;
};

// (y, x) whose atan2 is the initial bearing; not normalised.
struct BearingVector {
    double y = 0.0;
    double x = 0.0;
};

inline PointTrig trig_of(LatLon p) {
    const double phi = radians(p.lat);
    return PointTrig{std::sin(phi), std::cos(phi)};
}

inline double distance_m(LatLon a, const PointTrig& ta, LatLon b, const PointTrig& tb) {
    const double s_phi = std::sin((radians(b.lat) - radians(a.lat)) / 2.0);
    const double s_lam = std::sin((radians(b.lon) - radians(a.lon)) / 2.0);
    const double h = s_phi * s_phi + ta.cos_phi * tb.cos_phi * (s_lam * s_lam);
    // For antipodal points h can round to just above 1; asin would give NaN.
    return 2.0 * EARTH_RADIUS_M * std::asin(std::min(1.0, std::sqrt(h)));
}

inline BearingVector bearing_vector(LatLon a, const PointTrig& ta, LatLon b, const PointTrig& tb) {
    const double d_lam = radians(b.lon) - radians(a.lon);
    return BearingVector{std::sin(d_lam) * tb.cos_phi,
                         ta.cos_phi * tb.sin_phi - ta.sin_phi * tb.cos_phi * std::cos(d_lam)};
}

inline double bearing_deg(const BearingVector& v) {
    return floor_mod(degrees(std::atan2(v.y, v.x)) + 360.0, 360.0);
}

}  // namespace detail

}  // namespace yolvara::motion
