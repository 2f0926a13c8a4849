#pragma once
// A service of the phone started through lockdown, as a ByteStream: the
// connection is made on the session's device handle to the port the phone
// gave, with TLS when the phone asks for it. Sends wait for the socket
// themselves: the platform library leaves a network phone's socket
// non-blocking and takes a full socket buffer for a failure, so a phone on
// Wi-Fi that reads slowly would get only the start of a long upload.
#include "yolvara/ios/base/byte_stream.hpp"
#include "yolvara/ios/lockdown/lockdown_session.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace yolvara::ios {

// Used by one thread at a time; close() from any thread wakes it.
class ServiceStream final : public ByteStream {
  public:
    // Starts `service` through the session and connects to it. Throws
    // worker::DeviceError as the session's start_service does, or with a
    // kind holding "ConnectionFailed" when the connection cannot be made.
    static std::unique_ptr<ServiceStream> open(IosLockdownSession& session, const char* service);
    ~ServiceStream() override;
    ServiceStream(const ServiceStream&) = delete;
    ServiceStream& operator=(const ServiceStream&) = delete;

    void send_all(std::span<const std::uint8_t> bytes) override;
    std::size_t receive(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override;
    void close() override;

  private:
    ServiceStream(DeviceHandle device, idevice_connection_t connection, bool tls);
    // Waits until the socket can be written (or read) or `deadline` passes;
    // false when the time ran out. Throws once the stream is closed.
    bool wait_for(bool writable, std::chrono::steady_clock::time_point deadline, const char* doing);

    DeviceHandle _device;  // outlives the connection
    idevice_connection_t _connection;
    int _fd = -1;
    bool _tls = false;
    std::atomic<bool> _closed{false};
    // TLS data read whole, one record at a time (see receive()).
    std::vector<std::uint8_t> _record;
    std::size_t _record_at = 0;
    std::size_t _record_size = 0;
};

}  // namespace yolvara::ios
