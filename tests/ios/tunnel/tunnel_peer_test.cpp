// The tunnel the way the worker opens it, against the phone-side peer
// (tests/ios/peer, README-ios17.md): a lockdown session, StartService
// CoreDeviceProxy, the service connection (with or without TLS), the
// handshake as the phone may deliver it, and the services behind it.
// Linux only: the peer plays the multiplexer on a UNIX socket and the phone's
// network in a network namespace of its own.
#ifndef _WIN32
#include "tests/ios/tunnel/tunnel_test_support.hpp"
#include "yolvara/ios/tunnel/tunnel.hpp"

#include <gtest/gtest.h>

namespace yolvara::ios {
namespace {

using namespace std::chrono_literals;
using namespace yolvara::ios::testing;

constexpr std::uint16_t ECHO = 50340, BULK = 50341;

// The peer's bulk answer: byte i is i % 251.
Bytes bulk_pattern(std::size_t n) {
    // 251 is prime, so the pattern does not repeat at power-of-two offsets: byte 256 is 5, not 0.
    // A lost, doubled or swapped block shows as a mismatch.
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
    return out;
}

// The request is the size in decimal and a newline. The result can be shorter than n, because
// reading stops when the service ends the stream, not at a count.
Bytes ask_bulk(UserspaceTunnelCore& tunnel, std::size_t n) {
    auto stream = tunnel.connect(BULK);
    const std::string line = std::to_string(n) + "\n";
    stream->send_all(Bytes(line.begin(), line.end()));
    return read_to_end(*stream);
}

TEST(TunnelOnPeer, HandshakeAsThePhoneMayDeliverIt) {
    struct Row {
        const char* name;
        Json tunnel;
        std::uint32_t mtu;
    } rows[] = {
        {"defaults", Json::object(), 1500},
        {"one byte per read", {{"handshake_chunk", 1}, {"mtu", 16000}}, 16000},
        {"first packet inside the last read", {{"first_packet_with_handshake", true}}, 1500},
        {"response of 256 bytes or more",
         {{"response_extra", {{"padding", std::string(300, 'x')}}}},
         1500},
        {"no MTU and no netmask",
         {{"omit", {"clientParameters.mtu", "clientParameters.netmask"}}},
         1500},
        {"inside TLS", {{"ssl", true}}, 1500},
    };
    // Each row builds its own peer, so the event counts below belong to that row alone. The peer
    // is declared first and so destroyed last, after the session and the tunnel that use it.
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        PeerPhone peer({{"version", "17.4"}, {"tunnel", row.tunnel}});
        auto session = peer.session();
        auto tunnel = UserspaceTunnelCore::open(*session);
        EXPECT_EQ(tunnel->server_address(), "fd00::1");
        EXPECT_EQ(tunnel->rsd_port(), 58783);
        EXPECT_EQ(tunnel->mtu(), row.mtu);
        echo_round_trip(*tunnel, ECHO);
        // Closed before failure() is read: an orderly close must not be recorded as a failure.
        tunnel->close();
        EXPECT_FALSE(tunnel->failure().has_value());
        const auto asked = peer.events("tunnel");
        ASSERT_EQ(asked.size(), 1u);
        // The request is 16000 in every row, even where the tunnel ends up with an MTU of 1500.
        EXPECT_EQ(asked[0]["mtu"], 16000);
        // One reply is due where the first packet shares a read with the end of the handshake.
        // Throwing away the bytes left over after the handshake would make it 0.
        EXPECT_EQ(peer.events("icmp_echo_reply").size(),
                  row.tunnel.contains("first_packet_with_handshake") ? 1u : 0u);
    }
}

TEST(TunnelOnPeer, BulkAnswersArriveWhole) {
    struct Row {
        const char* name;
        Json tunnel;
        std::size_t size;
    } rows[] = {
        {"10 MB at MTU 16000", {{"mtu", 16000}}, 10u << 20},
        {"a dropped and a reordered segment",
         {{"drop_segment", 5}, {"reorder_segment", 12}},
         1u << 20},
        {"inside TLS", {{"ssl", true}}, 1u << 20},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        PeerPhone peer({{"version", "17.4"}, {"tunnel", row.tunnel}});
        auto session = peer.session();
        auto tunnel = UserspaceTunnelCore::open(*session);
        const Bytes got = ask_bulk(*tunnel, row.size);
        EXPECT_EQ(got.size(), row.size);
        EXPECT_TRUE(got == bulk_pattern(row.size)) << "the answer's bytes differ";
        // Shows that the fault really took place; a peer that ignored the setting would otherwise
        // let the row pass.
        EXPECT_EQ(peer.events("segment_dropped").size(),
                  row.tunnel.contains("drop_segment") ? 1u : 0u);
        EXPECT_EQ(peer.events("segment_reordered").size(),
                  row.tunnel.contains("reorder_segment") ? 1u : 0u);
    }
}

TEST(TunnelOnPeer, ServiceEndingMidAnswerLeavesTheTunnelWorking) {
    PeerPhone peer({{"version", "17.4"}, {"tunnel", {{"close_after_bytes", {{"bulk", 100000}}}}}});
    auto session = peer.session();
    auto tunnel = UserspaceTunnelCore::open(*session);
    const Bytes got = ask_bulk(*tunnel, 1u << 20);
    // The early end must look like an ordinary end of stream: read_to_end returns the 100000 bytes
    // that came before it and does not throw.
    EXPECT_EQ(got, bulk_pattern(100000));
    echo_round_trip(*tunnel, ECHO);
    EXPECT_FALSE(tunnel->failure().has_value());
}

TEST(TunnelOnPeer, Ios17_0RefusesCoreDeviceProxy) {
    PeerPhone peer(Json{{"version", "17.0"}});
    auto session = peer.session();
    try {
        UserspaceTunnelCore::open(*session);
        ADD_FAILURE() << "the tunnel opened on iOS 17.0";
    } catch (const worker::DeviceError& e) {
        EXPECT_EQ(e.kind(), "UnsupportedIosVersionError");
        EXPECT_NE(e.message().find("iOS 17.4"), std::string::npos) << e.message();
    }
    // The refusal released the process's tunnel slot.
    PeerPhone newer(Json{{"version", "17.4"}});
    // The first peer is still alive, but building the second one pointed USBMUXD_SOCKET_ADDRESS at
    // itself, so this session reaches the 17.4 phone.
    auto newer_session = newer.session();
    // The temporary tunnel lives until the end of this statement, so it outlasts the echo.
    echo_round_trip(*UserspaceTunnelCore::open(*newer_session), ECHO);
}

}  // namespace
}  // namespace yolvara::ios

#endif
