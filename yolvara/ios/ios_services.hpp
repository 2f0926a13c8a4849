#pragma once
// The real DeviceServices: phones reached through the device multiplexer and
// their lockdown service, on the platform library.
#include "yolvara/ios/legacy/legacy_image.hpp"
#include "yolvara/ios/lockdown/lockdown_session.hpp"
#include "yolvara/worker/device_services.hpp"

#include <usbmuxd.h>

#include <filesystem>
#include <map>
#include <mutex>

namespace yolvara::ios {

// The connection text of a multiplexer entry: "USB" for a cable, otherwise
// the network type ("Network").
std::string connection_name(usbmux_connection_type type);

struct IosServicesOptions {
    PairingWait pairing_wait;
    // Where legacy developer images come from; by default the disk image
    // repository client through the image cache.
    LegacyImageSource legacy_images;
    // Where the developer images are kept between runs, the legacy images
    // and the personalized image set alike; empty: a folder in the system's
    // temporary folder.
    std::filesystem::path image_cache_dir;
};

class IosDeviceServices : public worker::DeviceServices {
  public:
    explicit IosDeviceServices(IosServicesOptions options = {});

    std::vector<worker::ListedDevice> list_devices() override;
    std::unique_ptr<worker::LockdownSession> open_lockdown(const std::string& udid,
                                                           bool auto_pair) override;
    void show_developer_mode_option(worker::LockdownSession& session) override;
    std::unique_ptr<worker::UserspaceTunnel> open_userspace_tunnel(
        const std::string& udid) override;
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
    // The handle of `udid` that a session or service of this process still
    // holds, or a new one: a phone has one handle for all of them.
    DeviceHandle device_for(const std::string& udid);

    IosServicesOptions _options;
    std::mutex _devices_lock;  // guards _devices
    std::map<std::string, std::weak_ptr<std::remove_pointer_t<idevice_t>>> _devices;
};

// The legacy images of the disk image repository (its base URL from the
// settings), kept in the image cache at `cache_dir`: a whole copy there, its
// digest checked, is not fetched again.
LegacyImageSource repository_legacy_images(std::filesystem::path cache_dir);

}  // namespace yolvara::ios
