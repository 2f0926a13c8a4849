#include "yolvara/app/folders.hpp"

#include "yolvara/system/platform.hpp"
#include "yolvara/system/executable_path.hpp"

#include <cstdlib>

namespace yolvara::app {
namespace fs = std::filesystem;

fs::path resource_dir() {
    const fs::path exe_dir = system::executable_path().parent_path();
    std::error_code ec;
    if (fs::is_regular_file(exe_dir / "ui" / "index.html", ec)) return exe_dir / "ui";
    return exe_dir.parent_path() / "share" / "yolvara" / "ui";
}

fs::path data_dir() {
    const char* home_env = std::getenv("HOME");
    if (home_env == nullptr) home_env = std::getenv("USERPROFILE");
    const fs::path home = home_env != nullptr ? fs::path(home_env) : fs::path(".");
    if constexpr (IS_MAC) return home / "Library" / "Application Support" / "Yolvara";
    const char* appdata = std::getenv("APPDATA");
    return (appdata != nullptr ? fs::path(appdata) : home) / "Yolvara";
}

fs::path storage_dir() { return data_dir() / "webview"; }

}  // namespace yolvara::app
