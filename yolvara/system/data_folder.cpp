#include "yolvara/system/data_folder.hpp"

#include "yolvara/system/platform.hpp"

#include <cstdlib>

namespace yolvara::system {
namespace fs = std::filesystem;

fs::path data_dir() {
    const char* home_env = std::getenv("HOME");
    if (home_env == nullptr) home_env = std::getenv("USERPROFILE");
    const fs::path home = home_env != nullptr ? fs::path(home_env) : fs::path(".");
    if constexpr (IS_MAC) return home / "Library" / "Application Support" / "Yolvara";
    const char* appdata = std::getenv("APPDATA");
    return (appdata != nullptr ? fs::path(appdata) : home) / "Yolvara";
}

}  // namespace yolvara::system
