#pragma once
// A simulated DeviceServices driven by a scenario file, so that the whole
// application can run and be tested without an iPhone. The file is read
// again at every listing and when a worker opens its phone, so a test plugs
// and unplugs phones by replacing it.
#include "yolvara/simulator/simulated_phone.hpp"
#include "yolvara/worker/device_services.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace yolvara::simulator {

class SimulatedDeviceServices : public worker::DeviceServices {
  public:
    explicit SimulatedDeviceServices(std::string scenario_path);

    std::vector<worker::ListedDevice> list_devices() override;
    std::unique_ptr<worker::LockdownSession> open_lockdown(const std::string& udid,
                                                           bool auto_pair) override;
    void show_developer_mode_option(worker::LockdownSession& session) override;
    std::unique_ptr<worker::UserspaceTunnel> open_userspace_tunnel(
        const std::string& udid) override;
    // The simulated phone has no image to download or upload: no progress.
    worker::MountResult mount_disk_image(worker::LockdownSession& session,
                                         const worker::ProgressSink& progress) override;
    worker::MountResult mount_disk_image(worker::ServiceDiscovery& discovery,
                                         const worker::ProgressSink& progress) override;
    std::unique_ptr<worker::InstrumentChannel> open_instrument_channel(
        worker::ServiceDiscovery& discovery) override;
    std::unique_ptr<worker::LocationSimulator> open_instrument_location(
        worker::InstrumentChannel& channel) override;
    std::unique_ptr<worker::LocationSimulator> open_legacy_location(
        worker::LockdownSession& session) override;

  private:
    // The phone `udid` as the scenario describes it now; a DeviceError of
    // kind "NoDeviceConnectedError" when the scenario does not list it.
    std::shared_ptr<SimulatedPhone> _load_phone(const std::string& udid) const;
    // The phone of this run: the one opened by open_lockdown.
    std::shared_ptr<SimulatedPhone> _current(const std::string& udid);
    worker::MountResult _mount(SimulatedPhone& phone) const;

    const std::string _scenario_path;
    std::mutex _lock;  // guards _phone
    std::shared_ptr<SimulatedPhone> _phone;
};

}  // namespace yolvara::simulator
