// Service discovery against the captured answer of an iPhone11,8 on iOS
// 17.5.1, replayed through an in-memory stream however frames and reads
// split it, and the ways it can go wrong.
#include "yolvara/ios/rsd/remote_discovery.hpp"
#include "yolvara/ios/rsd/xpc_message.hpp"

#include "tests/ios/rsd/memory_stream.hpp"
#include "tests/ios/rsd/phone_frames.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>

namespace yolvara::ios {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The phone's four messages: an empty dictionary (root), 0x201 (root),
// 0x400001 (reply stream), the Handshake (root).
const std::vector<Bytes>& captured() {
    // Function-local static, so the capture is read and split once, on the first call. Every test
    // then shares the same four messages, which keeps the indices m[0] to m[3] and references into
    // them valid for the whole run.
    static const std::vector<Bytes> messages =
        split_messages(read_capture("netimobiledevice_XpcMessage.bin"));
    return messages;
}

// One way of delivering the same captured answer. The defaults describe the plain case, so a row
// names only what it changes. Designated initialisers must follow the declaration order of these
// fields.
struct Replay {
    const char* name;
    std::size_t handshake_frame = 16384;  // DATA payload size for the Handshake
    std::size_t read = 65536;             // bytes per read
    bool first_two_in_one_frame = false;
    bool reply_stream_first = false;
    Bytes extra_on_reply_stream = {};  // something we cannot read, to be ignored
};

// Builds the phone's side of the connection: SETTINGS and the connection window first, then the
// small messages, and the Handshake last. Stream 1 is the root stream and stream 3 the reply
// stream. The two streams are independent, so the reply may come before or after the root
// messages.
Bytes phone_bytes(const Replay& r) {
    const auto& m = captured();
    Bytes reply = data_frame(3, m[2]);
    // The extra message follows the good one in a DATA frame of its own, so the client meets it
    // after a normal reply and before the Handshake.
    if (!r.extra_on_reply_stream.empty())
        reply = concat({reply, data_frame(3, r.extra_on_reply_stream)});
    // Message borders and frame borders need not agree. Joined in one DATA frame, the two messages
    // can only be told apart by the length in each wrapper.
    const Bytes first_two = r.first_two_in_one_frame
                                ? data_frame(1, concat({m[0], m[1]}))
                                : concat({data_frame(1, m[0]), data_frame(1, m[1])});
    // HTTP/2 starts a connection with a window of 65535 bytes. The update adds 983041, which makes
    // 1048576, the same size that setting 4 gives to each stream.
    return concat({settings_frame({{3, 100}, {4, 1048576}}), window_update(0, 983041),
                   r.reply_stream_first ? reply : Bytes{}, first_two,
                   r.reply_stream_first ? Bytes{} : reply,
                   data_frames(1, m[3], r.handshake_frame)});
}

TEST(RemoteDiscovery, CapturedAnswerHoweverItIsSplit) {
    // A frame size of 10 cuts even the 24-byte message wrapper into three pieces. The unreadable
    // message has correct framing, with a body of 12 bytes, but holds an object of the unknown
    // type 0x6000, so only the object decoder can object to it.
    const Replay rows[] = {
        {.name = "whole"},
        {.name = "handshake in frames of 1000, reads of 7", .handshake_frame = 1000, .read = 7},
        {.name = "one byte per read", .handshake_frame = 500, .read = 1},
        {.name = "frames cut inside the wrapper", .handshake_frame = 10, .read = 4096},
        {.name = "two messages in one frame", .read = 4096, .first_two_in_one_frame = true},
        {.name = "reply stream before the root stream", .read = 100, .reply_stream_first = true},
        {.name = "unreadable message on the reply stream",
         .extra_on_reply_stream = hex("920BB029 01000000 0c00000000000000 0000000000000000 "
                                      "42371342 05000000 00600000")},
    };
    for (const Replay& row : rows) {
        SCOPED_TRACE(row.name);
        MemoryStream stream;
        // The whole answer is queued before the client starts, so the outcome depends on how the
        // bytes are cut and not on timing.
        stream.push_split(phone_bytes(row), row.read);
        const PeerInfo info = RemoteServiceDiscovery(stream).handshake();

        EXPECT_EQ(info.property_string("ProductType"), "iPhone11,8");
        EXPECT_EQ(info.property_string("OSVersion"), "17.5.1");
        EXPECT_EQ(info.property_string("BuildVersion"), "21F90");
        EXPECT_EQ(info.property_string("UniqueDeviceID"), "00008020-001564843C21002E");
        // The numbers can be checked against the UniqueDeviceID above: 0x001564843C21002E is
        // 6021493618180142, and the leading 0x8020 is the ChipID 32800.
        EXPECT_EQ(info.property_uint("UniqueChipID"), 6021493618180142u);
        EXPECT_EQ(info.property_uint("ChipID"), 32800u);
        EXPECT_EQ(info.property_uint("BoardId"), 12u);
        EXPECT_EQ(info.property_uint("SecurityDomain"), 1u);
        EXPECT_EQ(info.port("com.apple.instruments.dtservicehub"), 50977);
        EXPECT_EQ(info.port("com.apple.mobile.mobile_image_mounter.shim.remote"), 51008);
        // An unknown service gives an empty optional, not an error or port 0.
        EXPECT_EQ(info.port("com.apple.nothing.here"), std::nullopt);
        EXPECT_EQ(info.services.size(), 60u);
        EXPECT_EQ(info.services.back(),
                  (ServicePort{"com.apple.internal.dt.coredevice.untrusted.tunnelservice", 50956}));
        // The UUID is read from the raw handshake dictionary, which PeerInfo keeps beside the
        // extracted properties and services.
        EXPECT_TRUE(info.handshake.find("UUID")->is<xpc::Uuid>());
    }
}

// What the client sends, frame by frame, and what it owes the phone.
TEST(RemoteDiscovery, ClientSideOfTheHandshake) {
    MemoryStream stream;
    stream.push(phone_bytes({.name = "whole"}));
    RemoteServiceDiscovery(stream).handshake();

    const std::vector<SentFrame> frames = client_frames(stream.sent());
    // DATA payloads with their stream, in the order sent. The checks below rely on that order
    // across both streams.
    std::vector<std::pair<std::uint32_t, Bytes>> data;
    std::vector<std::uint32_t> headers;
    int acks = 0;
    // Window bytes granted per stream, with 0 standing for the connection. The client may split a
    // grant over several updates, so they are summed.
    std::map<std::uint32_t, std::uint64_t> granted;
    for (const SentFrame& f : frames) {
        if (f.type == DATA) {
            data.emplace_back(f.stream, f.payload);
            // In HTTP/2 a HEADERS frame opens a stream, so DATA on a stream without an earlier
            // HEADERS would be a protocol error.
            EXPECT_NE(std::find(headers.begin(), headers.end(), f.stream), headers.end())
                << "DATA on stream " << f.stream << " before its HEADERS";
        }
        if (f.type == HEADERS) {
            headers.push_back(f.stream);
            EXPECT_TRUE(f.payload.empty());
        }
        // Flag 1 on SETTINGS marks an acknowledgement. The client's own SETTINGS lacks it and is
        // not counted.
        if (f.type == SETTINGS && f.flags == 1) ++acks;
        if (f.type == WINDOW_UPDATE) granted[f.stream] += be32(f.payload);
    }
    // Streams opened by a client have odd numbers, so the root stream is 1 and the reply stream 3,
    // opened in that order.
    EXPECT_EQ(headers, (std::vector<std::uint32_t>{1, 3}));
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(data[0], std::make_pair(1u, read_capture("xpc_empty_dict.bin")));
    EXPECT_EQ(data[1],
              std::make_pair(3u, hex("920BB029 01004000 0000000000000000 0000000000000000")));
    EXPECT_EQ(data[2].first, 1u);
    // Only magic, flags 0x201 and the zero body length are compared. The last 8 bytes of the
    // wrapper hold the message id, which this test leaves open.
    EXPECT_EQ(Bytes(data[2].second.begin(), data[2].second.begin() + 16),
              hex("920BB029 01020000 0000000000000000"));
    // The replay holds one SETTINGS frame, and each one is owed exactly one acknowledgement.
    EXPECT_EQ(acks, 1);
    // Every byte the phone sent comes back as window, on both levels.
    const auto& m = captured();
    // Flow control counts DATA payload only, so the message sizes add up to the total without any
    // frame headers. m[2] travels on stream 3 and is left out here.
    const std::uint64_t root = m[0].size() + m[1].size() + m[3].size();
    // The connection total also contains the client's own opening grant of 983041 bytes, which
    // lifts the default 65535 to 1048576.
    EXPECT_EQ(granted[0], 983041 + root + m[2].size());
    EXPECT_EQ(granted[1], root);
    EXPECT_EQ(granted[3], m[2].size());
}

TEST(RemoteDiscovery, FailuresAreCleanAndNamed) {
    const auto& m = captured();
    // A correct opening shared by all rows. Each fault therefore strikes while the client is
    // waiting for the Handshake.
    const Bytes start = concat({settings_frame({{3, 100}}), data_frame(1, m[0]),
                                data_frame(1, m[1]), data_frame(3, m[2])});
    // The first 5000 bytes of the Handshake in five frames, which leaves its message incomplete.
    const Bytes half_handshake = data_frames(1, Bytes(m[3].begin(), m[3].begin() + 5000), 1000);
    // Flags and id match the captured Handshake and Properties is present, so the absent Services
    // entry is the one thing to complain about.
    const Bytes no_services = xpc::encode_message(
        {0x101, 2,
         xpc::Dictionary{{"MessageType", "Handshake"}, {"Properties", xpc::Dictionary{}}}});
    // The boolean says whether the phone ends its stream after the bytes. Where it is false the
    // connection stays open, so the client must react to the frame itself. The 24 garbage bytes
    // are exactly one wrapper long and fail on the magic.
    const PhoneFault rows[] = {
        {"GOAWAY mid-handshake", concat({start, goaway(0, "")}), false, "ConnectionFailedError",
         "GOAWAY"},
        {"RST_STREAM on the root stream", concat({start, rst_stream(1, 2)}), false,
         "ConnectionFailedError", "RST_STREAM"},
        {"stream ends mid-answer", concat({start, half_handshake}), true, "ConnectionFailedError",
         "kapattı"},
        {"root stream ended by the phone", concat({start, data_frame(1, m[1], 0x1)}), false,
         "ConnectionFailedError", "hizmet listesini göndermeden"},
        {"garbage on the root stream", concat({start, data_frame(1, Bytes(24, 0x41))}), false,
         "ServiceDiscoveryError", "imza"},
        {"handshake without Services", concat({start, data_frame(1, no_services)}), false,
         "ServiceDiscoveryError", "Services"},
    };
    for (const PhoneFault& row : rows) {
        expect_fault(row, [](MemoryStream& stream) { RemoteServiceDiscovery(stream).handshake(); });
    }
}

TEST(RemoteDiscovery, SilentPhoneTimesOutWithItsOwnMessage) {
    const auto& m = captured();
    MemoryStream stream;
    // The Handshake never comes and the stream is not ended, so the time-out is the only way out
    // of the wait.
    stream.push(concat({settings_frame({}), data_frame(1, m[0]), data_frame(1, m[1])}));
    try {
        RemoteServiceDiscovery(stream, 100ms).handshake();
        ADD_FAILURE() << "no failure";
    } catch (const worker::DeviceError& e) {
        EXPECT_EQ(e.kind(), "ConnectionFailedError");
        // The whole text is compared because it must carry the caller's limit, here 100
        // milliseconds.
        EXPECT_EQ(e.message(), "iPhone hizmet keşfine 100 milisaniyede yanıt vermedi");
    }
}

// The tunnel closing the stream from another thread ends a handshake that
// waits for the phone at once, long before its time-out.
TEST(RemoteDiscovery, ClosingTheStreamEndsAWaitingHandshake) {
    MemoryStream stream;
    // launch::async is needed: a deferred task would not run until get(), and the wait for its
    // first receive would never finish. The stream is declared first, so it outlives the future
    // that uses it.
    auto handshake = std::async(std::launch::async,
                                [&] { return RemoteServiceDiscovery(stream, 60s).handshake(); });
    // Closing only after the client has begun to receive makes the test hit a waiting handshake
    // and not one that starts on a closed stream.
    stream.wait_for_receives(1);
    stream.close();
    try {
        handshake.get();
        ADD_FAILURE() << "no failure";
    } catch (const worker::DeviceError& e) {
        EXPECT_EQ(e.kind(), "ConnectionFailedError");
        // These words belong to the time-out message, so their absence shows that the close ended
        // the wait.
        EXPECT_EQ(e.message().find("yanıt vermedi"), std::string::npos) << e.message();
    }
}

TEST(RemoteDiscovery, OnlyServicesWithEntitlementAndAValidPort) {
    // Adds a proper Entitlement, so the port alone decides whether the entry is accepted.
    auto service = [](xpc::Object port) {
        return xpc::Dictionary{{"Entitlement", "com.apple.x"}, {"Port", std::move(port)}};
    };
    // A port must be text made of digits, from 1 to 65535. 65536 is one too many for 16 bits, and
    // the twenty nines do not even fit in 64 bits, so overflow must not wrap round to a valid
    // port. Bad entries are skipped without failing the rest.
    const xpc::Dictionary handshake{
        {"MessageType", "Handshake"},
        {"Services",
         xpc::Dictionary{
             {"ok", service("50338")},
             {"no entitlement", xpc::Dictionary{{"Port", "1000"}}},
             {"entitlement not text", xpc::Dictionary{{"Entitlement", true}, {"Port", "1000"}}},
             {"no port", xpc::Dictionary{{"Entitlement", "com.apple.x"}}},
             {"letters", service("80a")},
             {"empty", service("")},
             {"too large", service("65536")},
             {"far too large", service("99999999999999999999")},
             {"zero", service("0")},
             {"plus", service("+80")},
             {"space", service(" 80")},
             {"minus", service("-1")},
             {"port as a number", service(std::uint64_t{80})},
             {"highest", service("65535")},
             {"lowest", service("1")},
             {"not a dictionary", "x"},
         }},
    };
    const PeerInfo info = peer_info_from(handshake);
    // The accepted services keep the order of the dictionary, which is why 65535 comes before 1.
    EXPECT_EQ(info.services,
              (std::vector<ServicePort>{{"ok", 50338}, {"highest", 65535}, {"lowest", 1}}));
    // Missing Properties are tolerated and read as empty, whereas missing Services make the
    // handshake fail.
    EXPECT_TRUE(info.properties.empty());
    EXPECT_EQ(info.property_string("ProductType"), std::nullopt);
}

}  // namespace
}  // namespace yolvara::ios
