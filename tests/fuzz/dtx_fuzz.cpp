// The instruments service's stream from the phone: DTX headers, fragments
// put back together as the connection's reader does, each whole message's
// aux arguments and payload, and the keyed archives they carry. A message
// that decodes must encode to bytes that decode to the same encoding.
#include "fuzz_support.hpp"

#include "yolvara/ios/instruments/dtx.hpp"
#include "yolvara/ios/instruments/keyed_archive.hpp"

#include <variant>

namespace {

using namespace yolvara::ios;
using yolvara::fuzz::check;

void read_archive(std::span<const std::uint8_t> bytes) {
    try {
        (void)error_text(unarchive(bytes));
    } catch (const ArchiveError&) {
    }
}

void check_message(const dtx::Message& message) {
    const dtx::Bytes bytes = dtx::encode(message);
    const dtx::MessageHeader header =
        dtx::decode_header(std::span(bytes).first(dtx::MESSAGE_HEADER_SIZE));
    const dtx::Message back =
        dtx::decode_body(header, std::span(bytes).subspan(dtx::MESSAGE_HEADER_SIZE));
    check(dtx::encode(back) == bytes, "an encoded message decodes different");

    for (const dtx::AuxValue& value : message.aux) {
        if (const auto* archived = std::get_if<dtx::Bytes>(&value)) read_archive(*archived);
    }
    if (!message.payload.empty()) read_archive(message.payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = yolvara::fuzz::input(data, size);
    dtx::Reassembler reassembler;
    std::size_t at = 0;
    try {
        while (bytes.size() - at >= dtx::MESSAGE_HEADER_SIZE) {
            const dtx::MessageHeader header =
                dtx::decode_header(bytes.subspan(at, dtx::MESSAGE_HEADER_SIZE));
            at += dtx::MESSAGE_HEADER_SIZE;
            const std::size_t length = header.first_of_many() ? 0 : header.length;
            if (bytes.size() - at < length) break;
            if (auto message = reassembler.add(header, bytes.subspan(at, length))) {
                check_message(*message);
            }
            at += length;
        }
    } catch (const dtx::DtxFormatError&) {
    }
    return 0;
}
