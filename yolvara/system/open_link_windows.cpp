/*
 * Converts the link to UTF-16 and passes it to the Windows shell's "open" action.
 */
#include "yolvara/system/open_link.hpp"

#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

namespace yolvara::system {

bool open_link(const std::string& url) {
    // Measures only; length -1 makes the count include the terminating null.
    const int n = MultiByteToWideChar(CP_UTF8, 0, url.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, url.c_str(), -1, wide.data(), n);
    const auto rc = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW reports success as a value above 32.
    return rc > 32;
}

}  // namespace yolvara::system
