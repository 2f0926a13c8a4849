/*
 * Groups Windows error codes that mean the same to a user under one portable condition, from which
 * error_text picks its sentence; a code outside these groups yields no condition and so the
 * general sentence.
 */
#include "yolvara/system/error_text.hpp"

#include <windows.h>

namespace yolvara::system::detail {

std::optional<std::errc> _errc_of_system_code(int code) {
    switch (static_cast<DWORD>(code)) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
            return std::errc::no_such_file_or_directory;
        case ERROR_ACCESS_DENIED:
        // A file that another process holds open or locked counts as one without access.
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return std::errc::permission_denied;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return std::errc::no_space_on_device;
        case ERROR_WRITE_PROTECT:
            return std::errc::read_only_file_system;
        case ERROR_FILE_TOO_LARGE:
            return std::errc::file_too_large;
        default:
            return std::nullopt;
    }
}

}  // namespace yolvara::system::detail
