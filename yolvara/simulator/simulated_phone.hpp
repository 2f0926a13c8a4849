#pragma once
// One phone of a scenario file, as a worker run sees it: its record, the
// scripted delays and failures of each operation, and the log of the
// locations it was given.
#include "yolvara/worker/device_services.hpp"

#include <atomic>
#include <string>
#include <string_view>

namespace yolvara::simulator {

using worker::Json;

// The whole scenario file; a DeviceError of kind "ScenarioError" when it
// cannot be read or is not a JSON object.
Json load_scenario(const std::string& path);

class SimulatedPhone {
  public:
    // `device` is the phone's entry of the scenario; the log goes to
    // "<scenario path>.<udid>.log".
    SimulatedPhone(Json device, const std::string& scenario_path);

    const Json& device() const { return _device; }
    // A member of the phone's entry, or `fallback` when it is absent.
    Json member(const char* key, Json fallback) const;

    // The start of operation `op`: waits its delay (delays_ms), then raises
    // its scripted failure (failures), if any. `detail` names one target of
    // the operation ("read_domain:<domain>"), which the script may address
    // on its own; the plain operation name applies to every target.
    void enter(std::string_view op, std::string_view detail = {}) const;

    // Counts one more set_location; true when it is the one that `fail_set_at`
    // makes fail.
    bool next_set_fails();

    // Appends one applied location ({"op": "set", ...} or {"op": "clear"}) to
    // the phone's log, one line per call.
    void log(const Json& entry) const;

  private:
    Json _device;
    std::string _log_path;
    std::atomic<long long> _sets{0};
};

}  // namespace yolvara::simulator
