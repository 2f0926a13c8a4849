/*
 * Shows a page in a browser process and keeps the calling thread until that window is gone.
 * open_window creates the page server and must come before run_loop, which throws without it;
 * run_loop then starts the browser, waits and closes everything down in order. The server's
 * channel callback, a detached watcher thread and close_window each record a fact in the shared
 * State and signal its condition variable, and only run_loop decides from those facts that the
 * window has ended. Script, dialog and window calls may come from other threads and do nothing
 * before the window exists or after it is gone.
 */
#include "yolvara/app/shell_browser/browser_window_shell.hpp"

#include "yolvara/app/shell_browser/browser_platform.hpp"
#include "yolvara/app/shell_browser/page_server.hpp"
#include "yolvara/system/environment.hpp"
#include "yolvara/system/standard_streams.hpp"
#include "yolvara/system/subprocess.hpp"
#include "yolvara/system/utf8_path.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace yolvara::app {
namespace {
using Clock = std::chrono::steady_clock;
}

// Shared by the shell, the watcher thread and, through a weak pointer, the server's callback.
// `mutex` guards the fields from `settings` to `channel_closed_at` and goes with `changed`; the
// handler lists and the dialogs have locks of their own, so that slow work there never holds up
// the window's state.
struct BrowserWindowShell::State {
    std::mutex mutex;
    std::condition_variable changed;
    api::WindowSettings settings;
    std::unique_ptr<PageServer> server;  // set once by open_window
    std::shared_ptr<system::Subprocess> browser;
    // Zero until run_loop has started a browser; window() takes zero as "no window yet".
    long browser_pid = 0;
    bool browser_ended = false;
    Clock::time_point browser_ended_at;
    bool close_requested = false;
    bool gone = false;
    bool shown = false;
    // Empty both before the first channel and while one is open; `shown` tells the two apart.
    std::optional<Clock::time_point> channel_closed_at;

    std::mutex handlers_mutex;
    std::vector<std::function<void()>> shown_handlers;
    std::vector<std::function<void()>> closed_handlers;

    std::mutex dialog_mutex;  // one dialog at a time, as a modal dialog is

    void run_handlers(std::vector<std::function<void()>> State::*which) {
        std::vector<std::function<void()>> handlers;
        {
            // Copied under the lock and run without it, so a handler may itself register another
            // or take its time. One added during the run is not called in that run.
            const std::lock_guard lock(handlers_mutex);
            handlers = this->*which;
        }
        for (auto& handler : handlers) handler();
    }

    void channel_changed(bool open) {
        bool first_open = false;
        {
            const std::lock_guard lock(mutex);
            if (open) {
                // A reload closes and reopens the channel: clearing the time here cancels the
                // grace period that the close began.
                channel_closed_at.reset();
                // Only the first opening counts: open, close, open runs the shown handlers once.
                first_open = !shown;
                shown = true;
            } else {
                channel_closed_at = Clock::now();
            }
        }
        changed.notify_all();
        // Runs with `mutex` released, because a handler that calls run_script or minimize takes it
        // again.
        if (first_open) run_handlers(&State::shown_handlers);
    }

    // The window's process and title, for the window calls; nothing before
    // the browser runs or once the window is gone.
    std::optional<std::pair<long, std::string>> window() {
        const std::lock_guard lock(mutex);
        if (browser_pid == 0 || gone) return std::nullopt;
        return std::make_pair(browser_pid, settings.title);
    }
};

namespace {

// Extra arguments for the browser from YOLVARA_BROWSER_ARGS, split at blanks
// (a headless run in the tests, say).
std::vector<std::string> extra_arguments() {
    std::vector<std::string> args;
    const auto text = system::environment_value("YOLVARA_BROWSER_ARGS");
    if (!text) return args;
    std::istringstream words(*text);
    // Runs of blanks count as one, and quotes have no meaning: --name="a b" becomes the two
    // arguments --name="a and b".
    for (std::string word; words >> word;) args.push_back(word);
    return args;
}

std::vector<std::string> browser_arguments(const std::string& url,
                                           const api::WindowSettings& window,
                                           const api::RunSettings& run) {
    std::vector<std::string> args{"--app=" + url};
    // A private run gets no profile folder even when storage is set; it gets --incognito further
    // down instead.
    if (!run.storage.empty() && !run.private_mode) {
        args.push_back("--user-data-dir=" + system::utf8_from_path(run.storage / "EBWebView"));
    }
    // Both sizes must be positive, or the browser picks its own. Each is raised to its minimum:
    // 800x600 with minimums 1024 and 0 gives --window-size=1024,600.
    if (window.width > 0 && window.height > 0) {
        args.push_back("--window-size=" + std::to_string(std::max(window.width, window.min_width)) +
                       "," + std::to_string(std::max(window.height, window.min_height)));
    }
    // A window of the application, not a browser met for the first time.
    args.insert(args.end(), {"--no-first-run", "--no-default-browser-check",
                             "--hide-crash-restore-bubble", "--disable-features=Translate"});
    if (run.private_mode) args.push_back("--incognito");
    if (run.debug) args.push_back("--auto-open-devtools-for-tabs");
    for (auto& extra : extra_arguments()) args.push_back(std::move(extra));
    return args;
}

// Waits for the browser's end: its output is read (and dropped) so that it
// never blocks on a full pipe, then its exit is reaped.
void watch(const std::shared_ptr<BrowserWindowShell::State>& state,
           std::shared_ptr<system::Subprocess> browser) {
    // The thread is detached and may outlive the shell, so it holds shared ownership of both State
    // and the process rather than references.
    std::thread([state, browser = std::move(browser)] {
        while (browser->read_line()) {
        }
        browser->wait();
        {
            const std::lock_guard lock(state->mutex);
            state->browser_ended = true;
            state->browser_ended_at = Clock::now();
        }
        state->changed.notify_all();
    }).detach();
}

}  // namespace

BrowserWindowShell::BrowserWindowShell() : _state(std::make_shared<State>()) {}

BrowserWindowShell::~BrowserWindowShell() {
    // Stops serving and waits for the page calls still running: they use the bridge.
    std::unique_ptr<PageServer> server;
    {
        const std::lock_guard lock(_state->mutex);
        // Taken out under the lock but destroyed after it: the server's end joins its connection
        // threads, and a closing channel calls channel_changed, which needs this mutex. Destroying
        // it here would deadlock.
        server = std::move(_state->server);
    }
    server.reset();
    std::shared_ptr<system::Subprocess> browser;
    {
        const std::lock_guard lock(_state->mutex);
        browser = _state->browser;
    }
    if (browser) browser->kill();
}

void BrowserWindowShell::open_window(const api::WindowSettings& settings, api::PageCalls& bridge) {
    auto server = std::make_unique<PageServer>(settings.page.parent_path(), bridge,
                                               [weak = std::weak_ptr<State>(_state)](bool open) {
                                                   if (const auto state = weak.lock())
                                                       state->channel_changed(open);
                                               });
    const std::lock_guard lock(_state->mutex);
    _state->settings = settings;
    _state->server = std::move(server);
}

void BrowserWindowShell::run_loop(const api::RunSettings& settings) {
    system::ignore_broken_pipes();
    State& state = *_state;
    std::string url;
    {
        const std::lock_guard lock(state.mutex);
        if (!state.server) throw std::logic_error("run_loop before open_window");
        url = state.server->url(system::utf8_from_path(state.settings.page.filename()));
    }

    std::shared_ptr<system::Subprocess> browser;
    bool start = false;
    {
        const std::lock_guard lock(state.mutex);
        // close_window may have been called before the loop began; then no browser starts, the
        // wait is skipped and the closed handlers still run.
        start = !state.close_requested;
    }
    if (start) {
        if (const auto program = browser::find_browser()) {
            try {
                browser = system::Subprocess::start(
                    *program, browser_arguments(url, state.settings, settings));
            } catch (const std::exception& e) {
                std::fprintf(stderr, "yolvara: %s could not be started: %s\n",
                             system::utf8_from_path(*program).c_str(), e.what());
            }
        }
        // Reached both when no browser was found and when the one found failed to start.
        if (!browser) browser::report_missing_browser();
    }
    if (browser) {
        {
            const std::lock_guard lock(state.mutex);
            state.browser = browser;
            state.browser_pid = browser->pid();
        }
        watch(_state, browser);
    }

    // Until the page asks to close, the page's channel has stayed closed past
    // the grace, or the browser has ended with no page open. A browser that
    // found its profile in use hands the window to the one running and ends at
    // once: the page then opens its channel from there, and that counts.
    {
        std::unique_lock lock(state.mutex);
        const auto window_there = [&] {
            if (state.close_requested) return false;
            const auto now = Clock::now();
            // With a grace of 3 s, a channel closed at 10.0 s and reopened at 10.5 s keeps the
            // window; one still closed at 13.0 s ends it.
            if (state.channel_closed_at && now - *state.channel_closed_at >= kCloseGrace)
                return false;
            // With the process ended, an open channel keeps the window. If the page was never
            // shown, it has kHandOverWait from the process's end to appear; if it was shown and
            // its channel is closed, the window is gone at once, without the grace.
            if (state.browser_ended) {
                const bool page_open = state.shown && !state.channel_closed_at;
                const bool may_come = !state.shown && now - state.browser_ended_at < kHandOverWait;
                return page_open || may_come;
            }
            return true;
        };
        while (browser && window_there()) {
            // The timeout is needed because nothing signals `changed` when a grace or hand-over
            // period runs out; it is noticed at most about 250 ms late. The lock is released
            // during the wait, so the other threads can record their changes.
            state.changed.wait_for(lock, std::chrono::milliseconds(250));
        }
        // Set under the same lock as the decision, and never cleared: from here on window()
        // returns nothing and run_script drops its script.
        state.gone = true;
    }
    if (browser && browser->running()) {
        // The window first, as its close button would; a browser that stays
        // (the channel closed, the process not) is ended after the wait.
        if (!browser::act_on_window(browser->pid(), state.settings.title,
                                    browser::WindowAction::close)) {
            browser->terminate();
        }
    }
    PageServer* server = nullptr;
    {
        const std::lock_guard lock(state.mutex);
        // The pointer is used after unlocking. State keeps the server until the shell's destructor
        // takes it, so the shell must outlive run_loop.
        server = state.server.get();
    }
    // Stopped before the closed handlers run, so they find the page's channel already told to end.
    server->stop();
    state.run_handlers(&State::closed_handlers);
    // Comes after the handlers so that a slow browser does not delay them; run_loop may therefore
    // return up to kBrowserExitWait later.
    if (browser && !browser->wait_for(kBrowserExitWait)) browser->kill();
}

void BrowserWindowShell::run_script(std::string script) {
    const std::lock_guard lock(_state->mutex);
    if (_state->gone || !_state->server) return;
    // Called with the shell's mutex held, which takes the server's own mutex inside it. The server
    // releases its mutex before it reports a channel change, so the two are never taken in the
    // opposite order.
    _state->server->push_script(std::move(script));
}

std::optional<std::vector<std::string>> BrowserWindowShell::ask_open_file(
    const std::string& filter) {
    const std::lock_guard dialog(_state->dialog_mutex);
    // Read after the dialog lock is won: a call that waited behind another dialog sees whether the
    // window has gone meanwhile. window() has released `mutex` by the time the dialog opens, so
    // the rest of the shell goes on.
    const auto window = _state->window();
    if (!window) return std::nullopt;
    return browser::ask_open_file(window->first, window->second, filter);
}

std::optional<std::vector<std::string>> BrowserWindowShell::ask_save_file(
    const std::string& suggested_name, const std::string& filter) {
    const std::lock_guard dialog(_state->dialog_mutex);
    const auto window = _state->window();
    if (!window) return std::nullopt;
    return browser::ask_save_file(window->first, window->second, suggested_name, filter);
}

void BrowserWindowShell::minimize() {
    if (const auto window = _state->window()) {
        browser::act_on_window(window->first, window->second, browser::WindowAction::minimize);
    }
}

void BrowserWindowShell::maximize() {
    if (const auto window = _state->window()) {
        browser::act_on_window(window->first, window->second, browser::WindowAction::maximize);
    }
}

void BrowserWindowShell::restore() {
    if (const auto window = _state->window()) {
        browser::act_on_window(window->first, window->second, browser::WindowAction::restore);
    }
}

void BrowserWindowShell::close_window() {
    {
        const std::lock_guard lock(_state->mutex);
        // Only a request: run_loop wakes, closes the window and runs the handlers on its own
        // thread, so a page call can ask for this without waiting for its own server to stop.
        _state->close_requested = true;
    }
    _state->changed.notify_all();
}

void BrowserWindowShell::on_shown(std::function<void()> handler) {
    const std::lock_guard lock(_state->handlers_mutex);
    // A handler added after the page was first shown is not called, since a later reopening does
    // not run the list.
    _state->shown_handlers.push_back(std::move(handler));
}

void BrowserWindowShell::on_closed(std::function<void()> handler) {
    const std::lock_guard lock(_state->handlers_mutex);
    _state->closed_handlers.push_back(std::move(handler));
}

void probe_browser() {
    // Uses the same search as run_loop but starts nothing, so it does not show that the browser
    // can run.
    if (!browser::find_browser()) {
        throw std::runtime_error(
            "no Chromium-family browser (Microsoft Edge, Chromium) is installed");
    }
}

std::string BrowserWindowShell::page_url() const {
    const std::lock_guard lock(_state->mutex);
    // Empty before open_window and once the destructor has taken the server.
    if (!_state->server) return {};
    return _state->server->url(system::utf8_from_path(_state->settings.page.filename()));
}

}  // namespace yolvara::app
