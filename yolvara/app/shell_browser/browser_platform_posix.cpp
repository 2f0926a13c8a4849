// The browser-window shell on Linux: Chromium in app mode, the GTK
// component's file dialogs. The browser's own frame carries the window
// buttons; no window call reaches another program's window here, so the
// window calls report that they found nothing and a close ends the browser
// process instead (the shell's fallback).
#include "yolvara/app/shell_browser/browser_platform.hpp"

#include "yolvara/app/shell_gtk/shell_loader.hpp"
#include "yolvara/system/environment.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <string_view>

namespace yolvara::app::browser {
namespace fs = std::filesystem;

namespace {

bool runnable(const fs::path& file) {
    std::error_code error;
    return fs::is_regular_file(file, error) && ::access(file.c_str(), X_OK) == 0;
}

std::optional<fs::path> on_path(std::string_view name) {
    const auto path = system::environment_value("PATH");
    const std::string_view folders = path ? std::string_view(*path) : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string_view folder = folders.substr(start, end - start);
        if (!folder.empty()) {
            const fs::path candidate = fs::path(folder) / name;
            if (runnable(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_browser() {
    if (const auto chosen = system::environment_value("YOLVARA_BROWSER")) {
        if (runnable(*chosen)) return fs::path(*chosen);
    }
    static constexpr std::array<std::string_view, 8> kBrowsers{
        "chromium",       "chromium-browser",     "microsoft-edge-stable",
        "microsoft-edge", "google-chrome-stable", "google-chrome",
        "brave-browser",  "vivaldi-stable"};
    for (const auto name : kBrowsers) {
        if (auto found = on_path(name)) return found;
    }
    return std::nullopt;
}

void report_missing_browser() {
    std::fputs(
        "Yolvara: pencereyi gösterecek tarayıcı bulunamadı. Chromium'u kurun "
        "(sudo apt-get install chromium) ya da --browser-window olmadan başlatın.\n",
        stderr);
}

bool act_on_window(long, const std::string&, WindowAction) {
    return false;
}

std::optional<std::vector<std::string>> ask_open_file(long, const std::string&,
                                                      const std::string& filter) {
    return ask_file_with_toolkit(false, {}, filter);
}

std::optional<std::vector<std::string>> ask_save_file(long, const std::string&,
                                                      const std::string& suggested_name,
                                                      const std::string& filter) {
    return ask_file_with_toolkit(true, suggested_name, filter);
}

}  // namespace yolvara::app::browser
