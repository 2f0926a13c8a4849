#pragma once
// The phone's remote service discovery: over one plain stream inside the
// tunnel, the HTTP/2 start and the three-message XPC handshake, after which
// the phone sends its peer info (its properties and the port of each
// service). Also the check-in that lockdown-style services reached through
// discovery expect first.
//
// Failures are worker::DeviceErrors: "ConnectionFailedError" when the phone
// ends the connection or does not answer in time, "ServiceDiscoveryError"
// when its answer breaks the protocol or is refused.
#include "yolvara/ios/base/byte_stream.hpp"
#include "yolvara/ios/rsd/xpc.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yolvara::ios {

// For the whole handshake, from the preface to the peer info.
inline constexpr std::chrono::milliseconds DISCOVERY_TIMEOUT{10000};
// For the check-in request and both of its replies.
inline constexpr std::chrono::milliseconds CHECKIN_TIMEOUT{10000};

struct ServicePort {
    std::string name;  // "com.apple.instruments.dtservicehub"
    std::uint16_t port = 0;

    friend bool operator==(const ServicePort&, const ServicePort&) = default;
};

// What the phone told about itself, kept as the XPC values it sent.
struct PeerInfo {
    // The handshake's `Properties` (`ProductType`, `OSVersion`, `BuildVersion`,
    // `UniqueDeviceID` as strings; `UniqueChipID`, `ChipID`, `BoardId`,
    // `SecurityDomain` as uint64); empty when the phone sent none.
    xpc::Dictionary properties;
    // The services that have an `Entitlement` and a valid `Port`, in the
    // phone's order.
    std::vector<ServicePort> services;
    // The whole Handshake dictionary, for what the fields above leave out
    // (`UUID`, `MessagingProtocolVersion`, each service's `Properties`).
    xpc::Dictionary handshake;

    // The port of a service, if the phone listed it with a valid one.
    std::optional<std::uint16_t> port(std::string_view service) const;
    // A property that is a string; nothing when absent or of another type.
    std::optional<std::string> property_string(std::string_view key) const;
    // A property that is a whole number (uint64, or int64 of at least 0).
    std::optional<std::uint64_t> property_uint(std::string_view key) const;
};

// A service's `Port`: decimal digits only, 1 to 65535; nothing otherwise.
std::optional<std::uint16_t> parse_port(std::string_view text);

// The peer info held in a Handshake dictionary. A service without a string
// `Entitlement` and a valid string `Port` is left out; a dictionary without
// a `Services` dictionary is a ServiceDiscoveryError.
PeerInfo peer_info_from(const xpc::Dictionary& handshake);

class RemoteServiceDiscovery {
  public:
    // The stream must outlive this object; the caller closes it.
    explicit RemoteServiceDiscovery(ByteStream& stream,
                                    std::chrono::milliseconds timeout = DISCOVERY_TIMEOUT)
        : _stream(stream), _timeout(timeout) {}

    // Runs the handshake and returns the first non-empty dictionary that the
    // phone sends on the root stream, read as peer info. Once per object.
    PeerInfo handshake();

  private:
    ByteStream& _stream;
    std::chrono::milliseconds _timeout;
    bool _started = false;
};

// The check-in of a lockdown-style service reached through discovery: sends
// {Label, ProtocolVersion "2", Request "RSDCheckin"} as a length-prefixed
// XML plist and waits for the phone's two replies (Request "RSDCheckin",
// then "StartService"). A reply with an `Error` is a refusal. The service's
// own protocol follows on the same stream.
void rsd_checkin(ByteStream& stream, const std::string& label,
                 std::chrono::milliseconds timeout = CHECKIN_TIMEOUT);

}  // namespace yolvara::ios
