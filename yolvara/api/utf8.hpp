#pragma once
// Strict UTF-8 validation for text that arrives from outside (service
// answers, files the user picks).
#include <cstddef>
#include <optional>
#include <string_view>

namespace yolvara::api {

// Offset of the first byte that does not begin a well-formed UTF-8 sequence
// (overlong forms, surrogates and code points past U+10FFFF included), or
// nothing when the whole text is valid.
std::optional<std::size_t> invalid_utf8_offset(std::string_view text);

}  // namespace yolvara::api
