#pragma once
// The iOS 17.4+ tunnel inside the worker: CoreDeviceProxy started through
// lockdown, its CDTunnel handshake, and the IPv6 packets that follow fed to
// the process's userspace TCP/IP stack, so that the phone's services can be
// reached as TCP streams without privileges or a kernel network device.
//
// Threads: a reader (transport -> packets -> lwIP) and a writer (lwIP's
// packets -> transport, one whole packet at a time), both owned by the tunnel
// from the handshake to close(). lwIP's own thread is the process's.
#include "yolvara/ios/base/byte_stream.hpp"
#include "yolvara/ios/tunnel/cdtunnel.hpp"
#include "yolvara/worker/device_services.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace yolvara::ios {

class IosLockdownSession;
class LwipInterface;
struct LwipSocketState;

inline constexpr const char* CORE_DEVICE_PROXY_SERVICE =
    "com.apple.internal.devicecompute.CoreDeviceProxy";
inline constexpr std::chrono::milliseconds DEFAULT_TUNNEL_CONNECT_TIMEOUT{10'000};
// The phone answers the handshake at once; silence this long is a dead link.
inline constexpr std::chrono::milliseconds TUNNEL_HANDSHAKE_TIMEOUT{10'000};

class UserspaceTunnelCore {
  public:
    // Starts CoreDeviceProxy through the session and brings the tunnel up.
    // Throws worker::DeviceError: kind "UnsupportedIosVersionError" when the
    // phone does not know the service (iOS below 17.4), "TunnelInUseError"
    // while another tunnel of this process is open, and the session's and
    // the connection's own failures.
    static std::unique_ptr<UserspaceTunnelCore> open(IosLockdownSession& session);
    // The same over any carrier (the handshake included).
    static std::unique_ptr<UserspaceTunnelCore> over(std::unique_ptr<TunnelTransport> transport);

    ~UserspaceTunnelCore();
    UserspaceTunnelCore(const UserspaceTunnelCore&) = delete;
    UserspaceTunnelCore& operator=(const UserspaceTunnelCore&) = delete;

    // A TCP stream to `port` on the phone's tunnel address. The stream may
    // outlive the tunnel; it fails ("ConnectionFailed") once the tunnel has
    // failed or closed. Any thread.
    std::unique_ptr<ByteStream> connect(
        std::uint16_t port, std::chrono::milliseconds timeout = DEFAULT_TUNNEL_CONNECT_TIMEOUT);

    const TunnelParameters& parameters() const { return _params; }
    const std::string& server_address() const { return _params.server_address; }
    std::uint16_t rsd_port() const { return _params.rsd_port; }
    std::uint32_t mtu() const { return _params.mtu; }
    // Why the tunnel stopped carrying packets; nothing while it works.
    std::optional<worker::DeviceError> failure() const;

    // Ends the streams, stops the reader, removes the interface, stops the
    // writer and drops the connection, in that order; no thread stays
    // blocked. Any thread, more than once; also done by the destructor.
    void close();

  private:
    UserspaceTunnelCore(std::unique_ptr<LwipInterface> interface,
                        std::unique_ptr<TunnelTransport> transport);
    static std::unique_ptr<UserspaceTunnelCore> bring_up(
        std::unique_ptr<LwipInterface> interface, std::unique_ptr<TunnelTransport> transport);
    void read_loop(std::vector<std::uint8_t> leftover);
    void write_loop();
    void enqueue(std::vector<std::uint8_t>&& packet);
    void fail(const worker::DeviceError& error);
    void end_streams(const std::string& reason);

    std::unique_ptr<LwipInterface> _interface;
    std::unique_ptr<TunnelTransport> _transport;
    TunnelParameters _params;

    // Guards the failure, the stream list and `_closed`.
    mutable std::mutex _lock;
    std::optional<worker::DeviceError> _failure;
    std::vector<std::weak_ptr<LwipSocketState>> _streams;
    bool _closed = false;

    // The writer's queue; guarded by `_queue_lock`, taken by lwIP's thread
    // under its core lock, so nothing blocking is ever done while holding it.
    std::mutex _queue_lock;
    std::condition_variable _queue_ready;
    std::deque<std::vector<std::uint8_t>> _queue;
    bool _stop_writer = false;

    std::mutex _close_lock;  // one close at a time; taken before `_lock`
    std::thread _reader;
    std::thread _writer;
};

}  // namespace yolvara::ios
