#include "yolvara/ios/rsd/xpc_message.hpp"

#include <string>

namespace yolvara::ios::xpc {
namespace {

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int size) {
    for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t get_le(std::span<const std::uint8_t> bytes, std::size_t at, int size) {
    std::uint64_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = (v << 8) | bytes[at + static_cast<std::size_t>(i)];
    return v;
}

}  // namespace

std::vector<std::uint8_t> encode_message(const Message& message) {
    std::vector<std::uint8_t> body;
    if (message.body) body = encode_body(*message.body);
    std::vector<std::uint8_t> out;
    out.reserve(MESSAGE_HEADER_SIZE + body.size());
    put_le(out, MESSAGE_MAGIC, 4);
    put_le(out, message.flags, 4);
    put_le(out, body.size(), 8);
    put_le(out, message.id, 8);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

void MessageDecoder::feed(std::span<const std::uint8_t> bytes) {
    // Drop what was handed out once it is most of the buffer, so a long
    // stream neither grows the buffer nor copies it at every message.
    if (_start > 0 && _start * 2 >= _bytes.size()) {
        _bytes.erase(_bytes.begin(), _bytes.begin() + static_cast<std::ptrdiff_t>(_start));
        _start = 0;
    }
    _bytes.insert(_bytes.end(), bytes.begin(), bytes.end());
}

std::optional<Message> MessageDecoder::next() {
    const std::span<const std::uint8_t> held = std::span(_bytes).subspan(_start);
    // The magic is checked as soon as it is there, so garbage fails at once
    // rather than after waiting for a body that will never come.
    if (held.size() < 4) return std::nullopt;
    if (static_cast<std::uint32_t>(get_le(held, 0, 4)) != MESSAGE_MAGIC) {
        throw XpcFormatError("XPC iletisi bozuk: imza 0x29B00B92 değil");
    }
    if (held.size() < MESSAGE_HEADER_SIZE) return std::nullopt;
    const std::uint64_t length = get_le(held, 8, 8);
    if (length > MAX_MESSAGE_BODY) {
        throw XpcFormatError("XPC iletisi bozuk: gövde uzunluğu " + std::to_string(length) +
                             " bayt, sınırın üstünde");
    }
    if (held.size() - MESSAGE_HEADER_SIZE < length) return std::nullopt;

    Message out;
    out.flags = static_cast<std::uint32_t>(get_le(held, 4, 4));
    out.id = get_le(held, 16, 8);
    if (length > 0) out.body = decode_body(held.subspan(MESSAGE_HEADER_SIZE, length));
    _start += MESSAGE_HEADER_SIZE + length;
    return out;
}

}  // namespace yolvara::ios::xpc
