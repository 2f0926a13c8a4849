#include "yolvara/ios/legacy/legacy_location.hpp"

#include "yolvara/ios/lockdown/errors.hpp"

#include <charconv>
#include <cstdint>

namespace yolvara::ios {
namespace {

void append_u32(std::string& out, std::uint32_t value) {
    out += static_cast<char>((value >> 24) & 0xFF);
    out += static_cast<char>((value >> 16) & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

}  // namespace

std::string coordinate_text(double degrees) {
    // Plain digits: the longest double so written, the smallest subnormal,
    // has 323 zeros after the point.
    char buf[512];
    const auto res = std::to_chars(buf, buf + sizeof buf, degrees, std::chars_format::fixed);
    if (res.ec != std::errc()) return "0";
    return std::string(buf, res.ptr);
}

std::string encode_location_set(double lat, double lon) {
    const std::string lat_text = coordinate_text(lat);
    const std::string lon_text = coordinate_text(lon);
    std::string out;
    out.reserve(12 + lat_text.size() + lon_text.size());
    append_u32(out, 0);
    append_u32(out, static_cast<std::uint32_t>(lat_text.size()));
    out += lat_text;
    append_u32(out, static_cast<std::uint32_t>(lon_text.size()));
    out += lon_text;
    return out;
}

std::string encode_location_clear() {
    std::string out;
    append_u32(out, 1);
    return out;
}

LegacyLocationSimulator::LegacyLocationSimulator(IosLockdownSession& session)
    : _device(session.device_handle()) {
    ServiceDescriptor descriptor = session.start_service(LEGACY_LOCATION_SERVICE);
    service_client_t raw = nullptr;
    const service_error_t err = service_client_new(_device.get(), descriptor.get(), &raw);
    _service.reset(raw);
    if (err != SERVICE_E_SUCCESS || !_service) throw service_error(err, "Konum hizmetine bağlanma");
}

void LegacyLocationSimulator::send(const std::string& message, const char* doing) {
    // The service never writes, so a connection with something to read has
    // been ended by the phone's side (a phone unplugged). Over TCP, as on
    // Windows, a send into such a connection still succeeds once, so this is
    // looked at before each message.
    char probe = 0;
    std::uint32_t got = 0;
    const service_error_t ended = service_receive_with_timeout(_service.get(), &probe, 1, &got, 1);
    if (ended == SERVICE_E_NOT_ENOUGH_DATA && got == 0) {
        throw service_error(SERVICE_E_MUX_ERROR, doing);
    }
    // A send may take only part of the message; the rest follows at once so
    // that the phone never sees half a message followed by another.
    std::size_t done = 0;
    while (done < message.size()) {
        std::uint32_t sent = 0;
        const service_error_t err =
            service_send(_service.get(), message.data() + done,
                         static_cast<std::uint32_t>(message.size() - done), &sent);
        if (err != SERVICE_E_SUCCESS) throw service_error(err, doing);
        if (sent == 0) throw service_error(SERVICE_E_MUX_ERROR, doing);
        done += sent;
    }
}

void LegacyLocationSimulator::set_location(double lat, double lon) {
    send(encode_location_set(lat, lon), "Konum gönderme");
}

void LegacyLocationSimulator::clear_location() {
    send(encode_location_clear(), "Konumu geri alma");
}

}  // namespace yolvara::ios
