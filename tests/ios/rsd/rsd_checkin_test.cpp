// The check-in of lockdown-style services behind discovery: the request's
// framing and content, both replies however they are read, and refusals.
#include "yolvara/ios/base/plist_json.hpp"
#include "yolvara/ios/rsd/remote_discovery.hpp"

#include "tests/ios/rsd/memory_stream.hpp"
#include "tests/ios/rsd/phone_frames.hpp"

#include <gtest/gtest.h>

namespace yolvara::ios {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A length-prefixed XML plist of string members, as the phone frames them.
Bytes reply(std::vector<std::pair<std::string, std::string>> members) {
    // The members are pasted in without XML escaping, so test values must not contain characters
    // such as & or <.
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, value] : members) {
        xml += "<key>" + key + "</key><string>" + value + "</string>\n";
    }
    xml += "</dict>\n</plist>\n";
    Bytes out;
    // The prefix is 4 bytes, big-endian, and counts the XML only, not itself.
    put_be(out, xml.size(), 4);
    out.insert(out.end(), xml.begin(), xml.end());
    return out;
}

TEST(RsdCheckin, RequestAndBothRepliesLeaveTheServiceBytes) {
    MemoryStream stream;
    // Reads of 5 bytes give the first one the whole length prefix and a single byte of XML, and
    // later cuts ignore where a reply ends. HELLO must survive even when a read holds the end of
    // the second reply as well.
    stream.push_split(
        concat({reply({{"Request", "RSDCheckin"}}),
                reply({{"Request", "StartService"}, {"Service", "x"}}), text_bytes("HELLO")}),
        5);
    rsd_checkin(stream, "yolvara-test");

    const Bytes sent = stream.sent();
    ASSERT_GT(sent.size(), 4u);
    // The length prefix covers everything after its own 4 bytes, so this also shows that exactly
    // one request was sent.
    EXPECT_EQ(be32(sent), sent.size() - 4);
    EXPECT_EQ(std::string(sent.begin() + 4, sent.begin() + 9), "<?xml");
    // Stays null if parsing fails. On success the caller owns the tree, which PlistPtr takes over
    // below.
    plist_t raw = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(sent.data() + 4),
                      static_cast<std::uint32_t>(sent.size() - 4), &raw);
    const PlistPtr request(raw);
    // ProtocolVersion is the text "2", not a number, and the comparison also rules out additional
    // keys.
    EXPECT_EQ(
        plist_to_json(request.get()),
        (Json{{"Label", "yolvara-test"}, {"ProtocolVersion", "2"}, {"Request", "RSDCheckin"}}));

    // The service's own protocol starts right after the second reply.
    stream.end();
    std::string rest;
    std::uint8_t buffer[16];
    while (const std::size_t n = stream.receive(buffer, 1s)) rest.append(buffer, buffer + n);
    EXPECT_EQ(rest, "HELLO");
}

// Bytes the phone sends before it ends its stream, and the error kind and piece of message they
// must lead to.
struct Refusal {
    const char* name;
    Bytes phone;
    const char* kind;
    const char* message_part;
};

TEST(RsdCheckin, RefusalsAndBrokenReplies) {
    const Bytes ok = reply({{"Request", "RSDCheckin"}});
    // Gives any text a correct length prefix, so a row fails on its content and not on its
    // framing.
    auto framed = [](std::string_view text) {
        Bytes out;
        put_be(out, text.size(), 4);
        out.insert(out.end(), text.begin(), text.end());
        return out;
    };
    // An Error entry counts even beside the expected Request or with no Request at all. The length
    // 0x7fffffff must be refused from the prefix alone: a client that waited for the body would
    // report the closed stream instead. The last row loses 10 bytes its prefix still promises.
    const Refusal rows[] = {
        {"refused", reply({{"Request", "RSDCheckin"}, {"Error", "ServiceProhibited"}}),
         "ServiceDiscoveryError", "ServiceProhibited"},
        {"second reply refused", concat({ok, reply({{"Error", "InvalidService"}})}),
         "ServiceDiscoveryError", "InvalidService"},
        {"replies out of order", reply({{"Request", "StartService"}}), "ServiceDiscoveryError",
         "beklenen \"RSDCheckin\""},
        {"zero length", hex("00000000"), "ServiceDiscoveryError", "uzunluğu"},
        {"absurd length", hex("7fffffff 00"), "ServiceDiscoveryError", "uzunluğu"},
        {"not a plist", framed("hello"), "ServiceDiscoveryError", "okunamadı"},
        {"not a dictionary", framed("<plist version=\"1.0\"><string>x</string></plist>"),
         "ServiceDiscoveryError", "okunamadı"},
        {"ends mid-reply", Bytes(ok.begin(), ok.end() - 10), "ConnectionFailedError", "kapattı"},
    };
    for (const Refusal& row : rows) {
        // The phone ends its stream after each row's bytes.
        expect_fault({row.name, row.phone, true, row.kind, row.message_part},
                     [](MemoryStream& stream) { rsd_checkin(stream, "yolvara-test"); });
    }
}

TEST(RsdCheckin, SilentPhoneTimesOut) {
    MemoryStream stream;
    // Only the first reply arrives and the stream stays open, so the check-in gets stuck waiting
    // for the second one.
    stream.push(reply({{"Request", "RSDCheckin"}}));
    try {
        rsd_checkin(stream, "yolvara-test", 50ms);
        ADD_FAILURE() << "no failure";
    } catch (const worker::DeviceError& e) {
        EXPECT_EQ(e.kind(), "ConnectionFailedError");
        EXPECT_NE(e.message().find("zamanında"), std::string::npos) << e.message();
    }
}

}  // namespace
}  // namespace yolvara::ios
