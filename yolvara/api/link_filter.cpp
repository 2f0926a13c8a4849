#include "yolvara/api/link_filter.hpp"

#include "yolvara/system/settings.hpp"

#include <algorithm>

namespace yolvara::api {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::optional<std::string> https_link_host(std::string_view url) {
    constexpr std::string_view SCHEME = "https://";
    if (!url.starts_with(SCHEME)) return std::nullopt;
    // A browser drops tabs and line feeds anywhere in a link and reads a
    // backslash as a slash; the system's link handler and other URL readers
    // do not, so such a link could name one host to us and another to them.
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '\\') return std::nullopt;
    }
    url.remove_prefix(SCHEME.size());
    const std::string_view authority = url.substr(0, url.find_first_of("/?#"));
    if (authority.find(' ') != std::string_view::npos) return std::nullopt;
    // A browser ends the user information at the last '@', other readers at
    // the first: more than one leaves the host in doubt.
    const std::size_t at = authority.find('@');
    if (at != std::string_view::npos && authority.find('@', at + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        const std::string_view port = host.substr(colon + 1);
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit) ||
            (!port.empty() && std::stoul(std::string(port)) > 65535)) {
            return std::nullopt;
        }
        host = host.substr(0, colon);
    }
    if (host.empty()) return std::nullopt;
    // Plain ASCII names only: a browser maps percent escapes, full-width and
    // other characters beyond ASCII to a host of its own making.
    std::string lowered;
    for (const char c : host) {
        if (c >= 'A' && c <= 'Z') {
            lowered += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '.') {
            lowered += c;
        } else {
            return std::nullopt;
        }
    }
    return lowered;
}

bool link_allowed(const std::string& url) {
    const auto host = https_link_host(url);
    if (!host) return false;
    const auto hosts = settings::allowed_link_hosts();
    return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& allowed) {
        return !allowed.empty() && allowed == *host;
    });
}

}  // namespace yolvara::api
