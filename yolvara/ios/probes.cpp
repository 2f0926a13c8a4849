/*
 * Runs fixed samples through the parsers, encoders and tables of the device code and compares the
 * results with known answers. Each probe builds its own inputs and needs no other probe to have
 * run first. The first mismatch throws out of check, so the later checks of that probe are
 * skipped.
 */
#include "yolvara/ios/probes.hpp"

#include "yolvara/ios/base/plist_json.hpp"
#include "yolvara/ios/images/developer_disk_image_repository.hpp"
#include "yolvara/ios/images/personalized_image.hpp"
#include "yolvara/ios/instruments/dtx.hpp"
#include "yolvara/ios/instruments/keyed_archive.hpp"
#include "yolvara/ios/ios_services.hpp"
#include "yolvara/ios/legacy/legacy_image.hpp"
#include "yolvara/ios/legacy/legacy_location.hpp"
#include "yolvara/ios/lockdown/marketing_names.hpp"
#include "yolvara/ios/rsd/xpc_message.hpp"
#include "yolvara/ios/tunnel/cdtunnel.hpp"

#include <libimobiledevice/lockdown.h>
#include <usbmuxd.h>

#include <cstdlib>
#include <stdexcept>

namespace yolvara::ios {
namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

}  // namespace

void probe_device_lockdown() {
    check(lockdownd_strerror(LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING) != nullptr,
          "lockdown library gives no error texts");
    // A value record the way the phone sends it: XML in, our record out.
    static constexpr char XML[] =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
        "<key>ProductType</key><string>iPhone15,2</string>"
        "<key>ProductVersion</key><string>16.7</string></dict></plist>";
    // Starts null so that a parse that yields nothing is caught by the check below.
    plist_t raw = nullptr;
    // The size leaves out the literal's terminating NUL, which is not part of the document.
    plist_from_xml(XML, sizeof XML - 1, &raw);
    PlistPtr values(raw);
    check(values != nullptr, "property list reader failed");
    const Json record = plist_to_json(values.get());
    // The empty default turns a missing key into a failed comparison with this probe's own
    // message.
    check(record.value("ProductVersion", "") == "16.7", "property list record is wrong");
    check(marketing_name_for(record.value("ProductType", "")) == "iPhone 14 Pro",
          "model name table is wrong");
}

void probe_device_mux() {
    libusbmuxd_set_debug_level(0);
    check(connection_name(CONNECTION_TYPE_USB) == "USB" &&
              connection_name(CONNECTION_TYPE_NETWORK) == "Network",
          "connection types are wrong");
}

void probe_userspace_tunnel() {
    // The tunnel's framing: a handshake answer as the phone sends it, a
    // packet cut out of the stream after it, and discovery's XPC message.
    const auto params = parse_handshake_response(
        R"({"clientParameters":{"address":"fd00::2","mtu":1500},"serverAddress":"fd00::1",)"
        R"("serverRSDPort":58783,"type":"serverHandshakeResponse"})");
    check(params.server_address == "fd00::1" && params.rsd_port == 58783 && params.mtu == 1500,
          "tunnel handshake reading is wrong");
    // An IPv6 header with 4 payload bytes, all zero but for the two fields set below.
    std::vector<std::uint8_t> packet(IPV6_HEADER_SIZE + 4, 0);
    // The high four bits of the first byte are the IP version, 6.
    packet[0] = 0x60;
    // Bytes 4 and 5 hold the payload length, high byte first, so this says 4 and matches the bytes
    // after the header.
    packet[5] = 4;
    std::size_t packets = 0;
    PacketSplitter splitter(params.mtu);
    splitter.feed(packet,
                  [&](std::span<const std::uint8_t> p) { packets += p.size() == packet.size(); });
    // The callback adds 1 only for a packet of the full size, so a wrongly cut one leaves the
    // count at 0; pending() shows that no bytes were left over.
    check(packets == 1 && splitter.pending() == 0, "tunnel packet splitting is wrong");
    xpc::Message hello;
    hello.body = xpc::Object(xpc::Dictionary{});
    const auto bytes = xpc::encode_message(hello);
    xpc::MessageDecoder decoder;
    decoder.feed(bytes);
    const auto back = decoder.next();
    check(bytes.size() == 44 && back && back->body, "discovery message coding is wrong");
}

void probe_image_mounter() {
    const auto candidates = image_version_candidates("16.7.2");
    // Only the number of candidates and the two ends of the list are pinned, not the order between
    // them.
    check(candidates.size() == 10 && candidates.front() == "16.7.2" && candidates.back() == "16.0",
          "image version choice is wrong");
    // The repository client makes no request until asked for an image.
    const auto repo = disk_images::DeveloperDiskImageRepository::create();
    check(!repo.ref().empty(), "disk image repository client has no revision");
    // iOS 17+: the phone keys its tickets by the image's SHA-384.
    check(sha384("").size() == 48, "image digest is wrong");
}

void probe_legacy_location() {
    using namespace std::string_literals;
    // Each text follows its length as four bytes, high byte first: 7 for "37.7749", 9 for
    // "-122.4194". The s suffix keeps the zero bytes, at which a plain C string would end. The
    // literals are split after \x07 and \x09 because a hex escape would otherwise swallow the
    // digits that follow.
    check(encode_location_set(37.7749, -122.4194) ==
              "\0\0\0\0\0\0\0\x07"s
              "37.7749"
              "\0\0\0\x09"s
              "-122.4194",
          "location message is wrong");
    check(encode_location_clear() == "\0\0\0\x01"s, "clear message is wrong");
}

}  // namespace yolvara::ios

namespace yolvara::ios {

void probe_instruments_location() {
    // A location call as the instrument sends it, read back: the selector and
    // both coordinates as archived 8-byte doubles in the auxiliary dictionary.
    dtx::Message call;
    call.identifier = 3;
    call.channel = 1;
    call.expects_reply = true;
    call.type = dtx::TYPE_CALL;
    call.payload = archive(ArchiveValue{std::string("simulateLocationWithLatitude:longitude:")});
    call.aux = {dtx::Bytes(archive(ArchiveValue{41.0082376})),
                dtx::Bytes(archive(ArchiveValue{28.9783589}))};
    const auto messages = dtx::decode_all(dtx::encode(call));
    // The count is tested first, and a failure throws, so indexing messages[0] and its two aux
    // entries below stays in range.
    check(messages.size() == 1 && messages[0].aux.size() == 2,
          "instrument message coding is wrong");
    const auto* lat = std::get_if<dtx::Bytes>(&messages[0].aux[0]);
    // get_if gives null when the entry holds another type, and the && then keeps it from being
    // dereferenced. Exact comparison of the double is meant: the round trip must not change a
    // single bit of the value.
    check(lat && unarchive(*lat) == ArchiveValue{41.0082376},
          "instrument coordinate archive is wrong");
    const auto selector = unarchive(messages[0].payload);
    check(selector.string() && *selector.string() == "simulateLocationWithLatitude:longitude:",
          "instrument selector archive is wrong");
}

}  // namespace yolvara::ios
