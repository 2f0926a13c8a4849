#pragma once
// DeviceServices: everything the worker and the device listing need from the
// component that talks to iPhones. Every operation may take time (it talks to
// the phone) and may fail with a DeviceError. Handles are owned by the caller
// through std::unique_ptr; the worker closes them in reverse order of opening.
#include "yolvara/worker/progress.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace yolvara::worker {

using Json = nlohmann::ordered_json;

// The one failure type of the device services. `kind` names the sort of
// failure; the worker's classification looks for fragments in it ("Pairing",
// "NotPaired", "PasswordRequired", "DeveloperMode", "Mux", "ConnectionFailed",
// "NoDevice", NO_IMAGE_SOURCE_KIND), so a backend must put them there when the
// failure is of that sort.
class DeviceError : public std::runtime_error {
  public:
    DeviceError(std::string kind, std::string message)
        : std::runtime_error(message.empty() ? kind : message),
          _kind(std::move(kind)),
          _message(std::move(message)) {}

    const std::string& kind() const noexcept { return _kind; }
    // May be empty; what() then gives the kind name.
    const std::string& message() const noexcept { return _message; }

  private:
    std::string _kind;
    std::string _message;
};

// The kind of the failure to mount a disk image when the image must be fetched
// and no repository address is set: the user must give one.
inline constexpr const char* NO_IMAGE_SOURCE_KIND = "NoDiskImageSourceError";

// An open lockdown session to one phone.
class LockdownSession {
  public:
    virtual ~LockdownSession() = default;
    // The phone's general values: a record with text keys (DeviceName,
    // CarrierBundleInfoArray, ...).
    virtual Json device_values() = 0;
    // Dotted whole numbers, the major number first ("17.4.1").
    virtual std::string ios_version() = 0;
    // The model's name for people; nothing when it is not known.
    virtual std::optional<std::string> marketing_name() = 0;
    // The hardware model identifier; nothing when it is not known.
    virtual std::optional<std::string> hardware_model() = 0;
    // The record of values of one domain ("com.apple.mobile.battery").
    virtual Json read_domain(const std::string& domain) = 0;
    virtual bool developer_mode_enabled() = 0;
    virtual void close() = 0;
};

// The phone's service discovery, reached through a userspace tunnel.
class ServiceDiscovery {
  public:
    virtual ~ServiceDiscovery() = default;
};

// A userspace tunnel to the phone (iOS 17 and later); one per process.
class UserspaceTunnel {
  public:
    virtual ~UserspaceTunnel() = default;
    // Valid while the tunnel is open.
    virtual ServiceDiscovery& discovery() = 0;
    virtual void close() = 0;
};

// The developer-tools channel.
class InstrumentChannel {
  public:
    virtual ~InstrumentChannel() = default;
    virtual void close() = 0;
};

// Sets or clears the location the phone reports.
class LocationSimulator {
  public:
    virtual ~LocationSimulator() = default;
    // Latitude and longitude in decimal degrees, passed on without a range check.
    virtual void set_location(double lat, double lon) = 0;
    // The phone goes back to its real location.
    virtual void clear_location() = 0;
    // The instrument's simulator is closed at release; the legacy one needs
    // no close and does nothing here.
    virtual void close() = 0;
};

// What mount_disk_image found: an image that is already mounted is an
// outcome of its own, not a failure.
enum class MountResult { mounted, already_mounted };

// One entry of the device listing.
struct ListedDevice {
    std::string udid;        // the serial number
    std::string connection;  // "USB" for a cable, otherwise the network type
};

class DeviceServices {
  public:
    virtual ~DeviceServices() = default;

    // The devices the multiplexer lists now; an empty list means none
    // attached. Fails when the multiplexer cannot be reached.
    virtual std::vector<ListedDevice> list_devices() = 0;

    // Pairs first when needed (the phone asks its user to trust the computer)
    // and waits for the answer.
    virtual std::unique_ptr<LockdownSession> open_lockdown(const std::string& udid,
                                                           bool auto_pair) = 0;
    // Makes the Developer Mode option visible in the phone's settings.
    virtual void show_developer_mode_option(LockdownSession& session) = 0;
    virtual std::unique_ptr<UserspaceTunnel> open_userspace_tunnel(const std::string& udid) = 0;
    // Below iOS 17 the image is mounted through the lockdown session, from
    // iOS 17 on through the service discovery. `progress` (which may be
    // empty) hears of the image's download, upload and mount as they go: a
    // file taken from a cache reports no download, an image that is already
    // mounted nothing at all.
    virtual MountResult mount_disk_image(LockdownSession& session,
                                         const ProgressSink& progress) = 0;
    virtual MountResult mount_disk_image(ServiceDiscovery& discovery,
                                         const ProgressSink& progress) = 0;
    virtual std::unique_ptr<InstrumentChannel> open_instrument_channel(
        ServiceDiscovery& discovery) = 0;
    virtual std::unique_ptr<LocationSimulator> open_instrument_location(
        InstrumentChannel& channel) = 0;
    // Below iOS 17.
    virtual std::unique_ptr<LocationSimulator> open_legacy_location(LockdownSession& session) = 0;
};

}  // namespace yolvara::worker
