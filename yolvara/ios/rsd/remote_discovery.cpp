/*
 * Turns one byte stream into a PeerInfo. RemoteServiceDiscovery::handshake starts HTTP/2 over the
 * stream, sends the three opening messages and decodes the root stream until a dictionary with
 * content arrives, which peer_info_from then sorts into properties and services. One deadline,
 * fixed before the first byte, is handed to the three sends and to each receive, so slow steps eat
 * into the time of later ones. Broken XPC data leaves as a DeviceError, and so does a late phone,
 * with a single time-out text. PeerInfo's lookups work on the finished copy and need no
 * connection.
 */
#include "yolvara/ios/rsd/remote_discovery.hpp"

#include "yolvara/ios/rsd/http2.hpp"
#include "yolvara/ios/rsd/xpc_message.hpp"
#include "yolvara/worker/device_services.hpp"

#include <map>
#include <stdexcept>

namespace yolvara::ios {
namespace {

using worker::DeviceError;
using Clock = std::chrono::steady_clock;

// The client's side of the handshake: on the root stream an empty
// dictionary, on the reply stream the init-handshake flag, then on the root
// stream flags 0x201 (the phone answers each, and sends 0x201 back itself).
constexpr std::uint32_t FLAG_ROOT_SECOND = 0x201;

void send_message(Http2Connection& h2, std::uint32_t stream_id, const xpc::Message& message,
                  Clock::time_point deadline) {
    h2.send_data(stream_id, xpc::encode_message(message), deadline);
}

// The text goes into the middle of a sentence, so it carries the Turkish case ending. Whole
// seconds are shown as seconds and the rest as milliseconds, which loses no precision: 10000 gives
// "10 saniyede", 1500 gives "1500 milisaniyede".
std::string duration_text(std::chrono::milliseconds timeout) {
    if (timeout.count() % 1000 == 0) return std::to_string(timeout.count() / 1000) + " saniyede";
    return std::to_string(timeout.count()) + " milisaniyede";
}

// Null for a message without a body, for a body of another type and for an empty dictionary, so
// such answers are passed over while waiting. The result points into `message` and must not
// outlive it.
const xpc::Dictionary* non_empty_dictionary(const xpc::Message& message) {
    if (!message.body) return nullptr;
    const auto* dict = message.body->get_if<xpc::Dictionary>();
    return dict && !dict->empty() ? dict : nullptr;
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // Five digits are enough for 65535, and the cap keeps `value` at 99999 or less, so the sum
    // below cannot wrap. Leading zeros count towards it: "00080" gives 80, "000080" is refused.
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> PeerInfo::port(std::string_view service) const {
    // Decoding keeps repeated keys, so a name can be listed twice; the first entry with a valid
    // port wins.
    for (const ServicePort& entry : services) {
        if (entry.name == service) return entry.port;
    }
    return std::nullopt;
}

std::optional<std::string> PeerInfo::property_string(std::string_view key) const {
    const xpc::Object* value = properties.find(key);
    const auto* text = value ? value->get_if<std::string>() : nullptr;
    if (!text) return std::nullopt;
    return *text;
}

std::optional<std::uint64_t> PeerInfo::property_uint(std::string_view key) const {
    const xpc::Object* value = properties.find(key);
    if (!value) return std::nullopt;
    if (const auto* u = value->get_if<std::uint64_t>()) return *u;
    // A negative number counts as no value, because the cast would turn -1 into
    // 18446744073709551615.
    if (const auto* i = value->get_if<std::int64_t>(); i && *i >= 0) {
        return static_cast<std::uint64_t>(*i);
    }
    return std::nullopt;
}

PeerInfo peer_info_from(const xpc::Dictionary& handshake) {
    PeerInfo info;
    info.handshake = handshake;
    // Missing or mistyped Properties just leave an empty dictionary, whose lookups find nothing;
    // without Services the result would be useless, so that throws.
    if (const xpc::Object* props = handshake.find("Properties")) {
        if (const auto* dict = props->get_if<xpc::Dictionary>()) info.properties = *dict;
    }
    const xpc::Object* services = handshake.find("Services");
    const auto* list = services ? services->get_if<xpc::Dictionary>() : nullptr;
    if (!list) {
        throw DeviceError(DISCOVERY_ERROR_KIND, "iPhone'un hizmet listesi yanıtında Services yok");
    }
    for (const auto& [name, entry] : list->entries()) {
        const auto* service = entry.get_if<xpc::Dictionary>();
        // An entry of the wrong shape is dropped by itself, and the remaining services stay
        // usable.
        if (!service) continue;
        const xpc::Object* entitlement = service->find("Entitlement");
        const xpc::Object* port_value = service->find("Port");
        if (!entitlement || !entitlement->is<std::string>() || !port_value) continue;
        const auto* port_text = port_value->get_if<std::string>();
        // The port has to arrive as text: a Port sent as an integer leaves `port_text` null, and
        // the service is left out.
        const auto port = port_text ? parse_port(*port_text) : std::nullopt;
        if (port) info.services.push_back({name, *port});
    }
    return info;
}

PeerInfo RemoteServiceDiscovery::handshake() {
    if (_started) throw std::logic_error("RemoteServiceDiscovery::handshake runs once");
    // Set before any traffic, so a failed attempt also uses up the object: the stream may by then
    // be part-way through the exchange and cannot start over.
    _started = true;
    const Clock::time_point deadline = Clock::now() + _timeout;
    try {
        Http2Connection h2(_stream);
        h2.start();
        send_message(h2, Http2Connection::ROOT_STREAM, {xpc::FLAG_ALWAYS, 0, xpc::Dictionary{}},
                     deadline);
        send_message(h2, Http2Connection::REPLY_STREAM,
                     {xpc::FLAG_ALWAYS | xpc::FLAG_INIT_HANDSHAKE, 0, std::nullopt}, deadline);
        send_message(h2, Http2Connection::ROOT_STREAM, {FLAG_ROOT_SECOND, 1, std::nullopt},
                     deadline);

        // Only the root stream is decoded: the reply stream's messages (and
        // those of any stream the phone opens by itself) carry nothing we
        // need, and a type we do not know there must not fail discovery.
        xpc::MessageDecoder root;
        // The decoder is kept across rounds, and the inner loop takes every message it has ready
        // before more data is awaited.
        for (;;) {
            const Http2Data data = h2.receive_data(deadline);
            if (data.stream_id != Http2Connection::ROOT_STREAM) continue;
            root.feed(data.bytes);
            while (const auto message = root.next()) {
                if (const xpc::Dictionary* dict = non_empty_dictionary(*message)) {
                    return peer_info_from(*dict);
                }
            }
            // Checked after the messages are drained, so a peer info arriving together with the
            // end of the stream is still returned.
            if (data.end_stream) {
                throw DeviceError(CONNECTION_FAILED_KIND,
                                  "iPhone hizmet listesini göndermeden akışı kapattı");
            }
        }
    } catch (const xpc::XpcFormatError& e) {
        // Thrown from inside a handler, this error does not reach the DeviceError handler below,
        // so a broken answer keeps its own text even when the deadline has passed.
        throw DeviceError(DISCOVERY_ERROR_KIND,
                          std::string("iPhone'un hizmet keşfi yanıtı bozuk: ") + e.what());
    } catch (const DeviceError&) {
        // However the wait ended (our deadline or the stream's own time-out),
        // a late phone gets one clear message.
        if (Clock::now() >= deadline) {
            throw DeviceError(
                CONNECTION_FAILED_KIND,
                "iPhone hizmet keşfine " + duration_text(_timeout) + " yanıt vermedi");
        }
        // Rethrows the same exception, so its kind and text reach the caller unchanged.
        throw;
    }
}

}  // namespace yolvara::ios
