#pragma once
// WindowShell on the system's browser: the page is served on the loopback
// address (PageServer) and shown by a Chromium-family browser in app mode, a
// window of its own with the browser's frame, with its profile in the storage
// folder's "EBWebView". The window is gone when the browser process has ended
// and the page's channel is closed, or when the channel has stayed closed for
// longer than kCloseGrace (a reload reopens it well within that).
//
// Threads: `run_loop` holds its caller's thread until the window is gone and
// runs the closed handlers there; a watcher thread per browser process waits
// for its end; page calls run on the page server's connection threads.
#include "yolvara/api/window_shell.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace yolvara::app {

class BrowserWindowShell : public api::WindowShell {
  public:
    static constexpr std::chrono::milliseconds kCloseGrace{3000};
    // How long a browser that ended before the page opened may take to show
    // the page from another of its processes (it handed the window over).
    static constexpr std::chrono::milliseconds kHandOverWait{5000};
    // How long a browser asked to close may take before it is killed.
    static constexpr std::chrono::milliseconds kBrowserExitWait{5000};

    BrowserWindowShell();
    ~BrowserWindowShell() override;

    // Starts serving the page; throws std::runtime_error when it cannot.
    void open_window(const api::WindowSettings& settings, api::PageCalls& bridge) override;
    // Starts the browser and waits until the window is gone. With no browser
    // to start it tells the user what to install and returns.
    void run_loop(const api::RunSettings& settings) override;
    void run_script(std::string script) override;
    std::optional<std::vector<std::string>> ask_open_file(const std::string& filter) override;
    std::optional<std::vector<std::string>> ask_save_file(const std::string& suggested_name,
                                                          const std::string& filter) override;
    void minimize() override;
    void maximize() override;
    void restore() override;
    void close_window() override;
    void on_shown(std::function<void()> handler) override;
    void on_closed(std::function<void()> handler) override;

    // The page's address (with its secret) once `open_window` has run.
    std::string page_url() const;

    struct State;

  private:
    std::shared_ptr<State> _state;
};

// The self-test's probe: throws std::runtime_error when no browser to show the
// window is installed.
void probe_browser();

}  // namespace yolvara::app
