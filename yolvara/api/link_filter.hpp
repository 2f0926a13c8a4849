#pragma once
// Which links `open_url` hands to the system's browser.
#include <optional>
#include <string>
#include <string_view>

namespace yolvara::api {

// The host of an "https://" link, lower-cased and without user information or
// port, as a browser reads it, when no other reader of the link could take
// another host from it; nothing for any other link.
std::optional<std::string> https_link_host(std::string_view url);

// Whether `url` is an https link to one of the allowed hosts: "https://"
// exactly, then the host by https_link_host.
bool link_allowed(const std::string& url);

}  // namespace yolvara::api
