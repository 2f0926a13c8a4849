/*
 * Opens a userspace tunnel over a lockdown session, asks the phone which services it offers, and
 * connects streams to them by name. Service ports come from a cached discovery answer; a name
 * missing there triggers one new handshake before the lookup fails. The tunnel object owns
 * session, core and discovery, and the latter two work through what was opened before them.
 */
#include "yolvara/ios/ios_tunnel.hpp"

namespace yolvara::ios {

PeerInfo discover(UserspaceTunnelCore& tunnel) {
    std::unique_ptr<ByteStream> stream = tunnel.connect(tunnel.rsd_port());
    // Closes the stream even when the handshake throws; declared after the stream, it is destroyed
    // first.
    struct Closer {
        ByteStream& s;
        ~Closer() { s.close(); }
    } closer{*stream};
    return RemoteServiceDiscovery(*stream).handshake();
}

IosServiceDiscovery::IosServiceDiscovery(UserspaceTunnelCore& tunnel, PeerInfo info)
    : _tunnel(tunnel), _info(std::move(info)) {}

PeerInfo IosServiceDiscovery::info() const {
    std::lock_guard lock(_lock);
    return _info;
}

void IosServiceDiscovery::refresh() {
    PeerInfo fresh = discover(_tunnel);
    std::lock_guard lock(_lock);
    _info = std::move(fresh);
}

std::unique_ptr<ByteStream> IosServiceDiscovery::connect(std::string_view service) {
    std::optional<std::uint16_t> port;
    {
        std::lock_guard lock(_lock);
        port = _info.port(service);
    }
    // The lock is released by now: refresh() takes it itself, and a std::mutex must not be locked
    // twice by one thread.
    if (!port) {
        refresh();
        std::lock_guard lock(_lock);
        port = _info.port(service);
    }
    if (!port) {
        throw worker::DeviceError("ServiceNotFoundError",
                                  "iPhone şu hizmeti sunmuyor: " + std::string(service));
    }
    return _tunnel.connect(*port);
}

IosUserspaceTunnel::IosUserspaceTunnel(std::unique_ptr<IosLockdownSession> session,
                                       std::unique_ptr<UserspaceTunnelCore> core)
    : _session(std::move(session)), _core(std::move(core)) {}

std::unique_ptr<IosUserspaceTunnel> IosUserspaceTunnel::open(
    std::unique_ptr<IosLockdownSession> session) {
    std::unique_ptr<UserspaceTunnelCore> core = UserspaceTunnelCore::open(*session);
    std::unique_ptr<IosUserspaceTunnel> tunnel(
        new IosUserspaceTunnel(std::move(session), std::move(core)));
    tunnel->_discovery =
        std::make_unique<IosServiceDiscovery>(*tunnel->_core, discover(*tunnel->_core));
    return tunnel;
}

IosUserspaceTunnel::~IosUserspaceTunnel() {
    close();
}

void IosUserspaceTunnel::close() {
    if (_core) _core->close();
    if (_session) _session->close();
}

}  // namespace yolvara::ios
