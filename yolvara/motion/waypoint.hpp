#pragma once
// One speed constraint along a route cycle: a corner, a stop or a rest pause.

namespace yolvara::motion {

struct Waypoint {
    double at = 0.0;    // m from the start of the cycle
    double vmax = 0.0;  // m/s when passing; 0 = a stop; -1 = a stop already arrived at
    double wait = 0.0;  // s to stand at the point
};

}  // namespace yolvara::motion
