// The check-in of lockdown-style services behind remote service discovery.
#include "yolvara/ios/base/plist_json.hpp"
#include "yolvara/ios/rsd/http2.hpp"
#include "yolvara/ios/rsd/remote_discovery.hpp"
#include "yolvara/worker/device_services.hpp"

#include <cstdlib>
#include <memory>

namespace yolvara::ios {
namespace {

using worker::DeviceError;
using Clock = std::chrono::steady_clock;

// A check-in reply is a few hundred bytes; a larger length is garbage.
constexpr std::uint32_t MAX_REPLY = 1u << 20;

// Releases the text with libplist's own function, the counterpart of plist_to_xml, where
// unique_ptr would otherwise use delete.
struct XmlFree {
    void operator()(char* xml) const noexcept { plist_to_xml_free(xml); }
};

// Fills `out` completely or throws. A receive may bring only part of the bytes, so the loop asks
// for the rest with the time still left.
void receive_exact(ByteStream& stream, std::span<std::uint8_t> out, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < out.size()) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            throw DeviceError(CONNECTION_FAILED_KIND, "iPhone hizmet girişine yanıt vermedi");
        }
        // Rounded up because a remainder of 0.4 ms would otherwise become a time-out of 0; here it
        // becomes 1 ms.
        const std::size_t n =
            stream.receive(out.subspan(done), std::chrono::ceil<std::chrono::milliseconds>(left));
        if (n == 0) {
            throw DeviceError(CONNECTION_FAILED_KIND, "iPhone hizmet girişinde bağlantıyı kapattı");
        }
        done += n;
    }
}

PlistPtr receive_plist(ByteStream& stream, Clock::time_point deadline) {
    std::uint8_t prefix[4];
    receive_exact(stream, prefix, deadline);
    // The prefix is big-endian, unlike the XPC data: 00 00 01 2C means 300 bytes.
    const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) |
                                 (std::uint32_t{prefix[1]} << 16) |
                                 (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
    // Tested before the buffer is allocated, so a garbage prefix cannot ask for up to 4 GiB. A
    // length of exactly 1048576 still passes.
    if (length == 0 || length > MAX_REPLY) {
        throw DeviceError(DISCOVERY_ERROR_KIND,
                          "iPhone'un hizmet girişi yanıtının uzunluğu geçersiz (" +
                              std::to_string(length) + " bayt)");
    }
    std::vector<std::uint8_t> body(length);
    receive_exact(stream, body, deadline);
    plist_t raw = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(body.data()), length, &raw);
    // Takes ownership at once, so the throw below frees a parsed plist that is not a dictionary.
    // `raw` is still null if parsing failed.
    PlistPtr reply(raw);
    if (!reply || plist_get_node_type(reply.get()) != PLIST_DICT) {
        throw DeviceError(DISCOVERY_ERROR_KIND, "iPhone'un hizmet girişi yanıtı okunamadı");
    }
    return reply;
}

// A reply must carry the expected Request and no Error.
void expect_reply(plist_t reply, const char* request) {
    // Looked at before Request, so a refusal is reported with the phone's reason and not as an
    // unexpected reply.
    if (const auto error = dict_string(reply, "Error")) {
        throw DeviceError(DISCOVERY_ERROR_KIND, "iPhone hizmet girişini reddetti: " + *error);
    }
    const auto got = dict_string(reply, "Request");
    // A missing Request compares unequal too, and shows up as "" in the message.
    if (got != request) {
        throw DeviceError(DISCOVERY_ERROR_KIND,
                          std::string("iPhone'un hizmet girişi yanıtı beklenmedik: ") +
                              "Request \"" + got.value_or("") + "\", beklenen \"" + request + "\"");
    }
}

}  // namespace

// Reads exactly the two replies and not a byte beyond, which leaves the stream at the start of the
// service's own protocol.
void rsd_checkin(ByteStream& stream, const std::string& label, std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;

    PlistPtr request(plist_new_dict());
    // The dictionary takes over each new node, so freeing `request` frees them as well.
    plist_dict_set_item(request.get(), "Label", plist_new_string(label.c_str()));
    plist_dict_set_item(request.get(), "ProtocolVersion", plist_new_string("2"));
    plist_dict_set_item(request.get(), "Request", plist_new_string("RSDCheckin"));
    char* raw_xml = nullptr;
    std::uint32_t xml_length = 0;
    plist_to_xml(request.get(), &raw_xml, &xml_length);
    const std::unique_ptr<char, XmlFree> xml(raw_xml);
    if (!xml) throw std::runtime_error("RSDCheckin isteği yazılamadı");

    std::vector<std::uint8_t> out;
    out.reserve(4 + xml_length);
    // Most significant byte first, as receive_plist reads it. `shift` must be signed, or the loop
    // would never end.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(xml_length >> shift));
    }
    out.insert(out.end(), xml.get(), xml.get() + xml_length);
    stream.send_all(out);

    try {
        // Each temporary PlistPtr lives until its statement ends, so the raw pointer stays valid
        // throughout expect_reply.
        expect_reply(receive_plist(stream, deadline).get(), "RSDCheckin");
        expect_reply(receive_plist(stream, deadline).get(), "StartService");
    } catch (const DeviceError&) {
        if (Clock::now() >= deadline) {
            throw DeviceError(CONNECTION_FAILED_KIND,
                              "iPhone hizmet girişine zamanında yanıt vermedi");
        }
        throw;
    }
}

}  // namespace yolvara::ios
