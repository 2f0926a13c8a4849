// The CDTunnel handshake and the packet splitter as pure code: responses as
// the phone might split them, malformed ones, and packet streams cut anywhere.
#include "yolvara/ios/tunnel/cdtunnel.hpp"
#include "yolvara/worker/device_services.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace yolvara::ios {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Builds magic, a 16-bit big-endian length and the JSON. The length counts the JSON alone, so a
// text must stay below 65536 bytes. A caller can pass another magic to spoil just that part.
Bytes framed(std::string_view json, std::string_view magic = "CDTunnel") {
    Bytes out = bytes(magic);
    out.push_back(static_cast<std::uint8_t>(json.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(json.size() & 0xFF));
    out.insert(out.end(), json.begin(), json.end());
    return out;
}

// An IPv6 packet of `payload` bytes (contents need not be a real protocol).
Bytes packet(std::size_t payload, std::uint8_t fill = 0xAB) {
    // The fill also covers the header bytes not set below, and different fills let a test tell
    // packets apart.
    Bytes out(IPV6_HEADER_SIZE + payload, fill);
    // The upper four bits of the first byte are the IP version, here 6.
    out[0] = 0x60;
    // Bytes 4 and 5 hold the payload length, big-endian and without the 40-byte header. A payload
    // of 1460 therefore makes a packet of 1500 bytes.
    out[4] = static_cast<std::uint8_t>(payload >> 8);
    out[5] = static_cast<std::uint8_t>(payload & 0xFF);
    return out;
}

// Plays the phone: hands out the scripted reads one by one, then the end.
class ScriptedTransport : public TunnelTransport {
  public:
    explicit ScriptedTransport(std::deque<Bytes> reads) : _reads(std::move(reads)) {}
    std::size_t read_some(std::span<std::uint8_t> buffer) override {
        // A read of 0 bytes means the end of the stream. A scripted read must therefore not be
        // empty, as it would look like the end too.
        if (_reads.empty()) return 0;
        Bytes& next = _reads.front();
        // One call never joins two scripted reads, so the cuts reach the code under test as
        // written. If the buffer is smaller than the read, the rest waits for the next call.
        const std::size_t n = std::min(buffer.size(), next.size());
        std::copy_n(next.begin(), n, buffer.begin());
        next.erase(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(n));
        if (next.empty()) _reads.pop_front();
        return n;
    }
    void write_all(std::span<const std::uint8_t> b) override {
        written.insert(written.end(), b.begin(), b.end());
    }
    void shutdown() override {}
    // Everything written so far, joined together, so a test can compare it with the expected
    // request.
    Bytes written;

  private:
    std::deque<Bytes> _reads;
};

// Turns the bytes into the hardest script, where each read returns a single byte.
std::deque<Bytes> one_byte_each(const Bytes& all) {
    std::deque<Bytes> out;
    for (auto b : all) out.push_back({b});
    return out;
}

const std::string FULL =
    R"({"clientParameters":{"address":"fd35:d15d:9fc::2","netmask":"ffff:ffff:ffff:ffff::",)"
    R"("mtu":16000},"serverAddress":"fd35:d15d:9fc::1","type":"serverHandshakeResponse",)"
    R"("serverRSDPort":58783})";

TEST(CdTunnelHandshake, RequestHasMagicBigEndianLengthAndJson) {
    const Bytes expected = framed(R"({"type":"clientHandshakeRequest","mtu":16000})");
    EXPECT_EQ(encode_handshake_request(), expected);
    // The JSON is 45 bytes long, so the high length byte is 0. Only a body of 256 bytes or more
    // puts the high byte to use, which is why the next test has one.
    EXPECT_EQ(expected[8], 0);
    EXPECT_EQ(expected[9], 45);
}

TEST(CdTunnelHandshake, ResponseReadHoweverItIsSplit) {
    // Drops the closing brace, adds an unknown member with 300 letters and closes the object
    // again. This pushes the length past one byte and also shows that unknown members are ignored.
    const std::string big =
        FULL.substr(0, FULL.size() - 1) + R"(,"padding":")" + std::string(300, 'x') + "\"}";
    const Bytes first = packet(20, 0x11);
    Bytes tail_with_packet = framed(FULL);
    tail_with_packet.insert(tail_with_packet.end(), first.begin(), first.end());
    // leftover is what arrived after the JSON. In the last row the cut after 5 bytes falls inside
    // the 8-byte magic, and the packet comes in the same read as the rest of the response.
    struct Row {
        const char* name;
        std::deque<Bytes> reads;
        Bytes leftover;
    } rows[] = {
        {"one read", {framed(FULL)}, {}},
        {"one byte per read", one_byte_each(framed(FULL)), {}},
        {"body of 256 bytes or more", {framed(big)}, {}},
        {"body of 256 bytes or more, one byte per read", one_byte_each(framed(big)), {}},
        {"first packet inside the last read",
         {Bytes(tail_with_packet.begin(), tail_with_packet.begin() + 5),
          Bytes(tail_with_packet.begin() + 5, tail_with_packet.end())},
         first},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedTransport transport(row.reads);
        const HandshakeResult result = perform_handshake(transport);
        // The request must go out exactly once, however many reads the response takes.
        EXPECT_EQ(transport.written, encode_handshake_request());
        EXPECT_EQ(result.parameters.client_address, "fd35:d15d:9fc::2");
        EXPECT_EQ(result.parameters.server_address, "fd35:d15d:9fc::1");
        EXPECT_EQ(result.parameters.netmask, std::optional<std::string>("ffff:ffff:ffff:ffff::"));
        EXPECT_EQ(result.parameters.mtu, 16000u);
        EXPECT_EQ(result.parameters.rsd_port, 58783);
        // Bytes read beyond the response already belong to the packet stream. Losing them would
        // put every later packet out of step.
        EXPECT_EQ(result.leftover, row.leftover);
    }
}

TEST(CdTunnelHandshake, LeftoverStartsThePacketStream) {
    const Bytes first = packet(20, 0x11);
    const Bytes second = packet(100, 0x22);
    Bytes reply = framed(FULL);
    reply.insert(reply.end(), first.begin(), first.end());
    // Seven bytes of the second packet include its length field but not its whole header, so the
    // splitter has to hold them back.
    reply.insert(reply.end(), second.begin(), second.begin() + 7);
    ScriptedTransport transport({reply});
    const HandshakeResult result = perform_handshake(transport);

    PacketSplitter splitter(result.parameters.mtu);
    std::vector<Bytes> seen;
    // The span is only a view of the packet, so the sink copies the bytes it wants to keep.
    const auto sink = [&](std::span<const std::uint8_t> p) {
        seen.emplace_back(p.begin(), p.end());
    };
    // The leftover must be fed before anything newly read, because it comes first in the stream.
    // It delivers the first packet and keeps the 7 bytes.
    splitter.feed(result.leftover, sink);
    splitter.feed(std::span(second).subspan(7), sink);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], first);
    EXPECT_EQ(seen[1], second);
}

// Only the MTU and the netmask may be absent. The addresses and the discovery port are required,
// as the rows of the next test show.
TEST(CdTunnelHandshake, MissingOptionalFieldsTakeDefaults) {
    ScriptedTransport transport({framed(
        R"({"clientParameters":{"address":"fd00::2"},"serverAddress":"fd00::1","serverRSDPort":1})")});
    const auto params = perform_handshake(transport).parameters;
    EXPECT_EQ(params.mtu, DEFAULT_TUNNEL_MTU);
    EXPECT_FALSE(params.netmask.has_value());
}

TEST(CdTunnelHandshake, BadResponsesFailClearly) {
    const Bytes whole = framed(FULL);
    // The length still promises the full body, but the last 3 bytes never come.
    const Bytes cut_body(whole.begin(), whole.end() - 3);
    // The kind tells wrong data from a lost connection. "HTTP/1" is shorter than the magic and the
    // stream ends after it, yet it counts as wrong data because it already differs. "CDTun" is a
    // correct beginning, so there the end of the stream is the failure.
    struct Row {
        const char* name;
        std::deque<Bytes> reads;
        const char* kind;
    } rows[] = {
        {"wrong magic", {framed(FULL, "CDTunneX")}, "TunnelHandshakeError"},
        {"wrong magic seen before the length arrives", {bytes("HTTP/1")}, "TunnelHandshakeError"},
        {"end inside the header", {bytes("CDTun")}, "ConnectionFailedError"},
        {"end inside the body", {cut_body}, "ConnectionFailedError"},
        {"nothing at all", {}, "ConnectionFailedError"},
        {"not JSON", {framed("{nope")}, "TunnelHandshakeError"},
        {"no client address",
         {framed(R"({"clientParameters":{},"serverAddress":"fd00::1","serverRSDPort":1})")},
         "TunnelHandshakeError"},
        {"no server address",
         {framed(R"({"clientParameters":{"address":"fd00::2"},"serverRSDPort":1})")},
         "TunnelHandshakeError"},
        {"no discovery port",
         {framed(R"({"clientParameters":{"address":"fd00::2"},"serverAddress":"fd00::1"})")},
         "TunnelHandshakeError"},
        {"address not IPv6",
         {framed(
             R"({"clientParameters":{"address":"10.0.0.2"},"serverAddress":"fd00::1","serverRSDPort":1})")},
         "TunnelHandshakeError"},
        {"MTU below IPv6's minimum",
         {framed(
             R"({"clientParameters":{"address":"fd00::2","mtu":0},"serverAddress":"fd00::1","serverRSDPort":1})")},
         "TunnelHandshakeError"},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The transport takes its own copy of the reads, so playing them leaves the row untouched.
        ScriptedTransport transport(row.reads);
        try {
            perform_handshake(transport);
            ADD_FAILURE() << "no failure";
        } catch (const worker::DeviceError& e) {
            EXPECT_EQ(e.kind(), row.kind) << e.what();
            EXPECT_FALSE(e.message().empty());
        }
    }
}

TEST(PacketSplitter, WholePacketsWhateverTheCuts) {
    Bytes stream;
    // The packets are 40, 41, 1500 and 43 bytes long: a bare header, the smallest payload, one
    // exactly at the MTU and a short one after it.
    std::vector<Bytes> sent = {packet(0), packet(1), packet(1460, 0x33), packet(3, 0x44)};
    for (const auto& p : sent) stream.insert(stream.end(), p.begin(), p.end());
    // The steps aim at the 40-byte header: 39 stops one byte short of it and 41 goes one byte past
    // it. The last step feeds all four packets at once.
    for (std::size_t step : {std::size_t{1}, std::size_t{39}, std::size_t{41}, stream.size()}) {
        SCOPED_TRACE(step);
        PacketSplitter splitter(1500);
        std::vector<Bytes> seen;
        for (std::size_t at = 0; at < stream.size(); at += step) {
            const auto piece = std::span(stream).subspan(at, std::min(step, stream.size() - at));
            splitter.feed(piece, [&](std::span<const std::uint8_t> p) {
                seen.emplace_back(p.begin(), p.end());
            });
        }
        EXPECT_EQ(seen, sent);
        // Once the last packet is delivered nothing may remain buffered.
        EXPECT_EQ(splitter.pending(), 0u);
    }
}

TEST(PacketSplitter, StreamOutOfStepFailsAndStaysFailed) {
    Bytes ipv4 = packet(10);
    // 0x45 is how a usual IPv4 header starts, so the version bits say 4 where 6 is required.
    ipv4[0] = 0x45;
    struct Row {
        const char* name;
        Bytes data;
    } rows[] = {{"version nibble 4", ipv4}, {"packet above the MTU", packet(1500 - 40 + 1)}};
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        PacketSplitter splitter(1500);
        int delivered = 0;
        const auto sink = [&](std::span<const std::uint8_t>) { ++delivered; };
        // A good packet first shows that the splitter works and that the failure comes from the
        // bad data.
        splitter.feed(packet(8), sink);
        EXPECT_THROW(splitter.feed(row.data, sink), worker::DeviceError);
        // Once the stream is out of step, packet borders are unknown, so even a correct packet
        // must be refused from then on.
        EXPECT_THROW(splitter.feed(packet(8), sink), worker::DeviceError);
        // Only the first packet reached the sink, and neither of the failing feeds delivered
        // anything.
        EXPECT_EQ(delivered, 1);
    }
    // The largest packet the MTU allows is fine.
    PacketSplitter splitter(1500);
    int delivered = 0;
    splitter.feed(packet(1460), [&](std::span<const std::uint8_t>) { ++delivered; });
    EXPECT_EQ(delivered, 1);
}

}  // namespace
}  // namespace yolvara::ios
