#pragma once
// What the browser-window shell needs from the system it runs on: the
// browser that shows the page, the browser's window, and the system's own
// file dialogs. One file per platform (browser_platform_windows.cpp,
// browser_platform_posix.cpp).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace yolvara::app::browser {

// The browser that shows the page in app mode (`--app=<url>`), in this order:
// the program named by YOLVARA_BROWSER when it exists; on Windows Microsoft
// Edge through the registered application paths (HKCU, then HKLM, "App
// Paths\msedge.exe"), then its usual install folders, then another
// Chromium-family browser found the same way; on Linux `chromium` (and the
// other Chromium-family names) on PATH. Nothing when none is installed.
std::optional<std::filesystem::path> find_browser();

// Tells the user, in Turkish, that no browser to show the window was found and
// what to install: a message box on Windows, standard error elsewhere.
void report_missing_browser();

enum class WindowAction { minimize, maximize, restore, close };

// Acts on the visible top-level window of process `pid` whose title is
// `title` (the page's title, matched whole). False when no such window was
// found. `restore` also brings it to the front; `close` asks the window to
// close, as its close button does. The action is handed to the window's own
// thread without waiting for it, so it may show a moment later. Safe from
// any thread.
bool act_on_window(long pid, const std::string& title, WindowAction action);

// The system's modal file dialogs, owned by the window of `owner_pid` titled
// `owner_title` when it is found. `filter` reads like "GPX dosyası (*.gpx)"
// (see parse_file_filter; without patterns every file shows). Paths in
// UTF-8. Nothing when cancelled. Called on page-call threads, one dialog at a
// time. On Windows a saved name without an extension gets the first
// pattern's, and a dialog that cannot be shown throws std::runtime_error
// with a message for the user (Turkish).
std::optional<std::vector<std::string>> ask_open_file(long owner_pid,
                                                      const std::string& owner_title,
                                                      const std::string& filter);
std::optional<std::vector<std::string>> ask_save_file(long owner_pid,
                                                      const std::string& owner_title,
                                                      const std::string& suggested_name,
                                                      const std::string& filter);

}  // namespace yolvara::app::browser
