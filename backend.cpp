/*
 * Chooses which device services the program works with, and how often a worker reports its status.
 * Both choices hang on one environment variable that names a simulator scenario: when it is set,
 * the simulated services are built from that scenario and the status interval may be shortened or
 * lengthened; otherwise the interval is fixed and every device operation throws. The variable is
 * read anew on each call, so it has to be set before either function runs.
 */
#include "backend.hpp"

#include "yolvara/simulator/simulated_services.hpp"
#include "yolvara/worker/worker.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

namespace yolvara {
namespace {

// Stands in for the real phone backend while this build has none: every
// operation fails with a kind that matches no classification fragment, so a
// worker reports "unknown" with this message and the listing reports the
// device service as unreachable.
class UnavailableDeviceServices : public worker::DeviceServices {
  public:
    std::vector<worker::ListedDevice> list_devices() override { fail(); }
    std::unique_ptr<worker::LockdownSession> open_lockdown(const std::string&, bool) override {
        fail();
    }
    void show_developer_mode_option(worker::LockdownSession&) override { fail(); }
    std::unique_ptr<worker::UserspaceTunnel> open_userspace_tunnel(const std::string&) override {
        fail();
    }
    worker::MountResult mount_disk_image(worker::LockdownSession&) override { fail(); }
    worker::MountResult mount_disk_image(worker::ServiceDiscovery&) override { fail(); }
    std::unique_ptr<worker::InstrumentChannel> open_instrument_channel(
        worker::ServiceDiscovery&) override {
        fail();
    }
    std::unique_ptr<worker::LocationSimulator> open_instrument_location(
        worker::InstrumentChannel&) override {
        fail();
    }
    std::unique_ptr<worker::LocationSimulator> open_legacy_location(
        worker::LockdownSession&) override {
        fail();
    }

  private:
    // Being noreturn is what lets the overrides with a return type end without a return statement.
    [[noreturn]] static void fail() {
        throw worker::DeviceError("BackendUnavailableError",
                                  "iPhone bağlantı bileşeni bu sürümde yok");
    }
};

const char* simulator_scenario() {
    const char* path = std::getenv("YOLVARA_DEVICE_SIMULATOR");
    // A variable that is set but empty counts as unset. The pointer refers to the environment's
    // own storage, so it must be used before the variable is changed.
    return path && *path ? path : nullptr;
}

}  // namespace

std::unique_ptr<worker::DeviceServices> make_device_services() {
    if (const char* scenario = simulator_scenario()) {
        return std::make_unique<simulator::SimulatedDeviceServices>(scenario);
    }
    return std::make_unique<UnavailableDeviceServices>();
}

std::chrono::milliseconds worker_status_interval() {
    const char* text = std::getenv("YOLVARA_STATUS_INTERVAL_MS");
    if (!simulator_scenario() || !text) return worker::STATUS_INTERVAL;
    long long ms = 0;
    const char* end = text + std::strlen(text);
    const auto res = std::from_chars(text, end, ms);
    // The whole text must be one positive number: "250" gives 250 ms, while "250ms", "0", "-5", an
    // empty text or a value too large for long long falls back to the default.
    if (res.ec != std::errc() || res.ptr != end || ms <= 0) return worker::STATUS_INTERVAL;
    return std::chrono::milliseconds(ms);
}

}  // namespace yolvara
