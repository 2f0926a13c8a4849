#pragma once
// The per-user folders: the data folder (the web view's storage) and the cache
// folder (the disk image cache). Nothing here creates them.
#include <filesystem>

namespace yolvara::system {

// The per-user data folder. On Linux (every system but Windows and macOS)
// yolvara in XDG_DATA_HOME, else ~/.local/share/yolvara; an XDG_DATA_HOME
// that is empty or not an absolute path is ignored. On macOS
// ~/Library/Application Support/Yolvara; on Windows Yolvara in the folder that
// APPDATA names, or in the home folder when APPDATA is not set. The home
// folder is HOME, else USERPROFILE, else the working folder (".").
std::filesystem::path data_dir();

// The per-user cache folder: what can be fetched again. On Linux yolvara in
// XDG_CACHE_HOME, else ~/.cache/yolvara (the same rules as XDG_DATA_HOME);
// on Windows and macOS the data folder.
std::filesystem::path cache_dir();

// The developer disk image cache: `images` in the cache folder.
std::filesystem::path image_cache_dir();

// Where versions before the XDG folders kept their data on Linux: Yolvara in
// APPDATA when set, else in the home folder (data_migration.hpp moves it).
std::filesystem::path old_data_dir();

}  // namespace yolvara::system
