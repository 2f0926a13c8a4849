// CoreDeviceProxy's stream from the phone: the CDTunnel handshake response,
// then IPv6 packets back to back, cut as the tunnel cuts them. Every failure
// must be a DeviceError, and every packet handed on must be whole: an IPv6
// header and exactly the payload it announces, within the granted MTU.
#include "fuzz_support.hpp"

#include "yolvara/ios/tunnel/cdtunnel.hpp"
#include "yolvara/worker/device_services.hpp"

namespace {

using namespace yolvara::ios;
using yolvara::fuzz::check;

class InputTransport : public TunnelTransport {
  public:
    explicit InputTransport(yolvara::fuzz::Pieces& pieces) : _pieces(pieces) {}
    std::size_t read_some(std::span<std::uint8_t> buffer) override {
        return _pieces.read(buffer.data(), buffer.size());
    }
    void write_all(std::span<const std::uint8_t>) override {}
    void shutdown() override {}

  private:
    yolvara::fuzz::Pieces& _pieces;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    yolvara::fuzz::Pieces pieces(yolvara::fuzz::input(data, size));
    InputTransport transport(pieces);
    try {
        const HandshakeResult handshake = perform_handshake(transport);
        const std::uint32_t mtu = handshake.parameters.mtu;
        check(mtu >= 1280 && mtu <= 65535, "a granted MTU outside 1280..65535");
        PacketSplitter splitter(mtu);
        const auto on_packet = [mtu](std::span<const std::uint8_t> packet) {
            check(packet.size() >= IPV6_HEADER_SIZE && (packet[0] >> 4) == 6,
                  "a packet without its IPv6 header");
            check(packet.size() == IPV6_HEADER_SIZE + ((std::size_t{packet[4]} << 8) | packet[5]),
                  "a packet of another length than its header says");
            check(packet.size() <= mtu, "a packet above the MTU");
        };
        splitter.feed(handshake.leftover, on_packet);
        for (auto piece = pieces.next(SIZE_MAX); !piece.empty(); piece = pieces.next(SIZE_MAX)) {
            splitter.feed(piece, on_packet);
        }
    } catch (const yolvara::worker::DeviceError&) {
    }
    return 0;
}
