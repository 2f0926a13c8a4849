/*
 * Builds the JSON form of a MotionSnapshot key by key. ordered_json keeps insertion order, so the
 * sequence of assignments below is the key order of the output.
 */
#include "yolvara/motion/snapshot_json.hpp"

namespace yolvara::motion {

nlohmann::ordered_json to_json(const MotionSnapshot& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["mode"] = s.mode;
    j["paused"] = s.paused;
    if (s.position) {
        j["position"] = nlohmann::ordered_json::array({s.position->lat, s.position->lon});
    } else {
        // An absent position still writes its key, as null, whereas an absent route or joystick
        // leaves no key at all.
        j["position"] = nullptr;
    }
    j["speed"] = s.speed;
    j["heading"] = s.heading;
    if (s.route) {
        nlohmann::ordered_json r = nlohmann::ordered_json::object();
        r["traveled"] = s.route->traveled;
        r["total"] = s.route->total;
        r["eta"] = s.route->eta;
        r["waiting"] = s.route->waiting;
        r["waitReason"] = s.route->wait_reason;
        j["route"] = std::move(r);
    }
    if (s.joystick) {
        nlohmann::ordered_json r = nlohmann::ordered_json::object();
        r["heading"] = s.joystick->heading;
        r["active"] = s.joystick->active;
        j["joystick"] = std::move(r);
    }
    return j;
}

}  // namespace yolvara::motion
