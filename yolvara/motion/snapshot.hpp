#pragma once
// The record that describes one device's simulated motion to the page. Its
// members are in the order of the page's keys.
#include "yolvara/motion/geo.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace yolvara::motion {

struct RouteSnapshot {
    double traveled = 0.0;     // m in the current cycle, unrounded
    double total = 0.0;        // m, length of one cycle, unrounded
    double eta = 0.0;          // s to the end of the cycle, unrounded
    std::int64_t waiting = 0;  // s of the present wait, whole, halves to even
    std::string wait_reason;   // key "waitReason": "", "Trafikte bekliyor" or "Mola veriyor"
};

struct JoystickSnapshot {
    double heading = 0.0;  // degrees in [0, 360), unrounded
    bool active = false;
};

struct MotionSnapshot {
    std::string mode = "idle";  // "idle", "static", "route" or "joystick"
    bool paused = false;
    std::optional<LatLon> position;            // null when there is none
    double speed = 0.0;                        // km/h, one decimal, ties to even
    std::int64_t heading = 0;                  // whole degrees in [0, 360], ties to even
    std::optional<RouteSnapshot> route;        // only in mode "route"
    std::optional<JoystickSnapshot> joystick;  // only in mode "joystick"
};

// x rounded to a whole number, an exact half going to the even neighbour.
double round_half_even(double x);

// x rounded to `decimals` decimals (0 to 6), deciding ties on the exact binary
// value of x: 0.15, stored as 0.1499999..., gives 0.1; 0.25 gives 0.2.
double round_decimals_half_even(double x, int decimals);

}  // namespace yolvara::motion
