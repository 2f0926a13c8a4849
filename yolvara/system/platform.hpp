#pragma once
// Platform constants, fixed when the process starts. The page and the user
// agent tell only macOS apart: every other system (Linux included) counts as
// Windows there. The per-user folders also tell Windows apart
// (data_folder.hpp).
#include <string_view>

namespace yolvara {

#if defined(__APPLE__)
inline constexpr bool IS_MAC = true;
#else
inline constexpr bool IS_MAC = false;
#endif
#if defined(_WIN32)
inline constexpr bool IS_WINDOWS = true;
#else
inline constexpr bool IS_WINDOWS = false;
#endif

// "mac" or "windows": reaches the page in the state record.
inline constexpr std::string_view PLATFORM = IS_MAC ? "mac" : "windows";
// "macOS" or "Windows": ends the user agent of outgoing requests.
inline constexpr std::string_view OS_NAME = IS_MAC ? "macOS" : "Windows";

}  // namespace yolvara
