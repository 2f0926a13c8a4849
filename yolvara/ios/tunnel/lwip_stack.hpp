#pragma once
// The process's userspace TCP/IP stack (lwIP, threaded mode) as the tunnel
// uses it: one interface carrying our tunnel address, and TCP streams over
// lwIP's sockets. lwIP is one per process and cannot be shut down, so the
// stack starts once and stays; interfaces come and go, one at a time.
#include "yolvara/ios/base/byte_stream.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace yolvara::ios {

// Receives every packet the stack sends out. Runs on lwIP's thread with its
// core lock held: it must neither block nor call back into lwIP.
using PacketOutput = std::function<void(std::vector<std::uint8_t>&& packet)>;

// The one network interface of the stack.
class LwipInterface {
  public:
    // Claims the stack's interface slot (starting the stack on first use);
    // throws worker::DeviceError while another interface holds it.
    static std::unique_ptr<LwipInterface> claim();
    ~LwipInterface();
    LwipInterface(const LwipInterface&) = delete;
    LwipInterface& operator=(const LwipInterface&) = delete;

    // Brings the interface up with `address` (IPv6 text) preferred, the MTU,
    // and no router solicitations. Once only.
    void start(const std::string& address, std::uint32_t mtu, PacketOutput output);
    // One inbound packet, from any thread; false when the stack dropped it.
    bool input(std::span<const std::uint8_t> packet);
    // Removes the interface once every packet already handed in has been
    // processed; no output is called afterwards. Idempotent.
    void stop();

    struct Impl;

  private:
    explicit LwipInterface(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> _impl;
};

// What a stream and its owner's abort share: the socket and whether (and
// why) it was ended. Guarded by `lock`; the socket is released only by the
// stream's destructor, so a number is never reused under a waiting thread.
struct LwipSocketState {
    std::mutex lock;
    int fd = -1;
    std::atomic<bool> ended{false};
    std::string end_reason;  // set when ended from outside (the tunnel failed)

    // Shuts the socket down both ways: waiting calls return. Idempotent.
    void end(const std::string& reason);
};

// A TCP connection through the stack.
class LwipTcpStream : public ByteStream {
  public:
    // Connects to `address` (IPv6 text) and `port`, waiting at most `timeout`.
    static std::unique_ptr<LwipTcpStream> connect(const std::string& address, std::uint16_t port,
                                                  std::chrono::milliseconds timeout);
    ~LwipTcpStream() override;

    void send_all(std::span<const std::uint8_t> bytes) override;
    std::size_t receive(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override;
    void close() override;

    // For the owner that must be able to end the stream from outside.
    std::shared_ptr<LwipSocketState> state() const { return _state; }

  private:
    explicit LwipTcpStream(std::shared_ptr<LwipSocketState> state) : _state(std::move(state)) {}
    [[noreturn]] void fail(const char* doing, int err) const;

    std::shared_ptr<LwipSocketState> _state;
};

}  // namespace yolvara::ios
