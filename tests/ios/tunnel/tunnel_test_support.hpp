#pragma once
// The tunnel's tests and bench: reading a ByteStream, an echo through the
// tunnel, and the phone-side peer as a 17.4+ phone.
#include "tests/ios/phone_peer.hpp"
#include "tests/support/portable.hpp"
#include "yolvara/ios/base/byte_stream.hpp"
#include "yolvara/ios/lockdown/lockdown_session.hpp"
#include "yolvara/ios/tunnel/tunnel.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace yolvara::ios::testing {

using Bytes = std::vector<std::uint8_t>;

// Bounds a failure only; sanitizer builds are slow.
inline constexpr std::chrono::seconds WAIT{60};

inline Bytes read_exactly(ByteStream& stream, std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
        const std::size_t r = stream.receive(std::span(out).subspan(got), WAIT);
        if (r == 0)
            throw std::runtime_error("stream ended after " + std::to_string(got) + " bytes");
        got += r;
    }
    return out;
}

inline Bytes read_to_end(ByteStream& stream) {
    Bytes out;
    std::uint8_t chunk[16384];
    while (const std::size_t r = stream.receive(chunk, WAIT))
        out.insert(out.end(), chunk, chunk + r);
    return out;
}

inline constexpr const char* UDID = "00008030-001A2B3C4D5E6F70";

// Sends a greeting to the echo service at `port` through `tunnel`; throws
// unless the same bytes come back.
inline void echo_round_trip(UserspaceTunnelCore& tunnel, std::uint16_t port) {
    auto stream = tunnel.connect(port);
    const Bytes hello{'m', 'e', 'r', 'h', 'a', 'b', 'a'};
    stream->send_all(hello);
    if (read_exactly(*stream, hello.size()) != hello) {
        throw std::runtime_error("the echo through port " + std::to_string(port) +
                                 " came back changed");
    }
}

// The phone for one test, paired, as UDID; the multiplexer address is set for
// the process.
class PeerPhone : public PhonePeer {
  public:
    explicit PeerPhone(worker::Json config) : PhonePeer(paired(std::move(config))) {
        yolvara::testing::set_env("USBMUXD_SOCKET_ADDRESS", mux());
    }
    ~PeerPhone() { yolvara::testing::unset_env("USBMUXD_SOCKET_ADDRESS"); }

    std::unique_ptr<IosLockdownSession> session() const {
        return IosLockdownSession::open(UDID, false, PairingWait{});
    }

  private:
    static worker::Json paired(worker::Json config) {
        config["udid"] = UDID;
        config["paired"] = true;
        return config;
    }
};

}  // namespace yolvara::ios::testing
