/*
 * Steps through the text one sequence at a time: the lead byte fixes the length and the second
 * byte's range, and a failure returns the lead byte's offset.
 */
#include "yolvara/api/utf8.hpp"

namespace yolvara::api {

std::optional<std::size_t> invalid_utf8_offset(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = byte(i);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        // The allowed range of the second byte rules out overlong forms,
        // surrogates (ED A0..BF) and code points past U+10FFFF (F4 90..).
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            // Stray continuation bytes (80..BF), C0, C1 and F5..FF cannot begin a sequence.
            return i;
        }
        // Checked before the later bytes are read: E2 82 at the end of the text needs 3 bytes, has
        // 2, and is reported at E2.
        if (i + len > text.size()) return i;
        if (byte(i + 1) < lo || byte(i + 1) > hi) return i;
        for (std::size_t k = 2; k < len; ++k) {
            if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return i;
        }
        i += len;
    }
    return std::nullopt;
}

}  // namespace yolvara::api
