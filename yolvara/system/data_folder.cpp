#include "yolvara/system/data_folder.hpp"

#include "yolvara/system/platform.hpp"

#include "yolvara/system/environment.hpp"
#include "yolvara/system/utf8_path.hpp"

namespace yolvara::system {
namespace fs = std::filesystem;

namespace {

fs::path home_dir() {
    auto home_env = environment_value("HOME");
    if (!home_env) home_env = environment_value("USERPROFILE");
    return home_env ? path_from_utf8(*home_env) : fs::path(".");
}

// An XDG base folder: the variable when it holds an absolute path, else the
// default below the home folder (a relative one is invalid by the XDG rules).
fs::path xdg_dir(const char* variable, const fs::path& home_default) {
    if (const auto value = environment_value(variable); value && !value->empty()) {
        fs::path dir = path_from_utf8(*value);
        if (dir.is_absolute()) return dir;
    }
    return home_dir() / home_default;
}

}  // namespace

fs::path data_dir() {
    if constexpr (IS_MAC) return home_dir() / "Library" / "Application Support" / "Yolvara";
    if constexpr (IS_WINDOWS) return old_data_dir();
    return xdg_dir("XDG_DATA_HOME", fs::path(".local") / "share") / "yolvara";
}

fs::path cache_dir() {
    if constexpr (IS_MAC || IS_WINDOWS) return data_dir();
    return xdg_dir("XDG_CACHE_HOME", ".cache") / "yolvara";
}

fs::path image_cache_dir() {
    return cache_dir() / "images";
}

fs::path old_data_dir() {
    const auto appdata = environment_value("APPDATA");
    return (appdata ? path_from_utf8(*appdata) : home_dir()) / "Yolvara";
}

}  // namespace yolvara::system
