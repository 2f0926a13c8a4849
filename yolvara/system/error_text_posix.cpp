#include "yolvara/system/error_text.hpp"

#include <cerrno>

namespace yolvara::system::detail {

std::optional<std::errc> _errc_of_system_code(int code) {
    // An exceeded disk quota is a full disk to its user.
    if (code == EDQUOT) return std::errc::no_space_on_device;
    return std::errc(code);  // the system's codes are errno values
}

}  // namespace yolvara::system::detail
