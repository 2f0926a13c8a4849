/*
 * Opens the tunnel with one length-prefixed JSON exchange, then cuts the byte stream that follows
 * into IPv6 packets. perform_handshake sends the request, reads until the announced response is
 * complete and has it checked field by field; what it read beyond the response comes back as
 * leftover. Those bytes are the first of the packet stream, so they must go into a PacketSplitter
 * before anything read later, or its packet boundaries are lost. The splitter keeps an unfinished
 * packet between calls.
 */
#include "yolvara/ios/tunnel/cdtunnel.hpp"

#include "yolvara/system/socket_io.hpp"
#include "yolvara/worker/device_services.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

namespace yolvara::ios {
namespace {

using worker::DeviceError;

constexpr std::size_t HEADER_SIZE = 10;  // magic + BE u16 length
constexpr std::uint32_t MIN_IPV6_MTU = 1280;
constexpr std::uint32_t MAX_MTU = 65535;

DeviceError handshake_error(const std::string& why) {
    return {"TunnelHandshakeError", "iPhone tünel el sıkışması başarısız: " + why};
}

std::string ipv6_field(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) {
        throw handshake_error(std::string("yanıtta \"") + name + "\" yok");
    }
    const std::string text = it->get<std::string>();
    if (!system::net::is_ipv6_text(text)) {
        throw handshake_error(std::string("\"") + name + "\" bir IPv6 adresi değil: " + text);
    }
    return text;
}

}  // namespace

// ordered_json keeps "type" ahead of "mtu", where the plain json type would sort the keys. With
// the default MTU the body is 45 bytes, so the length bytes are 00 2D and the whole request is 55
// bytes.
std::vector<std::uint8_t> encode_handshake_request(std::uint32_t mtu) {
    const std::string body =
        nlohmann::ordered_json{{"type", "clientHandshakeRequest"}, {"mtu", mtu}}.dump();
    std::vector<std::uint8_t> out(CDTUNNEL_MAGIC.begin(), CDTUNNEL_MAGIC.end());
    out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(body.size() & 0xFF));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TunnelParameters parse_handshake_response(std::string_view json) {
    // With exceptions turned off, malformed text comes back as a discarded value and ends in the
    // same DeviceError as a non-object.
    const auto doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) throw handshake_error("yanıt geçerli JSON değil");
    const auto client = doc.find("clientParameters");
    if (client == doc.end() || !client->is_object()) {
        throw handshake_error("yanıtta \"clientParameters\" yok");
    }
    TunnelParameters out;
    out.client_address = ipv6_field(*client, "address");
    out.server_address = ipv6_field(doc, "serverAddress");
    if (const auto mask = client->find("netmask"); mask != client->end() && mask->is_string()) {
        out.netmask = mask->get<std::string>();
    }
    // A missing MTU keeps the default, but a present one must be a whole number: 1280 and 65535
    // pass, 1279 and 1500.0 do not.
    if (const auto mtu = client->find("mtu"); mtu != client->end()) {
        if (!mtu->is_number_integer() || mtu->get<std::int64_t>() < MIN_IPV6_MTU ||
            mtu->get<std::int64_t>() > MAX_MTU) {
            throw handshake_error("geçersiz MTU: " + mtu->dump());
        }
        out.mtu = mtu->get<std::uint32_t>();
    }
    const auto port = doc.find("serverRSDPort");
    if (port == doc.end()) throw handshake_error("yanıtta \"serverRSDPort\" yok");
    // The range is checked on 64 bits before narrowing: 65537 cast straight to 16 bits would pass
    // as port 1.
    if (!port->is_number_integer() || port->get<std::int64_t>() < 1 ||
        port->get<std::int64_t>() > 65535) {
        throw handshake_error("geçersiz \"serverRSDPort\": " + port->dump());
    }
    out.rsd_port = port->get<std::uint16_t>();
    return out;
}

HandshakeResult perform_handshake(TunnelTransport& transport) {
    transport.write_all(encode_handshake_request());

    std::vector<std::uint8_t> got;
    std::uint8_t chunk[4096];
    std::size_t wanted = HEADER_SIZE;
    bool have_length = false;
    while (got.size() < wanted) {
        const std::size_t n = transport.read_some(chunk);
        if (n == 0) {
            throw DeviceError("ConnectionFailedError",
                              "iPhone tünel el sıkışması bitmeden bağlantıyı kapattı");
        }
        got.insert(got.end(), chunk, chunk + n);
        // The magic is judged as soon as it is there: a stream out of step
        // might otherwise announce a length we would wait for in vain.
        const std::size_t seen = std::min(got.size(), CDTUNNEL_MAGIC.size());
        if (std::memcmp(got.data(), CDTUNNEL_MAGIC.data(), seen) != 0) {
            throw handshake_error("yanıt \"CDTunnel\" ile başlamıyor");
        }
        if (!have_length && got.size() >= HEADER_SIZE) {
            // The length leaves out the header: 01 2C is 300, so 310 bytes are wanted, and a read
            // that brought 350 leaves 40 over.
            wanted = HEADER_SIZE + ((std::size_t{got[8]} << 8) | got[9]);
            have_length = true;
        }
    }
    HandshakeResult out;
    out.parameters = parse_handshake_response(std::string_view(
        reinterpret_cast<const char*>(got.data()) + HEADER_SIZE, wanted - HEADER_SIZE));
    out.leftover.assign(got.begin() + static_cast<std::ptrdiff_t>(wanted), got.end());
    return out;
}

void PacketSplitter::feed(std::span<const std::uint8_t> bytes, const Sink& on_packet) {
    if (_failed) throw DeviceError("ConnectionFailedError", "iPhone tünel akışı bozuk");
    _buffer.insert(_buffer.end(), bytes.begin(), bytes.end());
    while (pending() >= IPV6_HEADER_SIZE) {
        const std::uint8_t* header = _buffer.data() + _start;
        // The payload length excludes the 40-byte header: 05 B4 is 1460, a packet of 1500, which
        // an MTU of 1500 just admits. The check comes before the wait for the rest, so a nonsense
        // length is not buffered for.
        const std::size_t total = IPV6_HEADER_SIZE + ((std::size_t{header[4]} << 8) | header[5]);
        if ((header[0] >> 4) != 6 || total > _mtu) {
            _failed = true;
            throw DeviceError("ConnectionFailedError",
                              (header[0] >> 4) != 6
                                  ? "iPhone tünel akışı bozuk: IPv6 olmayan paket"
                                  : "iPhone tünel akışı bozuk: " + std::to_string(total) +
                                        " baytlık paket MTU'yu (" + std::to_string(_mtu) +
                                        ") aşıyor");
        }
        if (pending() < total) break;
        // The span points into _buffer and holds only during the call, so the sink must copy what
        // it keeps and must not call feed, whose insert may move the buffer.
        on_packet(std::span<const std::uint8_t>(header, total));
        _start += total;
    }
    // Whole packets are gone; keep only the unfinished one at the front.
    if (_start == _buffer.size()) {
        _buffer.clear();
        _start = 0;
    } else if (_start > _buffer.size() / 2) {
        // Moves fewer bytes than it drops: with 600 of 1000 consumed, 400 shift down. Up to half,
        // the consumed part stays until a later feed.
        _buffer.erase(_buffer.begin(), _buffer.begin() + static_cast<std::ptrdiff_t>(_start));
        _start = 0;
    }
}

}  // namespace yolvara::ios
