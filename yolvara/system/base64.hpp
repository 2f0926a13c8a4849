#pragma once
// Base64 through OpenSSL: RFC 4648's standard alphabet, "=" padding to a
// whole group of four, no line breaks at any length.
#include <string>
#include <string_view>

namespace yolvara::system {

// The encoding of `bytes` (any bytes, any length; empty gives empty).
std::string base64_encode(std::string_view bytes);

}  // namespace yolvara::system
