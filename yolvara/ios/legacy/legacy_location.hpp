#pragma once
// The location-simulation service of phones below iOS 17: raw messages of
// big-endian 32-bit words and coordinate texts.
#include "yolvara/ios/lockdown/lockdown_session.hpp"
#include "yolvara/worker/device_services.hpp"

#include <libimobiledevice/service.h>

#include <memory>
#include <string>

namespace yolvara::ios {

inline constexpr const char* LEGACY_LOCATION_SERVICE = "com.apple.dt.simulatelocation";

// A coordinate as the service wants it: plain decimal text with "." whatever
// the process's locale, the shortest that reads back as the same double, so
// the phone gets the very point computed ("37.7749", "41", "0.0000001").
std::string coordinate_text(double degrees);
// The set message: 0, then the length and text of the latitude, then of the
// longitude.
std::string encode_location_set(double lat, double lon);
// The clear message: 1.
std::string encode_location_clear();

struct ServiceClientFree {
    void operator()(service_client_t c) const noexcept { service_client_free(c); }
};
using ServiceClient = std::unique_ptr<std::remove_pointer_t<service_client_t>, ServiceClientFree>;

class LegacyLocationSimulator : public worker::LocationSimulator {
  public:
    // Starts the service through the session; the connection stays open as
    // long as this object lives.
    explicit LegacyLocationSimulator(IosLockdownSession& session);

    void set_location(double lat, double lon) override;
    void clear_location() override;
    // Nothing to close before the connection goes with the object.
    void close() override {}

  private:
    void send(const std::string& message, const char* doing);

    DeviceHandle _device;  // outlives the connection below
    ServiceClient _service;
};

}  // namespace yolvara::ios
