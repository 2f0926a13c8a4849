#pragma once
// What both HTTP stacks share: header checks and text helpers, and the one
// request that each stack's file implements.
#include "yolvara/system/http_client.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace yolvara::http::detail {

// Reservations from a declared Content-Length stop here; a lying server can
// make us reserve no more than this, a larger body still grows as it arrives.
constexpr std::int64_t MAX_RESERVE_BYTES = std::int64_t{1} << 30;

bool iequals(std::string_view a, std::string_view b);
std::string_view trim(std::string_view s);
// Throws std::invalid_argument for a header that could split the request.
void check_header(const Header& h);
// Whether `url` starts with "https://", in any case.
bool is_https(std::string_view url);

// One request: GET when `body` is null, otherwise POST of exactly `*body`.
Response perform(const std::string& url, const std::string* body, const Headers& headers,
                 const Options& options);

}  // namespace yolvara::http::detail
