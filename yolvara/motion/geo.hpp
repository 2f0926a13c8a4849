#pragma once
// Spherical-earth geometry on latitude/longitude pairs. Pure functions, safe
// from any thread. Units: degrees for angles and coordinates, metres for
// distances; bearings are clockwise from north.

namespace yolvara::motion {

// A position in decimal degrees, latitude first.
struct LatLon {
    double lat = 0.0;
    double lon = 0.0;
    bool operator==(const LatLon&) const = default;
};

// Radius of the spherical earth used by every formula, metres.
inline constexpr double EARTH_RADIUS_M = 6371000.0;

double radians(double deg);
double degrees(double rad);

// Floored remainder of x by m (m > 0): a result in [0, m) whatever the sign of
// x. A remainder that rounds up to m itself (x = -1e-20, m = 360) gives 0.0.
double floor_mod(double x, double m);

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

// Unsigned change of direction between two bearings, degrees in [0, 180].
double turn_angle(double b1, double b2);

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

PointTrig trig_of(LatLon p);
double distance_m(LatLon a, const PointTrig& ta, LatLon b, const PointTrig& tb);
BearingVector bearing_vector(LatLon a, const PointTrig& ta, LatLon b, const PointTrig& tb);
double bearing_deg(const BearingVector& v);

}  // namespace detail

}  // namespace yolvara::motion
