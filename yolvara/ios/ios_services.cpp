/*
 * Implements the worker's device interface for iPhones: it lists phones through usbmuxd and opens
 * the sessions, tunnels, image mounts and location simulators the worker asks for. The worker
 * passes back abstract objects, which are cast to this component's own types before use. Lockdown
 * sessions and tunnels share one device handle per UDID. Mounting and location each come in two
 * forms, one working over a lockdown session and one over service discovery.
 */
#include "yolvara/ios/ios_services.hpp"

#include "yolvara/ios/images/developer_disk_image_repository.hpp"
#include "yolvara/ios/images/image_cache.hpp"
#include "yolvara/ios/images/personalized_image.hpp"
#include "yolvara/ios/instruments/instruments.hpp"
#include "yolvara/ios/ios_tunnel.hpp"
#include "yolvara/ios/legacy/legacy_location.hpp"
#include "yolvara/ios/lockdown/amfi.hpp"
#include "yolvara/ios/lockdown/errors.hpp"
#include "yolvara/ios/lockdown/mux_presence.hpp"
#include "yolvara/ios/rsd/remote_discovery.hpp"
#include "yolvara/system/platform.hpp"

namespace yolvara::ios {
namespace {

// Casting the pointer gives null on a mismatch, where casting the reference would throw
// std::bad_cast; the worker thus gets a DeviceError with a kind. The overloads below do the same
// for the other two types.
IosLockdownSession& ours(worker::LockdownSession& session) {
    auto* ios = dynamic_cast<IosLockdownSession*>(&session);
    if (!ios) throw DeviceError("LockdownError", "başka bir bileşenin oturumu");
    return *ios;
}

IosServiceDiscovery& ours(worker::ServiceDiscovery& discovery) {
    auto* ios = dynamic_cast<IosServiceDiscovery*>(&discovery);
    if (!ios) throw DeviceError("ServiceDiscoveryError", "başka bir bileşenin hizmet keşfi");
    return *ios;
}

IosInstrumentChannel& ours(worker::InstrumentChannel& channel) {
    auto* ios = dynamic_cast<IosInstrumentChannel*>(&channel);
    if (!ios) throw DeviceError("InstrumentError", "başka bir bileşenin araç kanalı");
    return *ios;
}

struct DeviceListFree {
    // The library wants the address of the list pointer, so a plain function pointer would not fit
    // as the deleter. unique_ptr does not call it for a null list.
    void operator()(usbmuxd_device_info_t* list) const noexcept { usbmuxd_device_list_free(&list); }
};

}  // namespace

std::string connection_name(usbmux_connection_type type) {
    return type == CONNECTION_TYPE_USB ? "USB" : "Network";
}

IosDeviceServices::IosDeviceServices(IosServicesOptions options) : _options(std::move(options)) {
    if (_options.image_cache_dir.empty()) {
        // The error_code overload keeps a failed lookup of the temporary folder from throwing out
        // of the constructor.
        std::error_code ec;
        _options.image_cache_dir = std::filesystem::temp_directory_path(ec) / "yolvara-images";
    }
    // Has to follow the block above, because the default source takes its own copy of the cache
    // folder.
    if (!_options.legacy_images)
        _options.legacy_images = repository_legacy_images(_options.image_cache_dir);
}

std::vector<worker::ListedDevice> IosDeviceServices::list_devices() {
    usbmuxd_device_info_t* raw = nullptr;
    const int count = usbmuxd_get_device_list(&raw);
    // Takes ownership before the count is examined, so the list is freed on every way out,
    // including an exception while the result is built.
    std::unique_ptr<usbmuxd_device_info_t, DeviceListFree> list(raw);
    if (count < 0) {
        const MuxFacts facts = observe_mux("iPhone bağlantı hizmetine (usbmuxd) ulaşılamadı (" +
                                           std::to_string(count) + ")");
        // A failed listing is not always an error: when the observed facts amount to no phone
        // being attached, the caller gets an empty list. Otherwise a missing daemon on Linux gets
        // its own message, and the rest report the listing error.
        if (judge_mux(facts) == MuxState::no_phone) return {};
        if (IS_LINUX && !facts.daemon_installed) {
            throw DeviceError("MuxConnectionError",
                              "iPhone bağlantı hizmeti (usbmuxd) kurulu değil");
        }
        throw DeviceError("MuxConnectionError", *facts.listing_error);
    }
    std::vector<worker::ListedDevice> out;
    // The cast relies on negative counts having left above; -1 would turn into an enormous size.
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Entries are taken over one for one, so a UDID that usbmuxd lists for both cable and
        // network appears twice, with different connection names.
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
    // Held while the device is opened as well, so two threads asking for the same UDID cannot end
    // up with two handles. Requests for other phones wait meanwhile.
    std::lock_guard lock(_devices_lock);
    // The map does not keep a handle alive; it only finds one that a session still holds. Once the
    // last holder is gone, lock() gives nothing and the phone is opened anew. If opening throws,
    // the empty entry stays and the next call tries again.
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

worker::MountResult IosDeviceServices::mount_disk_image(worker::LockdownSession& session,
                                                        const worker::ProgressSink& progress) {
    return mount_legacy_image(ours(session), _options.legacy_images, progress);
}

worker::MountResult IosDeviceServices::mount_disk_image(worker::ServiceDiscovery& discovery,
                                                        const worker::ProgressSink& progress) {
    IosServiceDiscovery& rsd = ours(discovery);
    const PeerInfo info = rsd.info();
    PhoneIds ids;
    // A missing chip identifier becomes 0, while the board and chip numbers are passed on as
    // absent.
    ids.ecid = info.property_uint("UniqueChipID").value_or(0);
    ids.board_id = info.property_uint("BoardId");
    ids.chip_id = info.property_uint("ChipID");
    // The mounter behind discovery: a fresh checked-in stream each time the
    // phone wants a new connection.
    const MounterFactory open_mounter = [&rsd] {
        // The lambda holds the discovery by reference, so it can be called only while that object
        // lives.
        std::unique_ptr<ByteStream> stream = rsd.connect(IMAGE_MOUNTER_SHIM_SERVICE);
        // The check-in comes before the stream is handed over, so the mounter's own messages start
        // after it.
        rsd_checkin(*stream, CLIENT_LABEL);
        return stream;
    };
    // Developer services are listed only once the image is mounted; the
    // discovery looks again when one of them is asked for.
    return mount_personalized_image(
        open_mounter, ids, cached_personalized_source(_options.image_cache_dir), {}, progress);
}

std::unique_ptr<worker::InstrumentChannel> IosDeviceServices::open_instrument_channel(
    worker::ServiceDiscovery& discovery) {
    // No timeout is passed, so the default of 5000 ms applies to the wait for capabilities, and
    // the location simulator opened on this channel inherits it.
    return IosInstrumentChannel::open(ours(discovery).connect(INSTRUMENTS_SERVICE));
}

std::unique_ptr<worker::LocationSimulator> IosDeviceServices::open_instrument_location(
    worker::InstrumentChannel& channel) {
    return InstrumentLocationSimulator::open(ours(channel));
}

std::unique_ptr<worker::LocationSimulator> IosDeviceServices::open_legacy_location(
    worker::LockdownSession& session) {
    return std::make_unique<LegacyLocationSimulator>(ours(session));
}

LegacyImageSource repository_legacy_images(std::filesystem::path cache_dir) {
    // The cache folder is moved into the returned function, which can therefore outlive the
    // options it came from.
    return [cache_dir = std::move(cache_dir)](
               const std::string& version,
               const worker::ProgressSink& progress) -> std::optional<LegacyImage> {
        try {
            // Made when an image is needed, so nothing touches the folder before.
            const ImageCache cache(cache_dir);
            const auto repo = disk_images::DeveloperDiskImageRepository::create();
            // Version "16.4" leads to "DeveloperDiskImages/16.4/DeveloperDiskImage.dmg", with the
            // signature beside it.
            const std::string folder = "DeveloperDiskImages/" + version;
            const http::ProgressCallback download = as_download(progress);
            disk_images::Payload image =
                cache.fetch(repo, folder + "/DeveloperDiskImage.dmg", download);
            // No image for this version is an ordinary result, not an error, and the signature is
            // then not requested.
            if (!image) return std::nullopt;
            disk_images::Payload signature =
                cache.fetch(repo, folder + "/DeveloperDiskImage.dmg.signature", download);
            // A missing signature does not reject the image; it is passed on as an empty string.
            return LegacyImage{std::move(*image), std::move(signature).value_or(std::string())};
        } catch (const DeviceError&) {
            // Handlers are tried in order: a DeviceError keeps its kind, a missing image source
            // gets the kind the worker knows it by, and other exceptions become a
            // DeveloperDiskImageError with their text attached.
            throw;
        } catch (const disk_images::NoImageSourceError& e) {
            throw DeviceError(worker::NO_IMAGE_SOURCE_KIND, e.what());
        } catch (const std::exception& e) {
            throw DeviceError("DeveloperDiskImageError",
                              std::string("Geliştirici disk imajı indirilemedi: ") + e.what());
        }
    };
}

}  // namespace yolvara::ios
