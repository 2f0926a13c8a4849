/*
 * Finds rows of the constant tables by name or speed; the references returned stay valid for the
 * whole run.
 */
#include "yolvara/motion/profiles.hpp"

namespace yolvara::motion {

const Profile& profile_named(std::string_view name) {
    for (const Profile& p : PROFILES) {
        if (p.name == name) return p;
    }
    return PROFILES[0];
}

double speed_preset_kmh(std::string_view name) {
    for (const SpeedPreset& s : SPEED_PRESETS) {
        if (s.name == name) return s.kmh;
    }
    return SPEED_PRESETS[0].kmh;
}

// A NaN speed fails all three tests and gives car.
const Profile& profile_for_speed(double kmh) {
    if (kmh <= 7) return PROFILES[0];
    if (kmh <= 14) return PROFILES[1];
    if (kmh <= 30) return PROFILES[2];
    return PROFILES[3];
}

}  // namespace yolvara::motion
