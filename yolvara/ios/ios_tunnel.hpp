#pragma once
// The worker's view of the iOS 17.4+ path: the userspace tunnel with the
// phone's service discovery behind it. The discovery answer is taken when the
// tunnel opens and again when a service is asked for that it did not list
// (developer services appear only once the developer image is mounted).
#include "yolvara/ios/base/byte_stream.hpp"
#include "yolvara/ios/lockdown/lockdown_session.hpp"
#include "yolvara/ios/rsd/remote_discovery.hpp"
#include "yolvara/ios/tunnel/tunnel.hpp"
#include "yolvara/worker/device_services.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace yolvara::ios {

inline constexpr const char* INSTRUMENTS_SERVICE = "com.apple.instruments.dtservicehub";
inline constexpr const char* IMAGE_MOUNTER_SHIM_SERVICE =
    "com.apple.mobile.mobile_image_mounter.shim.remote";

class IosServiceDiscovery : public worker::ServiceDiscovery {
  public:
    IosServiceDiscovery(UserspaceTunnelCore& tunnel, PeerInfo info);

    // What the phone told about itself at the last discovery.
    PeerInfo info() const;
    // A TCP stream to the named service. A service that the last answer did
    // not list is looked up once more before it counts as missing
    // ("ServiceNotFoundError").
    std::unique_ptr<ByteStream> connect(std::string_view service);
    // Asks the phone's discovery again.
    void refresh();

  private:
    UserspaceTunnelCore& _tunnel;
    mutable std::mutex _lock;  // guards _info
    PeerInfo _info;
};

// Runs the discovery handshake over a fresh stream to the tunnel's discovery port.
PeerInfo discover(UserspaceTunnelCore& tunnel);

class IosUserspaceTunnel : public worker::UserspaceTunnel {
  public:
    // The tunnel through a lockdown session of its own (kept open for the
    // tunnel's life), and the first discovery answer.
    static std::unique_ptr<IosUserspaceTunnel> open(std::unique_ptr<IosLockdownSession> session);
    ~IosUserspaceTunnel() override;

    worker::ServiceDiscovery& discovery() override { return *_discovery; }
    IosServiceDiscovery& ios_discovery() { return *_discovery; }
    // The discovery, then the tunnel, then the session; repeatable.
    void close() override;

  private:
    IosUserspaceTunnel(std::unique_ptr<IosLockdownSession> session,
                       std::unique_ptr<UserspaceTunnelCore> core);

    std::unique_ptr<IosLockdownSession> _session;
    std::unique_ptr<UserspaceTunnelCore> _core;
    std::unique_ptr<IosServiceDiscovery> _discovery;
};

}  // namespace yolvara::ios
