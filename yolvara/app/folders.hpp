#pragma once
// Where the application finds its page and where the web view keeps its
// storage (in the data folder, system/data_folder.hpp).
#include <filesystem>

namespace yolvara::app {

// The page files: `ui` beside the executable (the build tree), else
// `share/yolvara/ui` of the installation the executable lies in (bin/..).
std::filesystem::path resource_dir();

// The web view's persistent storage: `webview` in the data folder.
std::filesystem::path storage_dir();

}  // namespace yolvara::app
