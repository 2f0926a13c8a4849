#pragma once
// Paths as UTF-8 text on every platform. `path::string()` would give the
// Windows code page there, and throw for a name the code page cannot hold;
// the page, the dialogs and the page-file digest all speak UTF-8.
#include <filesystem>
#include <string>

namespace yolvara::system {

inline std::filesystem::path path_from_utf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8_from_path(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace yolvara::system
