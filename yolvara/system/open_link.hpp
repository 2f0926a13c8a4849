#pragma once
// Hands a link to the system's handler for links (the default browser, or a
// store for its own scheme) without a shell and without waiting for it.
#include <string>

namespace yolvara::system {

// False when the handler could not be started.
bool open_link(const std::string& url);

}  // namespace yolvara::system
