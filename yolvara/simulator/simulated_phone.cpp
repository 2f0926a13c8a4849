/*
 * Plays one phone from its scenario entry. Operations first go through enter, which applies the
 * scripted delay and failure by looking the operation up in the entry's tables. The entry is not
 * changed after construction; the count of sets is the state that moves.
 */
#include "yolvara/simulator/simulated_phone.hpp"

#include "yolvara/system/atomic_file.hpp"
#include "yolvara/system/json_lines.hpp"
#include "yolvara/system/utf8_path.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace yolvara::simulator {
namespace {

// Gives null for a non-object record as well as for a missing key, so callers need no type check
// first. The pointer points into `record` and lasts no longer than it does.
const Json* find_member(const Json& record, std::string_view key) {
    if (!record.is_object()) return nullptr;
    const auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
}

// The script's entry for `detail` if it has one, else for `op`.
const Json* scripted(const Json& table, std::string_view op, std::string_view detail) {
    // With {"read_domain": 200, "read_domain:a": 0}, domain a is not delayed and the others wait
    // 200 ms: the specific entry wins even when it switches the effect off.
    if (!detail.empty()) {
        if (const Json* entry = find_member(table, detail)) return entry;
    }
    return find_member(table, op);
}

}  // namespace

Json load_scenario(const std::string& path) {
    std::ifstream file(system::path_from_utf8(path), std::ios::binary);
    if (!file) throw worker::DeviceError("ScenarioError", "cannot read scenario " + path);
    std::stringstream text;
    text << file.rdbuf();
    // Without exceptions, bad syntax yields a discarded value, which is not an object, so the
    // check below catches both cases.
    Json scenario = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
    if (!scenario.is_object()) {
        throw worker::DeviceError("ScenarioError", "scenario is not a JSON object: " + path);
    }
    return scenario;
}

SimulatedPhone::SimulatedPhone(Json device, const std::string& scenario_path)
    : _device(std::move(device)),
      _log_path(scenario_path + "." + _device.value("udid", std::string()) + ".log") {}

Json SimulatedPhone::member(const char* key, Json fallback) const {
    const Json* value = find_member(_device, key);
    return value ? *value : fallback;
}

void SimulatedPhone::enter(std::string_view op, std::string_view detail) const {
    if (const Json* table = find_member(_device, "delays_ms")) {
        const Json* delay = scripted(*table, op, detail);
        if (delay && delay->is_number() && delay->get<double>() > 0) {
            std::this_thread::sleep_for(
                std::chrono::duration<double, std::milli>(delay->get<double>()));
        }
    }
    // Runs after the sleep, so an operation with both entries fails late, as a timeout would.
    if (const Json* table = find_member(_device, "failures")) {
        if (const Json* failure = scripted(*table, op, detail); failure && failure->is_object()) {
            throw worker::DeviceError(failure->value("kind", std::string("SimulatedError")),
                                      failure->value("message", std::string()));
        }
    }
}

bool SimulatedPhone::next_set_fails() {
    // Counting starts at 1: fail_set_at 3 fails the third call, and the fourth succeeds again.
    const long long n = ++_sets;
    const Json* at = find_member(_device, "fail_set_at");
    return at && at->is_number_integer() && at->get<long long>() == n;
}

void SimulatedPhone::log(const Json& entry) const {
    std::string line = json::dump(entry, json::NonAscii::raw);
    line += '\n';
    // One append per line, so that a reader never sees half of one.
    try {
        system::append_to_file(system::path_from_utf8(_log_path), line);
    } catch (const std::system_error&) {
        throw worker::DeviceError("LocationSimulationError", "cannot write " + _log_path);
    }
}

}  // namespace yolvara::simulator
