#pragma once
// A reliable, ordered byte stream to one service of the phone: a TCP
// connection inside the userspace tunnel, or a test's in-memory pipe. The
// protocol layers above (HTTP/2 and XPC, instruments, lockdown-style plists)
// only see this.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace yolvara::ios {

class ByteStream {
  public:
    virtual ~ByteStream() = default;
    // Sends every byte or throws worker::DeviceError (kind with
    // "ConnectionFailed" when the connection is gone).
    virtual void send_all(std::span<const std::uint8_t> bytes) = 0;
    // Waits up to `timeout` for at least one byte and returns how many were
    // read into `buffer`; 0 means the other side ended the stream. Throws
    // worker::DeviceError on a failure or when the time runs out.
    virtual std::size_t receive(std::span<std::uint8_t> buffer,
                                std::chrono::milliseconds timeout) = 0;
    // Ends the stream; a send or receive blocked in another thread returns
    // or throws. Safe to call more than once.
    virtual void close() = 0;
};

}  // namespace yolvara::ios
