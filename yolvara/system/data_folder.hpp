#pragma once
// The per-user data folder: the web view's storage and the disk image cache
// live in it.
#include <filesystem>

namespace yolvara::system {

// The per-user data folder, not created here: on macOS
// ~/Library/Application Support/Yolvara; elsewhere Yolvara in the folder that
// APPDATA names, or in the home folder when APPDATA is not set. The home
// folder is HOME, else USERPROFILE, else the working folder (".").
std::filesystem::path data_dir();

}  // namespace yolvara::system
