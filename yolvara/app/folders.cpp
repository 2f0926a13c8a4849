/*
 * Picks the page folder by testing for index.html on each call.
 */
#include "yolvara/app/folders.hpp"

#include "yolvara/system/data_folder.hpp"
#include "yolvara/system/executable_path.hpp"

namespace yolvara::app {
namespace fs = std::filesystem;

fs::path resource_dir() {
    const fs::path exe_dir = system::executable_path().parent_path();
    std::error_code ec;
    // With ec a failed test counts as false instead of throwing; the fallback below is returned
    // unchecked.
    if (fs::is_regular_file(exe_dir / "ui" / "index.html", ec)) return exe_dir / "ui";
    return exe_dir.parent_path() / "share" / "yolvara" / "ui";
}

fs::path storage_dir() {
    return system::data_dir() / "webview";
}

}  // namespace yolvara::app
