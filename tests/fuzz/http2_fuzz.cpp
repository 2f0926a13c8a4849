// The phone's side of remote service discovery: HTTP/2 frames as the phone
// sends them, first through the whole discovery handshake (frames, XPC
// messages on the root stream, the peer info), then through a bare
// connection that keeps sending while the phone's frames move its windows.
// Every failure must be a DeviceError.
#include "fuzz_support.hpp"

#include "yolvara/ios/rsd/http2.hpp"
#include "yolvara/ios/rsd/remote_discovery.hpp"
#include "yolvara/worker/device_services.hpp"

#include <chrono>
#include <vector>

namespace {

using namespace yolvara::ios;
using yolvara::worker::DeviceError;

// Far off: the input stream never waits, so no deadline is ever reached.
Http2Connection::Clock::time_point far_deadline() {
    return Http2Connection::Clock::now() + std::chrono::hours(1);
}

void discovery(std::span<const std::uint8_t> bytes) {
    yolvara::fuzz::InputStream stream(bytes);
    RemoteServiceDiscovery rsd(stream, std::chrono::hours(1));
    try {
        const PeerInfo info = rsd.handshake();
        (void)info.port("com.apple.instruments.dtservicehub");
    } catch (const DeviceError&) {
    }
}

// After each DATA frame a message larger than one frame goes out, so the
// windows the phone set (SETTINGS, WINDOW_UPDATE) decide when we must wait.
void bare_connection(std::span<const std::uint8_t> bytes) {
    yolvara::fuzz::InputStream stream(bytes);
    Http2Connection h2(stream);
    const std::vector<std::uint8_t> message(Http2Connection::MAX_DATA_PAYLOAD + 100, 0x5A);
    try {
        h2.start();
        for (;;) {
            const Http2Data data = h2.receive_data(far_deadline());
            h2.send_data(data.end_stream ? Http2Connection::REPLY_STREAM : data.stream_id, message,
                         far_deadline());
        }
    } catch (const DeviceError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = yolvara::fuzz::input(data, size);
    discovery(bytes);
    bare_connection(bytes);
    return 0;
}
