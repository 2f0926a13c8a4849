#include "yolvara/system/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>

namespace yolvara::system {
namespace {

// EVP_EncodeBlock takes an int length: a larger input goes in pieces of a
// whole number of three-byte groups, so that only the last piece is padded.
constexpr std::size_t PIECE_BYTES = 3 * 1024 * 1024;

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out((bytes.size() + 2) / 3 * 4, '\0');
    const auto* from = reinterpret_cast<const unsigned char*>(bytes.data());
    auto* to = reinterpret_cast<unsigned char*>(out.data());
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t piece = std::min(PIECE_BYTES, bytes.size() - done);
        // Writes the piece's text and a NUL after it: the next piece's first
        // byte, or after the last piece the string's own terminator.
        const int written = EVP_EncodeBlock(to, from + done, static_cast<int>(piece));
        to += written;
        done += piece;
    }
    return out;
}

}  // namespace yolvara::system
