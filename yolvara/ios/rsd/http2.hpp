#pragma once
// The subset of HTTP/2 that the phone's remote XPC speaks, framed by hand:
// the phone's side is not strict HTTP/2 (it sends DATA on streams it never
// opened), so only what it uses is implemented, and leniently.
//
// One thread drives a connection; ByteStream::close from another thread ends
// a wait in it. Failures are worker::DeviceErrors: "ConnectionFailedError"
// when the phone ended the connection (end of stream, GOAWAY, RST_STREAM) or
// did not answer in time, "ServiceDiscoveryError" for frames that break the
// protocol.
#include "yolvara/ios/base/byte_stream.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <span>
#include <vector>

namespace yolvara::ios {

inline constexpr const char* CONNECTION_FAILED_KIND = "ConnectionFailedError";
inline constexpr const char* DISCOVERY_ERROR_KIND = "ServiceDiscoveryError";

// The payload of one DATA frame from the phone (padding removed).
struct Http2Data {
    std::uint32_t stream_id = 0;
    std::vector<std::uint8_t> bytes;
    bool end_stream = false;
};

class Http2Connection {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::uint32_t ROOT_STREAM = 1;   // client to phone
    static constexpr std::uint32_t REPLY_STREAM = 3;  // the phone's replies
    static constexpr std::size_t MAX_DATA_PAYLOAD = 16384;
    // What our SETTINGS and first WINDOW_UPDATE grant the phone: 1 MiB for
    // every stream and for the connection (65535 + 983041).
    static constexpr std::uint32_t MAX_CONCURRENT_STREAMS = 100;
    static constexpr std::uint32_t INITIAL_WINDOW_SIZE = 1048576;
    static constexpr std::uint32_t CONNECTION_WINDOW_INCREMENT = 983041;

    // The stream must outlive the connection.
    explicit Http2Connection(ByteStream& stream) : _stream(stream) {}

    // Preface, our SETTINGS, the connection WINDOW_UPDATE, and the empty
    // HEADERS that open the root stream.
    void start();

    // Sends the empty HEADERS (END_HEADERS) that open a stream of ours, once;
    // send_data does it by itself before a stream's first DATA.
    void open_stream(std::uint32_t stream_id);

    // Sends `bytes` on a stream in DATA frames of at most MAX_DATA_PAYLOAD
    // bytes, never beyond the phone's connection and stream windows; when
    // they are used up, reads frames (keeping their DATA for receive_data)
    // until a WINDOW_UPDATE or `deadline`.
    void send_data(std::uint32_t stream_id, std::span<const std::uint8_t> bytes,
                   Clock::time_point deadline);

    // The next DATA payload from the phone, on any stream, answering SETTINGS
    // and PING and granting back the window each DATA used on the way.
    Http2Data receive_data(Clock::time_point deadline);

  private:
    void _send_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream_id,
                     std::span<const std::uint8_t> payload);
    // Reads until one whole frame is buffered, then handles it.
    void _pump(Clock::time_point deadline);
    void _handle(std::uint8_t type, std::uint8_t flags, std::uint32_t stream_id,
                 std::span<const std::uint8_t> payload);
    void _on_data(std::uint8_t flags, std::uint32_t stream_id,
                  std::span<const std::uint8_t> payload);
    void _on_settings(std::uint8_t flags, std::uint32_t stream_id,
                      std::span<const std::uint8_t> payload);
    void _on_window_update(std::uint32_t stream_id, std::span<const std::uint8_t> payload);
    std::int64_t& _stream_window(std::uint32_t stream_id);

    ByteStream& _stream;
    std::vector<std::uint8_t> _in;  // received bytes not yet handled, from _in_start
    std::size_t _in_start = 0;
    std::deque<Http2Data> _received;
    std::set<std::uint32_t> _opened;
    // What we may still send: the connection's window and each stream's.
    // Signed, since a smaller INITIAL_WINDOW_SIZE can take a window below 0.
    std::int64_t _connection_window = 65535;
    std::int64_t _peer_initial_window = 65535;
    std::map<std::uint32_t, std::int64_t> _stream_windows;
};

}  // namespace yolvara::ios
