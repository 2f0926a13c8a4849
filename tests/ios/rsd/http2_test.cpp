// The HTTP/2 framer against the phone's bytes through an in-memory stream:
// its start, frames however the reads split them, the answers it owes the
// phone (SETTINGS ACK, PING ACK, window grants), flow control when it sends,
// and the ways the phone ends a connection.
#include "yolvara/ios/rsd/http2.hpp"

#include "tests/ios/rsd/memory_stream.hpp"
#include "tests/ios/rsd/phone_frames.hpp"

#include <gtest/gtest.h>

#include <map>

namespace yolvara::ios {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Clock::time_point soon() {
    return Clock::now() + 5s;
}

// The sum of each stream's WINDOW_UPDATE increments that the client sent.
std::map<std::uint32_t, std::uint64_t> grants(const std::vector<SentFrame>& frames) {
    std::map<std::uint32_t, std::uint64_t> out;
    for (const SentFrame& f : frames) {
        if (f.type == WINDOW_UPDATE) out[f.stream] += be32(f.payload);
    }
    return out;
}

TEST(Http2, StartIsPrefaceSettingsWindowAndRootHeaders) {
    MemoryStream stream;
    Http2Connection h2(stream);
    h2.start();
    EXPECT_EQ(stream.sent(),
              concat({text_bytes(PREFACE), hex("00000c 04 00 00000000 0003 00000064 0004 00100000"),
                      hex("000004 08 00 00000000 000f0001"), hex("000000 01 04 00000001")}));
}

// The same phone bytes delivered whole, one byte per read and in odd
// pieces: DATA on streams 1 and 3 and on one the client never opened, with
// SETTINGS, PING and padding among them.
TEST(Http2, FramesHoweverTheReadsSplitThem) {
    const Bytes phone = concat({
        settings_frame({{3, 100}, {4, 1048576}}),
        data_frame(1, text_bytes("hello")),
        frame(PING, 0, 0, hex("0102030405060708")),
        data_frame(3, text_bytes("abc")),
        data_frame(5, text_bytes("z")),
        frame(HEADERS, 0x4, 3, {}),
        data_frame(1, hex("03 7879 000000"), 0x8),  // "xy" and 3 bytes of padding
        settings_frame({}),
    });
    for (std::size_t piece : {phone.size(), std::size_t{1}, std::size_t{7}, std::size_t{10}}) {
        SCOPED_TRACE(piece);
        MemoryStream stream;
        stream.push_split(phone, piece);
        Http2Connection h2(stream);
        h2.start();

        const std::vector<std::pair<std::uint32_t, std::string>> expected = {
            {1, "hello"}, {3, "abc"}, {5, "z"}, {1, "xy"}};
        for (const auto& [id, text] : expected) {
            const Http2Data data = h2.receive_data(soon());
            EXPECT_EQ(data.stream_id, id);
            EXPECT_EQ(std::string(data.bytes.begin(), data.bytes.end()), text);
            EXPECT_FALSE(data.end_stream);
        }
        stream.end();
        EXPECT_THROW(h2.receive_data(soon()), worker::DeviceError);  // reads the last SETTINGS

        const std::vector<SentFrame> frames = client_frames(stream.sent());
        int acks = 0, pongs = 0;
        for (const SentFrame& f : frames) {
            if (f.type == SETTINGS && f.flags == 1) {
                ++acks;
                EXPECT_TRUE(f.payload.empty());
            }
            if (f.type == PING) {
                ++pongs;
                EXPECT_EQ(f.payload, hex("0102030405060708"));
                EXPECT_EQ(f.flags, 1);
            }
        }
        EXPECT_EQ(acks, 2);
        EXPECT_EQ(pongs, 1);
        // The connection window gets back every DATA byte (padding too);
        // each stream what it used, on top of the first connection grant.
        EXPECT_EQ(grants(frames), (std::map<std::uint32_t, std::uint64_t>{
                                      {0, 983041 + 5 + 3 + 1 + 6}, {1, 5 + 6}, {3, 3}, {5, 1}}));
    }
}

// The phone's windows start at 65535: the client sends that much, then waits
// for WINDOW_UPDATE, and never a DATA frame over 16384 bytes.
TEST(Http2, SendingWaitsForThePhonesWindows) {
    Bytes message(100000);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7);
    MemoryStream stream;
    // The stream grant comes first and alone: the client must still wait for
    // the connection's.
    stream.push(window_update(3, 40000));
    stream.push(window_update(0, 40000));
    Http2Connection h2(stream);
    h2.start();
    h2.send_data(3, message, soon());

    const std::vector<SentFrame> frames = client_frames(stream.sent());
    const std::vector<std::size_t> waits = stream.sent_at_receive();
    ASSERT_EQ(waits.size(), 2u);
    Bytes sent_data;
    std::size_t before_first_wait = 0, before_second_wait = 0;
    bool headers_first = false;
    for (const SentFrame& f : frames) {
        if (f.type == HEADERS && f.stream == 3) headers_first = sent_data.empty();
        if (f.type != DATA) continue;
        EXPECT_EQ(f.stream, 3u);
        EXPECT_LE(f.payload.size(), 16384u);
        EXPECT_EQ(f.flags, 0) << "no END_STREAM";
        sent_data.insert(sent_data.end(), f.payload.begin(), f.payload.end());
        if (f.end <= waits[0]) before_first_wait += f.payload.size();
        if (f.end <= waits[1]) before_second_wait += f.payload.size();
    }
    EXPECT_TRUE(headers_first);
    EXPECT_EQ(before_first_wait, 65535u);
    EXPECT_EQ(before_second_wait, 65535u) << "the stream's grant alone must not release DATA";
    EXPECT_EQ(sent_data, message);
}

// A smaller INITIAL_WINDOW_SIZE takes a stream's window below zero; the
// client waits until grants lift it above zero again.
TEST(Http2, ShrunkInitialWindowGoesNegative) {
    MemoryStream stream;
    Http2Connection h2(stream);
    h2.start();
    h2.send_data(1, Bytes(65535, 0xaa), soon());  // both windows now used up
    ASSERT_TRUE(stream.sent_at_receive().empty());
    stream.push(settings_frame({{4, 10000}}));  // stream 1: 0 - 55535
    stream.push(window_update(0, 100000));
    stream.push(window_update(1, 55535));  // back to 0: still nothing may go
    stream.push(window_update(1, 700));
    h2.send_data(1, Bytes(700, 0xbb), soon());
    const std::vector<std::size_t> waits = stream.sent_at_receive();
    ASSERT_EQ(waits.size(), 4u);
    std::size_t data_after_first_wait = 0;
    for (const SentFrame& f : client_frames(stream.sent())) {
        if (f.type == DATA && f.end > waits[0]) {
            EXPECT_GT(f.end, waits[3]) << "DATA sent while the window was not above zero";
            data_after_first_wait += f.payload.size();
        }
    }
    EXPECT_EQ(data_after_first_wait, 700u);
}

TEST(Http2, StreamsOpenOnceWithEmptyHeaders) {
    MemoryStream stream;
    Http2Connection h2(stream);
    h2.start();
    h2.send_data(3, hex("01"), soon());
    h2.send_data(3, hex("02"), soon());
    h2.send_data(1, hex("03"), soon());
    std::vector<std::pair<int, std::uint32_t>> order;
    for (const SentFrame& f : client_frames(stream.sent())) {
        if (f.type == HEADERS || f.type == DATA) order.emplace_back(f.type, f.stream);
    }
    EXPECT_EQ(order, (std::vector<std::pair<int, std::uint32_t>>{
                         {HEADERS, 1}, {HEADERS, 3}, {DATA, 3}, {DATA, 3}, {DATA, 1}}));
}

TEST(Http2, HowThePhoneEndsAConnection) {
    const PhoneFault rows[] = {
        {"GOAWAY", concat({data_frame(1, hex("00")), goaway(2, "bye")}), false,
         "ConnectionFailedError", "GOAWAY, hata kodu 2) \"bye\""},
        {"RST_STREAM", rst_stream(1, 8), false, "ConnectionFailedError", "RST_STREAM, akış 1"},
        {"end of stream", {}, true, "ConnectionFailedError", "kapattı"},
        {"end of stream mid-frame", hex("000005 00 00 00000001 010203"), true,
         "ConnectionFailedError", "kapattı"},
        {"SETTINGS not in sixes", frame(SETTINGS, 0, 0, hex("0003000000")), false,
         "ServiceDiscoveryError", "SETTINGS"},
        {"SETTINGS on a stream", frame(SETTINGS, 0, 1, {}), false, "ServiceDiscoveryError",
         "SETTINGS"},
        {"window over 2^31-1", window_update(0, 0x7fffffff), false, "ServiceDiscoveryError",
         "pencere"},
        {"DATA on stream 0", data_frame(0, hex("00")), false, "ServiceDiscoveryError", "DATA"},
        {"padding longer than the frame", data_frame(1, hex("05 00"), 0x8), false,
         "ServiceDiscoveryError", "dolgu"},
        {"PING not 8 bytes", frame(PING, 0, 0, hex("01")), false, "ServiceDiscoveryError", "PING"},
    };
    for (const PhoneFault& row : rows) {
        expect_fault(row, [](MemoryStream& stream) {
            Http2Connection h2(stream);
            h2.start();
            // Everything before the fault is delivered; then the fault.
            for (int i = 0; i < 3; ++i) h2.receive_data(soon());
        });
    }
}

TEST(Http2, GoawayWhileWaitingForAWindow) {
    MemoryStream stream;
    stream.push(goaway(0, ""));
    Http2Connection h2(stream);
    h2.start();
    EXPECT_THROW(h2.send_data(1, Bytes(70000), soon()), worker::DeviceError);
}

TEST(Http2, SilentPhoneRunsOutTheDeadline) {
    MemoryStream stream;
    Http2Connection h2(stream);
    h2.start();
    try {
        h2.receive_data(Clock::now() + 30ms);
        ADD_FAILURE() << "no failure";
    } catch (const worker::DeviceError& e) {
        EXPECT_EQ(e.kind(), "ConnectionFailedError");
    }
    // A deadline already past does not even wait.
    EXPECT_THROW(h2.receive_data(Clock::now() - 1ms), worker::DeviceError);
    EXPECT_EQ(stream.sent_at_receive().size(), 1u);
}

}  // namespace
}  // namespace yolvara::ios
