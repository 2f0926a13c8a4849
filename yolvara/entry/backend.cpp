/*
 * Picks simulated or real phone services from the environment. The same scenario check also
 * decides whether a shortened status interval is accepted, so both functions have to see the same
 * environment to agree.
 */
#include "yolvara/entry/backend.hpp"

#include "yolvara/ios/ios_services.hpp"
#include "yolvara/simulator/simulated_services.hpp"
#include "yolvara/system/data_folder.hpp"
#include "yolvara/system/environment.hpp"
#include "yolvara/worker/worker.hpp"

#include <charconv>
#include <optional>
#include <string>

namespace yolvara {
namespace {

// A variable set to an empty text counts as unset and so selects the real backend.
std::optional<std::string> simulator_scenario() {
    auto path = system::environment_value("YOLVARA_DEVICE_SIMULATOR");
    if (path && path->empty()) return std::nullopt;
    return path;
}

}  // namespace

std::unique_ptr<worker::DeviceServices> make_device_services() {
    if (const auto scenario = simulator_scenario()) {
        return std::make_unique<simulator::SimulatedDeviceServices>(*scenario);
    }
    ios::IosServicesOptions options;
    options.image_cache_dir = system::image_cache_dir();
    return std::make_unique<ios::IosDeviceServices>(std::move(options));
}

std::chrono::milliseconds worker_status_interval() {
    const auto text = system::environment_value("YOLVARA_STATUS_INTERVAL_MS");
    if (!simulator_scenario() || !text) return worker::STATUS_INTERVAL;
    long long ms = 0;
    const char* end = text->data() + text->size();
    const auto res = std::from_chars(text->data(), end, ms);
    // The whole text must be a positive number: "250" gives 250 ms, while "250ms", "0" and a value
    // too large for long long keep STATUS_INTERVAL.
    if (res.ec != std::errc() || res.ptr != end || ms <= 0) return worker::STATUS_INTERVAL;
    return std::chrono::milliseconds(ms);
}

}  // namespace yolvara
