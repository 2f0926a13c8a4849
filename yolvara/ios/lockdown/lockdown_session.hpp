#pragma once
// A lockdown session to one phone over the platform library. The session owns
// the phone's device handle; every service of the session is opened on that
// same handle (a second handle would cap the services' TLS at version 1.0).
#include "yolvara/ios/base/plist_json.hpp"
#include "yolvara/worker/device_services.hpp"

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace yolvara::ios {

// The label our requests carry.
inline constexpr const char* CLIENT_LABEL = "yolvara";

using DeviceHandle = std::shared_ptr<std::remove_pointer_t<idevice_t>>;

struct LockdownClientFree {
    void operator()(lockdownd_client_t client) const noexcept { lockdownd_client_free(client); }
};
using LockdownClient =
    std::unique_ptr<std::remove_pointer_t<lockdownd_client_t>, LockdownClientFree>;

struct ServiceDescriptorFree {
    void operator()(lockdownd_service_descriptor_t d) const noexcept {
        lockdownd_service_descriptor_free(d);
    }
};
using ServiceDescriptor =
    std::unique_ptr<std::remove_pointer_t<lockdownd_service_descriptor_t>, ServiceDescriptorFree>;

// How long open_lockdown waits between two tries while the phone shows its
// Trust dialog, and how it waits (tests make it quick).
struct PairingWait {
    std::chrono::milliseconds interval{1000};
    std::function<void(std::chrono::milliseconds)> sleep;
};

// The phone's handle as the multiplexer lists it (USB first, then network).
DeviceHandle open_device(const std::string& udid);

class IosLockdownSession : public worker::LockdownSession {
  public:
    IosLockdownSession(DeviceHandle device, LockdownClient client, std::string udid);

    // The phone behind `udid` as the multiplexer lists it (USB first, then
    // network), after pairing when needed. While the phone asks its user to
    // trust this computer, the handshake is tried again every interval until
    // the user answers. Without auto_pair a phone that has no pair record
    // here fails at once. `device`, when given, is the phone's handle that
    // other sessions and services already use.
    static std::unique_ptr<IosLockdownSession> open(const std::string& udid, bool auto_pair,
                                                    const PairingWait& wait,
                                                    DeviceHandle device = nullptr);

    worker::Json device_values() override;
    std::string ios_version() override;
    std::optional<std::string> marketing_name() override;
    // The model identifier (ProductType, e.g. "iPhone15,2").
    std::optional<std::string> hardware_model() override;
    worker::Json read_domain(const std::string& domain) override;
    bool developer_mode_enabled() override;
    void close() override;

    // A service of the phone, started through this session.
    ServiceDescriptor start_service(const char* name);
    idevice_t device() const { return _device.get(); }
    const DeviceHandle& device_handle() const { return _device; }
    const std::string& udid() const { return _udid; }

  private:
    // A GetValue answer: the phone's reply, and its value inside it (none
    // when the phone answered without one).
    struct Value {
        PlistPtr reply;
        plist_t value = nullptr;
    };
    Value get_value(const char* domain, const char* key);
    lockdownd_client_t client();

    DeviceHandle _device;
    LockdownClient _client;
    std::string _udid;
    std::optional<std::string> _product_type;  // read once; it never changes
};

}  // namespace yolvara::ios
