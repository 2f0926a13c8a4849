#pragma once
// The four movement profiles and the rule that picks one from a speed.
#include <array>
#include <string_view>

namespace yolvara::motion {

// A lower and an upper bound, drawn between uniformly; (0, 0) is never drawn.
struct Bounds {
    double lo = 0.0;
    double hi = 0.0;
};

// What gives walking, running, cycling and driving their character. Rows of
// PROFILES are never changed; a mover keeps a copy of its current row.
struct Profile {
    std::string_view name;   // "walk", "run", "bike" or "car"
    double accel;            // m/s², rise toward a higher target (natural motion)
    double decel;            // m/s², planning deceleration (braking envelopes, horizon)
    double lateral;          // m/s², sideways acceleration allowed in a corner
    double lookahead;        // m, least distance within which constraints are heeded
    double min_corner;       // m/s, lowest speed a corner may demand
    double speed_sigma;      // fraction, spread of the speed wobble
    double speed_tau;        // s, time constant of the speed wobble
    double gps_sigma;        // m, spread of the GPS drift per axis
    double gps_tau;          // s, time constant of the GPS drift
    double side_offset;      // m, nominal shift to the right of travel
    double stop_turn_angle;  // degrees, least turn that may get a stop (999: never)
    double stop_chance;      // probability that such a corner gets a stop
    Bounds stop_range;       // s, wait at a corner stop
    Bounds pause_every;      // m, distance between rest-pause candidates
    double pause_chance;     // probability that a candidate becomes a pause (0: never)
    Bounds pause_range;      // s, wait of a rest pause
};

// Keyed by name, in the order walk, run, bike, car.
inline constexpr std::array<Profile, 4> PROFILES = {{
    {"walk",
     0.6,
     0.9,
     1.5,
     12,
     0.9,
     0.08,
     9,
     2.2,
     14,
     3.0,
     999,
     0,
     {0, 0},
     {180, 520},
     0.35,
     {3, 14}},
    {"run",
     1.0,
     1.5,
     2.5,
     18,
     1.6,
     0.07,
     10,
     2.4,
     14,
     2.5,
     999,
     0,
     {0, 0},
     {500, 1200},
     0.25,
     {4, 18}},
    {"bike", 1.0, 1.8, 2.0, 40, 2.5, 0.06, 14, 2.6, 16, 1.5, 60, 0.18, {3, 15}, {0, 0}, 0, {0, 0}},
    {"car", 2.0, 2.8, 2.4, 160, 3.0, 0.05, 20, 3.0, 18, 1.8, 50, 0.32, {8, 45}, {0, 0}, 0, {0, 0}},
}};

// Default speed per profile name, km/h, in the order of PROFILES.
struct SpeedPreset {
    std::string_view name;
    double kmh;
};
inline constexpr std::array<SpeedPreset, 4> SPEED_PRESETS = {{
    {"walk", 5.0},
    {"run", 10.0},
    {"bike", 18.0},
    {"car", 60.0},
}};

// The row of PROFILES with that name; an unknown name gives walk.
const Profile& profile_named(std::string_view name);

// The preset speed of a profile name in km/h; an unknown name gives walk's.
double speed_preset_kmh(std::string_view name);

// walk up to 7 km/h, run up to 14, bike up to 30, car above; each bound
// belongs to the slower profile; 0 and negative speeds give walk.
const Profile& profile_for_speed(double kmh);

}  // namespace yolvara::motion
