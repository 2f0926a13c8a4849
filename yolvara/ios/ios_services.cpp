#include "yolvara/ios/ios_services.hpp"

#include "disk_images/developer_disk_image_repository.hpp"
#include "yolvara/ios/amfi.hpp"
#include "yolvara/ios/errors.hpp"
#include "yolvara/ios/ios_tunnel.hpp"
#include "yolvara/ios/legacy_location.hpp"

namespace yolvara::ios {
namespace {

IosLockdownSession& ours(worker::LockdownSession& session) {
    auto* ios = dynamic_cast<IosLockdownSession*>(&session);
    if (!ios) throw DeviceError("LockdownError", "başka bir bileşenin oturumu");
    return *ios;
}

[[noreturn]] void tunnel_unsupported() {
    throw DeviceError("UnsupportedIosVersionError",
                      "iOS 17 ve sonrası bu sürümde henüz desteklenmiyor");
}

struct DeviceListFree {
    void operator()(usbmuxd_device_info_t* list) const noexcept { usbmuxd_device_list_free(&list); }
};

}  // namespace

std::string connection_name(usbmux_connection_type type) {
    return type == CONNECTION_TYPE_USB ? "USB" : "Network";
}

IosDeviceServices::IosDeviceServices(IosServicesOptions options) : _options(std::move(options)) {
    if (!_options.legacy_images) _options.legacy_images = repository_legacy_images();
}

std::vector<worker::ListedDevice> IosDeviceServices::list_devices() {
    usbmuxd_device_info_t* raw = nullptr;
    const int count = usbmuxd_get_device_list(&raw);
    std::unique_ptr<usbmuxd_device_info_t, DeviceListFree> list(raw);
    if (count < 0) {
        throw DeviceError("MuxConnectionError",
                          "iPhone bağlantı hizmetine (usbmuxd) ulaşılamadı (" + std::to_string(count) + ")");
    }
    std::vector<worker::ListedDevice> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const usbmuxd_device_info_t& d = raw[i];
        out.push_back({std::string(d.udid), connection_name(d.conn_type)});
    }
    return out;
}

std::unique_ptr<worker::LockdownSession> IosDeviceServices::open_lockdown(const std::string& udid,
                                                                          bool auto_pair) {
    return IosLockdownSession::open(udid, auto_pair, _options.pairing_wait, device_for(udid));
}

DeviceHandle IosDeviceServices::device_for(const std::string& udid) {
    std::lock_guard lock(_devices_lock);
    if (DeviceHandle alive = _devices[udid].lock()) return alive;
    DeviceHandle fresh = open_device(udid);
    _devices[udid] = fresh;
    return fresh;
}

void IosDeviceServices::show_developer_mode_option(worker::LockdownSession& session) {
    reveal_developer_mode_option(ours(session));
}

std::unique_ptr<worker::UserspaceTunnel> IosDeviceServices::open_userspace_tunnel(
    const std::string& udid) {
    // A lockdown session of the tunnel's own, on the phone's one handle; the
    // phone is paired by now, so nothing waits for the user here.
    return IosUserspaceTunnel::open(
        IosLockdownSession::open(udid, true, _options.pairing_wait, device_for(udid)));
}

worker::MountResult IosDeviceServices::mount_disk_image(worker::LockdownSession& session) {
    return mount_legacy_image(ours(session), _options.legacy_images);
}

worker::MountResult IosDeviceServices::mount_disk_image(worker::ServiceDiscovery&) {
    tunnel_unsupported();
}

std::unique_ptr<worker::InstrumentChannel> IosDeviceServices::open_instrument_channel(
    worker::ServiceDiscovery&) {
    tunnel_unsupported();
}

std::unique_ptr<worker::LocationSimulator> IosDeviceServices::open_instrument_location(
    worker::InstrumentChannel&) {
    tunnel_unsupported();
}

std::unique_ptr<worker::LocationSimulator> IosDeviceServices::open_legacy_location(
    worker::LockdownSession& session) {
    return std::make_unique<LegacyLocationSimulator>(ours(session));
}

LegacyImageSource repository_legacy_images() {
    return [](const std::string& version) -> std::optional<LegacyImage> {
        try {
            const auto repo = disk_images::DeveloperDiskImageRepository::create();
            auto found = repo.get_developer_disk_image(version);
            if (!found) return std::nullopt;
            return LegacyImage{std::move(found->image), found->signature.value_or(std::string())};
        } catch (const DeviceError&) {
            throw;
        } catch (const std::exception& e) {
            throw DeviceError("DeveloperDiskImageError",
                              std::string("Geliştirici disk imajı indirilemedi: ") + e.what());
        }
    };
}

}  // namespace yolvara::ios
