/*
 * Builds and takes apart raw protocol bytes for the tests. The builders put their payload together
 * with big-endian writes and pass it to one function that adds the frame header, so their results
 * can be joined into a whole phone conversation. In the other direction, recorded client bytes are
 * cut back into frames with their offsets. The readers report bad input as non-fatal test
 * failures, so a caller carries on with whatever was parsed.
 */
#pragma once
// The phone's side of the protocol tests, written out by hand rather than
// with the code under test: HTTP/2 frames the phone sends, a reader for the
// frames the client sent, and the captured message files.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yolvara::ios::testing {

using Bytes = std::vector<std::uint8_t>;

// Type numbers as they stand on the wire; the gaps at 2 and 5 are PRIORITY and PUSH_PROMISE.
inline constexpr std::uint8_t DATA = 0, HEADERS = 1, RST_STREAM = 3, SETTINGS = 4, PING = 6,
                              GOAWAY = 7, WINDOW_UPDATE = 8;
// These 24 bytes come before the client's first frame and have no frame header, so client_frames
// must step over them.
inline constexpr std::string_view PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// "0a ff 10" -> {0x0a, 0xff, 0x10}; spaces are ignored.
inline Bytes hex(std::string_view text) {
    Bytes out;
    // -1 means no digit is waiting; 0 could not, being a digit itself. Digits must come in pairs.
    int high = -1;
    for (char c : text) {
        if (c == ' ') continue;
        // Setting bit 0x20 lowers a letter, so 'F' and 'f' both give 15. Other characters are not
        // rejected.
        const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

inline Bytes text_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

inline Bytes read_capture(const std::string& name) {
    std::ifstream in(std::filesystem::path(YOLVARA_RSD_CAPTURES) / name, std::ios::binary);
    // A missing file fails the test but still returns, with empty bytes.
    EXPECT_TRUE(in) << name;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Writes the low `size` bytes of v, highest first: 1024 in 3 bytes is 00 04 00. Higher bits are
// dropped.
inline void put_be(Bytes& out, std::uint64_t v, int size) {
    for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The 9-byte header is length, type, flags and stream; the length counts the payload alone.
// Nothing is validated, so tests can build frames that break the protocol, such as a one-byte
// PING.
inline Bytes frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                   const Bytes& payload) {
    Bytes out;
    put_be(out, payload.size(), 3);
    out.push_back(type);
    out.push_back(flags);
    put_be(out, stream, 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// With the padded flag 0x8, the payload must already hold the pad length byte and the padding.
inline Bytes data_frame(std::uint32_t stream, const Bytes& payload, std::uint8_t flags = 0) {
    return frame(DATA, flags, stream, payload);
}

inline Bytes settings_frame(std::vector<std::pair<std::uint16_t, std::uint32_t>> values) {
    Bytes payload;
    // Six bytes per setting: {4, 1048576} becomes 0004 00100000. An empty list gives a valid frame
    // of length 0.
    for (auto [id, value] : values) {
        put_be(payload, id, 2);
        put_be(payload, value, 4);
    }
    return frame(SETTINGS, 0, 0, payload);
}

inline Bytes window_update(std::uint32_t stream, std::uint32_t increment) {
    Bytes payload;
    put_be(payload, increment, 4);
    return frame(WINDOW_UPDATE, 0, stream, payload);
}

inline Bytes goaway(std::uint32_t code, std::string_view debug) {
    Bytes payload;
    // The last stream id is fixed at 1; the error code and debug text follow it.
    put_be(payload, 1, 4);
    put_be(payload, code, 4);
    payload.insert(payload.end(), debug.begin(), debug.end());
    return frame(GOAWAY, 0, 0, payload);
}

inline Bytes rst_stream(std::uint32_t stream, std::uint32_t code) {
    Bytes payload;
    put_be(payload, code, 4);
    return frame(RST_STREAM, 0, stream, payload);
}

// The frames in `bytes` one after another, each split into DATA frames of at
// most `size` payload bytes on `stream`.
inline Bytes data_frames(std::uint32_t stream, const Bytes& bytes, std::size_t size) {
    Bytes out;
    // Cuts ignore the boundaries of the frames inside: 5 bytes at size 2 give payloads of 2, 2 and
    // 1. `size` must be above 0 or the loop would not advance.
    for (std::size_t at = 0; at < bytes.size(); at += size) {
        const auto end = std::min(bytes.size(), at + size);
        const Bytes part(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(end));
        const Bytes f = data_frame(stream, part);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// Comparing `end` with MemoryStream::sent_at_receive tells whether a frame was sent before a given
// wait.
struct SentFrame {
    std::uint8_t type;
    std::uint8_t flags;
    std::uint32_t stream;
    Bytes payload;
    std::size_t end;  // offset just past the frame in everything sent
};

// The client's frames after its preface; fails the test on a stray byte.
inline std::vector<SentFrame> client_frames(const Bytes& sent) {
    std::vector<SentFrame> out;
    EXPECT_GE(sent.size(), PREFACE.size());
    // EXPECT_GE does not stop the function, so this return keeps the preface comparison within the
    // buffer.
    if (sent.size() < PREFACE.size()) return out;
    EXPECT_EQ(std::string(sent.begin(), sent.begin() + PREFACE.size()), PREFACE);
    std::size_t at = PREFACE.size();
    while (at + 9 <= sent.size()) {
        const std::size_t length =
            (std::size_t{sent[at]} << 16) | (sent[at + 1] << 8) | sent[at + 2];
        EXPECT_LE(at + 9 + length, sent.size()) << "a frame cut short";
        if (at + 9 + length > sent.size()) return out;
        // The first stream byte is widened before its shift by 24, which could otherwise reach an
        // int's sign bit. The mask drops the reserved top bit, leaving a 31-bit id.
        SentFrame f{sent[at + 3], sent[at + 4],
                    ((std::uint32_t{sent[at + 5]} << 24) | (sent[at + 6] << 16) |
                     (sent[at + 7] << 8) | sent[at + 8]) &
                        0x7FFFFFFFu,
                    Bytes(sent.begin() + static_cast<std::ptrdiff_t>(at + 9),
                          sent.begin() + static_cast<std::ptrdiff_t>(at + 9 + length)),
                    at + 9 + length};
        out.push_back(std::move(f));
        at += 9 + length;
    }
    // Catches a tail shorter than a 9-byte header, which ends the loop unparsed.
    EXPECT_EQ(at, sent.size()) << "stray bytes after the last frame";
    return out;
}

// Needs four bytes from `at` on; there is no bounds check.
inline std::uint32_t be32(const Bytes& b, std::size_t at = 0) {
    return (std::uint32_t{b[at]} << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}

// A file of whole XPC messages cut at each wrapper's declared length.
inline std::vector<Bytes> split_messages(const Bytes& bytes) {
    std::vector<Bytes> out;
    std::size_t at = 0;
    while (at + 24 <= bytes.size()) {
        // The length is little-endian at offset 8, unlike the HTTP/2 fields, so it is read from
        // its last byte down. It leaves out the 24-byte wrapper: 10 00 00 00 00 00 00 00 is 16,
        // and the message ends at `at` + 40.
        std::uint64_t length = 0;
        for (int i = 7; i >= 0; --i)
            length = (length << 8) | bytes[at + 8 + static_cast<std::size_t>(i)];
        const std::size_t end = at + 24 + static_cast<std::size_t>(length);
        out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(end));
        at = end;
    }
    EXPECT_EQ(at, bytes.size());
    return out;
}

}  // namespace yolvara::ios::testing
