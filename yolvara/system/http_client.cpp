/*
 * Turns get and post into one call of detail::perform, which the platform's HTTP stack implements,
 * and supplies the text helpers and header check for those stacks. The body pointer alone tells
 * the two methods apart.
 */
#include "yolvara/system/http_client.hpp"

#include "yolvara/system/detail/http_common.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace yolvara::http {
namespace detail {

bool iequals(std::string_view a, std::string_view b) {
    // Both ends are given, so texts of different length are unequal. The casts matter because
    // tolower is undefined for negative char values.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

std::string_view trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

namespace {

bool has_line_breaking_char(std::string_view s) {
    // The explicit length 3 keeps the NUL in the set; read as a C string, the literal would end
    // before it.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

void check_header(const Header& h) {
    const bool bad_name = h.name.empty() || has_line_breaking_char(h.name) ||
                          h.name.find_first_of(": \t") != std::string::npos;
    // Spaces, tabs and colons are refused in a name only: a value such as "text/html; q=0.5"
    // passes.
    if (bad_name || has_line_breaking_char(h.value)) {
        throw std::invalid_argument("HTTP header not allowed: " + h.name);
    }
}

bool is_https(std::string_view url) {
    return url.size() >= 8 && iequals(url.substr(0, 8), "https://");
}

}  // namespace detail

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (detail::iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

Response get(const std::string& url, const Headers& headers, const Options& options) {
    return detail::perform(url, nullptr, headers, options);
}

Response post(const std::string& url, const std::string& body, const Headers& headers,
              const Options& options) {
    // The address is not null even for an empty body, so that is still sent as a POST.
    return detail::perform(url, &body, headers, options);
}

}  // namespace yolvara::http
