#pragma once
// The wrapper around each remote XPC message (magic, flags, body length,
// message id, optional body) and a decoder that gathers one HTTP/2 stream's
// bytes into whole messages: a DATA frame may hold several messages and a
// message may span frames.
#include "yolvara/ios/rsd/xpc.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace yolvara::ios::xpc {

inline constexpr std::uint32_t MESSAGE_MAGIC = 0x29B00B92;
inline constexpr std::size_t MESSAGE_HEADER_SIZE = 24;
// Far above any answer of the phone (its peer info is about 14 KB); a larger
// declared length is taken as garbage rather than buffered for.
inline constexpr std::uint64_t MAX_MESSAGE_BODY = 16u << 20;

// Flags of the wrapper.
inline constexpr std::uint32_t FLAG_ALWAYS = 0x00000001;
inline constexpr std::uint32_t FLAG_PING = 0x00000002;
inline constexpr std::uint32_t FLAG_DATA = 0x00000100;
inline constexpr std::uint32_t FLAG_WANTS_REPLY = 0x00010000;
inline constexpr std::uint32_t FLAG_REPLY = 0x00020000;
inline constexpr std::uint32_t FLAG_FILE_TRANSFER_REQUEST = 0x00100000;
inline constexpr std::uint32_t FLAG_FILE_TRANSFER_RESPONSE = 0x00200000;
inline constexpr std::uint32_t FLAG_INIT_HANDSHAKE = 0x00400000;

struct Message {
    std::uint32_t flags = FLAG_ALWAYS;
    std::uint64_t id = 0;
    // Absent when the wrapper's body length is 0.
    std::optional<Object> body;

    friend bool operator==(const Message&, const Message&) = default;
};

// The wrapper and, when there is one, the body; flags are written as given.
std::vector<std::uint8_t> encode_message(const Message& message);

// Buffers one stream's bytes and hands out whole messages in order.
class MessageDecoder {
  public:
    void feed(std::span<const std::uint8_t> bytes);
    // The next whole message, or nothing until more bytes come. Throws
    // XpcFormatError on a wrong magic, a body over MAX_MESSAGE_BODY or a
    // malformed body; the stream cannot be read further after that.
    std::optional<Message> next();
    // Bytes held that are not yet a whole message.
    std::size_t buffered() const { return _bytes.size() - _start; }

  private:
    std::vector<std::uint8_t> _bytes;
    std::size_t _start = 0;  // where the next message begins in _bytes
};

}  // namespace yolvara::ios::xpc
