#pragma once
// Where the application finds its page and keeps its per-user data.
#include <filesystem>

namespace yolvara::app {

// The page files: `ui` beside the executable (the build tree), else
// `share/yolvara/ui` of the installation the executable lies in (bin/..).
std::filesystem::path resource_dir();

// The per-user data folder, not created here: on macOS
// ~/Library/Application Support/Yolvara; elsewhere Yolvara in the folder that
// APPDATA names, or in the home folder when APPDATA is not set.
std::filesystem::path data_dir();

// The web view's persistent storage: `webview` in the data folder.
std::filesystem::path storage_dir();

}  // namespace yolvara::app
