#pragma once
// Platform constants, fixed when the process starts. macOS and Linux are told
// apart; every other system counts as Windows. The per-user folders also tell
// Windows apart (data_folder.hpp).
#include <string_view>

namespace yolvara {

#if defined(__APPLE__)
inline constexpr bool IS_MAC = true;
inline constexpr bool IS_LINUX = false;
#elif defined(__linux__)
inline constexpr bool IS_MAC = false;
inline constexpr bool IS_LINUX = true;
#else
inline constexpr bool IS_MAC = false;
inline constexpr bool IS_LINUX = false;
#endif
#if defined(_WIN32)
inline constexpr bool IS_WINDOWS = true;
#else
inline constexpr bool IS_WINDOWS = false;
#endif

// "mac", "linux" or "windows": reaches the page in the state record.
inline constexpr std::string_view PLATFORM = IS_MAC ? "mac" : IS_LINUX ? "linux" : "windows";
// "macOS", "Linux" or "Windows": ends the user agent of outgoing requests.
inline constexpr std::string_view OS_NAME = IS_MAC ? "macOS" : IS_LINUX ? "Linux" : "Windows";

}  // namespace yolvara
