#pragma once
// The CoreDeviceProxy byte stream: the "CDTunnel" handshake that opens it and
// the bare IPv6 packets that follow back to back. Pure code over a transport,
// so that every edge of the stream can be played by a test.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace yolvara::ios {

inline constexpr std::string_view CDTUNNEL_MAGIC = "CDTunnel";
// What we ask for; the phone grants its own figure.
inline constexpr std::uint32_t REQUESTED_TUNNEL_MTU = 16000;
// Granted when the response names none.
inline constexpr std::uint32_t DEFAULT_TUNNEL_MTU = 1500;
inline constexpr std::size_t IPV6_HEADER_SIZE = 40;

// The tunnel's carrier: a service connection to the phone, or a test's socket.
class TunnelTransport {
  public:
    virtual ~TunnelTransport() = default;
    // Waits for at least one byte; 0 means the stream has ended. Throws
    // worker::DeviceError on a failure.
    virtual std::size_t read_some(std::span<std::uint8_t> buffer) = 0;
    // Writes every byte or throws worker::DeviceError. Never called by two
    // threads at once.
    virtual void write_all(std::span<const std::uint8_t> bytes) = 0;
    // Ends the stream both ways: a read_some blocked in another thread
    // returns, later calls fail. Callable from any thread, more than once.
    virtual void shutdown() = 0;
};

// What the phone's handshake response grants.
struct TunnelParameters {
    std::string client_address;  // ours inside the tunnel (IPv6 text)
    std::optional<std::string> netmask;
    std::uint32_t mtu = DEFAULT_TUNNEL_MTU;
    std::string server_address;  // the phone's inside the tunnel
    std::uint16_t rsd_port = 0;  // service discovery at server_address
};

struct HandshakeResult {
    TunnelParameters parameters;
    // Bytes read past the response: the start of the packet stream.
    std::vector<std::uint8_t> leftover;
};

// "CDTunnel", the JSON length (big-endian u16), the JSON request.
std::vector<std::uint8_t> encode_handshake_request(std::uint32_t mtu = REQUESTED_TUNNEL_MTU);

// The response's JSON body; throws worker::DeviceError when a required field
// is missing or malformed, or the MTU is outside 1280..65535.
TunnelParameters parse_handshake_response(std::string_view json);

// Sends the request and reads the response, however the transport splits it.
HandshakeResult perform_handshake(TunnelTransport& transport);

// Cuts the packet stream into whole IPv6 packets by their payload length. A
// version nibble other than 6 or a packet above the MTU means the stream is
// out of step: feed throws worker::DeviceError and the splitter stays failed.
class PacketSplitter {
  public:
    using Sink = std::function<void(std::span<const std::uint8_t> packet)>;

    explicit PacketSplitter(std::uint32_t mtu) : _mtu(mtu) {}
    void feed(std::span<const std::uint8_t> bytes, const Sink& on_packet);
    // Bytes of an unfinished packet held back.
    std::size_t pending() const { return _buffer.size() - _start; }

  private:
    std::uint32_t _mtu;
    std::vector<std::uint8_t> _buffer;
    std::size_t _start = 0;
    bool _failed = false;
};

}  // namespace yolvara::ios
