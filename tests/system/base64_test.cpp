// Base64 through OpenSSL against the encoder it replaced: the same text for
// every length and byte, padded, without line breaks, and decodable again.
#include "yolvara/system/base64.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>

namespace yolvara::system {
namespace {

// The encoder the application had before, kept as the reference.
std::string former_base64(const std::string& data) {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t size = data.size();
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < size; i += 3) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += ALPHABET[(n >> 6) & 63];
        out += ALPHABET[n & 63];
    }
    if (i < size) {
        std::uint32_t n = bytes[i] << 16;
        if (i + 1 < size) n |= bytes[i + 1] << 8;
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += i + 1 < size ? ALPHABET[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// OpenSSL's block decoder counts the padding as zero bytes: they are taken off.
std::string decoded(const std::string& text) {
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return "<invalid>";
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 37 + 11) % 256);
    return bytes;
}

TEST(Base64, KnownTexts) {
    const std::pair<std::string, std::string> rows[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\1\2", 3), "AAEC"},
        {"\xFF\xFE\xFD\xFC", "//79/A=="},
    };
    for (const auto& [bytes, text] : rows) EXPECT_EQ(base64_encode(bytes), text) << text;
}

TEST(Base64, SameAsTheFormerEncoderAndDecodableAtEveryLength) {
    for (std::size_t size = 0; size <= 200; ++size) {
        const std::string bytes = pattern(size);
        const std::string text = base64_encode(bytes);
        ASSERT_EQ(text, former_base64(bytes)) << size;
        EXPECT_EQ(decoded(text), bytes) << size;
    }
}

// Past OpenSSL's piece size (3 MiB) the text runs on in one line, padded once.
TEST(Base64, LongInputIsOneLineAndPaddedOnlyAtTheEnd) {
    for (std::size_t size :
         {std::size_t{3} << 20, (std::size_t{3} << 20) + 1, std::size_t{7} << 20}) {
        const std::string bytes = pattern(size);
        const std::string text = base64_encode(bytes);
        ASSERT_EQ(text, former_base64(bytes)) << size;
        EXPECT_EQ(text.find('\n'), std::string::npos);
        EXPECT_EQ(text.find('='), size % 3 == 0 ? std::string::npos : text.size() - (3 - size % 3))
            << size;
        EXPECT_EQ(decoded(text), bytes) << size;
    }
}

}  // namespace
}  // namespace yolvara::system
