#pragma once
// WindowShell: one native window showing the page in a web view. The page
// calls the bridge by name with JSON arguments (PageCalls); the application
// runs scripts in the page and drives the window. Each platform fills this in
// in a file of its own (GTK/WebKitGTK on Linux).
//
// Threads: `run_loop` holds the thread that calls it (the main thread) until
// the window is gone. `run_script`, the dialogs, the window operations and
// `close_window` may be called from any other thread; `run_script` also from
// callers holding their own locks: it hands the script over and never waits.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace yolvara::api {

using Json = nlohmann::ordered_json;

// What the page may call: `call(name, args)` with the arguments as a JSON
// array; it returns the result or throws (std::exception) with the text that
// the page receives as the failure's message. Called on page-call threads,
// several at once.
class PageCalls {
  public:
    virtual ~PageCalls() = default;
    virtual Json call(const std::string& name, const Json& args) = 0;
};

struct WindowSettings {
    std::string title;
    std::filesystem::path page;  // local file of the page
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool frameless = true;
    bool easy_drag = false;
    std::string background;  // "#rrggbb"
};

struct RunSettings {
    std::filesystem::path icon;
    bool debug = false;  // the page's developer tools
    bool private_mode = false;
    std::filesystem::path storage;  // persistent page storage
};

class WindowShell {
  public:
    virtual ~WindowShell() = default;

    // Opens the window with the page; `bridge` must outlive the window.
    virtual void open_window(const WindowSettings& settings, PageCalls& bridge) = 0;
    // Blocks until the window is gone.
    virtual void run_loop(const RunSettings& settings) = 0;

    // Evaluates `script` in the page without waiting; dropped once the window is gone.
    virtual void run_script(std::string script) = 0;
    // Modal file dialogs; nothing when cancelled. `filter` reads like
    // "GPX dosyası (*.gpx)": a description and the pattern in parentheses.
    virtual std::optional<std::vector<std::string>> ask_open_file(const std::string& filter) = 0;
    virtual std::optional<std::vector<std::string>> ask_save_file(const std::string& suggested_name,
                                                                  const std::string& filter) = 0;
    virtual void minimize() = 0;
    virtual void maximize() = 0;
    virtual void restore() = 0;
    // The window closes, the closed handlers run and `run_loop` returns.
    virtual void close_window() = 0;
    virtual void on_shown(std::function<void()> handler) = 0;
    virtual void on_closed(std::function<void()> handler) = 0;
    // On macOS the window's AppKit NSWindow; nothing on other systems or
    // before the window exists.
    virtual void* native_window() { return nullptr; }
};

}  // namespace yolvara::api
