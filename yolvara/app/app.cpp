#include "yolvara/app/app.hpp"

#include "yolvara/api/api.hpp"
#include "yolvara/app/detail/single_instance.hpp"
#include "yolvara/app/detail/traffic_lights.hpp"
#include "yolvara/app/detail/ui_cache.hpp"
#include "yolvara/app/folders.hpp"
#include "yolvara/app/shell_browser/browser_window_shell.hpp"
#include "yolvara/app/shell_gtk/shell_loader.hpp"
#include "yolvara/system/data_folder.hpp"
#include "yolvara/system/data_migration.hpp"
#include "yolvara/system/platform.hpp"
#include "yolvara/system/settings_file.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <thread>

namespace yolvara::app {
namespace {
// Windows has no window of its own here: the page opens in the system's browser.
#if defined(_WIN32)
constexpr bool kBrowserWindowOnly = true;
#else
constexpr bool kBrowserWindowOnly = false;
#endif
}  // namespace

void run(AppOptions options) {
    if constexpr (!IS_MAC) {
        if (detail::_already_running()) {
            // Windows: bring the first copy's window forward, waiting up to 6 s for it.
            for (int attempt = 0; attempt < 12; ++attempt) {
                if (detail::_focus_existing_window()) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
            detail::_kill_stale_instances();
        }
    }

    const bool browser_window = kBrowserWindowOnly || options.browser_window;
    std::shared_ptr<api::WindowShell> shell;
    try {
        if (browser_window) {
            shell = std::make_shared<BrowserWindowShell>();
        } else {
            shell = load_window_shell();
        }
    } catch (const std::exception& e) {
        std::cerr << "yolvara: the window cannot be shown: " << e.what() << '\n';
        std::exit(1);
    }
    // On Linux the GTK shell's application id keeps one instance per session:
    // a second start brings the first window forward and ends here, before
    // any bridge or device manager exists.
    if (!browser_window && forward_to_running_instance(*shell)) return;
    // Before the bridge exists: its device manager starts the workers, which
    // use the cache folder. A running instance (forwarded to above) is never
    // moved under.
    system::migrate_old_data_folder(std::cerr);

    // Before the bridge: its first workers already take the saved image address.
    settings::install(std::make_shared<settings::SettingsFile>(system::data_dir() /
                                                               settings::SETTINGS_FILE_NAME));

    api::ApiOptions api_options;
    api_options.demo = options.demo;
    api_options.lister = std::move(options.lister);
    api_options.launcher = std::move(options.launcher);
    // The bridge lives until the process ends: threads keep reaching it.
    const auto bridge = std::make_shared<api::Api>(std::move(api_options));

    const auto ui = resource_dir();
    const auto storage = storage_dir();
    api::WindowSettings window;
    window.title = "Yolvara";
    window.page = ui / "index.html";
    window.width = 1320;
    window.height = 840;
    window.min_width = 1040;
    window.min_height = 680;
    window.frameless = true;
    window.easy_drag = false;
    window.background = "#071330";
    try {
        shell->open_window(window, *bridge);
    } catch (const std::exception& e) {
        std::cerr << "yolvara: the window cannot be shown: " << e.what() << '\n';
        bridge->device_manager().shutdown();
        std::fflush(stderr);
        std::_Exit(1);
    }
    bridge->attach(shell);
    shell->on_closed([bridge] { bridge->device_manager().shutdown(); });
    if constexpr (IS_MAC) {
        shell->on_shown([weak = std::weak_ptr<api::WindowShell>(shell)] {
            if (auto window = weak.lock()) detail::_show_traffic_lights(std::move(window));
        });
    }
    if constexpr (!IS_MAC) detail::_clear_stale_ui_cache(ui, storage);

    api::RunSettings run_settings;
    run_settings.icon = ui / "assets" / "icon.ico";
    run_settings.debug = options.debug;
    run_settings.private_mode = false;
    run_settings.storage = storage;
    shell->run_loop(run_settings);

    bridge->device_manager().shutdown();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

}  // namespace yolvara::app
