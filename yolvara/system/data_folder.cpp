#include "yolvara/system/data_folder.hpp"

#include "yolvara/system/platform.hpp"

#include "yolvara/system/environment.hpp"
#include "yolvara/system/utf8_path.hpp"

namespace yolvara::system {
namespace fs = std::filesystem;

fs::path data_dir() {
    auto home_env = environment_value("HOME");
    if (!home_env) home_env = environment_value("USERPROFILE");
    const fs::path home = home_env ? path_from_utf8(*home_env) : fs::path(".");
    if constexpr (IS_MAC) return home / "Library" / "Application Support" / "Yolvara";
    const auto appdata = environment_value("APPDATA");
    return (appdata ? path_from_utf8(*appdata) : home) / "Yolvara";
}

}  // namespace yolvara::system
