#pragma once
// What the shell shares with the callbacks that it queues on the main loop.
// Queued callbacks hold it by shared_ptr, so it outlives the shell object
// when a callback is still waiting in the loop.
#include "yolvara/api/window_shell.hpp"
#include "yolvara/app/shell_gtk/call_threads.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace yolvara::app {

using Paths = std::optional<std::vector<std::string>>;

// One ask_open_file / ask_save_file waiting on its page-call thread.
struct DialogRequest {
    bool save = false;
    std::string suggested_name;
    std::string filter;
    std::promise<Paths> result;
    bool answered = false;                   // guarded by ShellState::dialogs_mutex
    GtkFileChooserNative* dialog = nullptr;  // main thread only; our reference
};

struct ShellState {
    // Set by open_window and run_loop before the loop runs; read-only after.
    api::WindowSettings settings;
    api::RunSettings run;
    api::PageCalls* bridge = nullptr;

    // Main thread only.
    GtkApplication* app = nullptr;  // our reference; dropped with the state
    bool remote = false;            // another instance owns the application id
    GtkWidget* window = nullptr;
    WebKitWebView* web_view = nullptr;
    bool window_made = false;
    bool shown = false;
    struct Press {
        guint button = 0;
        gint x_root = 0;
        gint y_root = 0;
        guint32 time = 0;
        bool held = false;
    } press;

    // Any thread.
    std::atomic<bool> closed{false};
    std::atomic<bool> close_requested{false};
    std::mutex handlers_mutex;
    std::vector<std::function<void()>> shown_handlers;
    std::vector<std::function<void()>> closed_handlers;
    std::mutex dialogs_mutex;
    bool dialogs_closed = false;
    std::list<std::shared_ptr<DialogRequest>> dialogs;
    CallThreads calls;
    // The state itself, for work queued on the main loop that may run after
    // the shell (and with it the state) is gone.
    std::weak_ptr<ShellState> self;

    ShellState() = default;
    ShellState(const ShellState&) = delete;
    ShellState& operator=(const ShellState&) = delete;
    ~ShellState() {
        if (app != nullptr) g_object_unref(app);
    }
};

// Queues `work` on the main loop; never runs it on the calling thread.
void post_to_main(std::function<void()> work);
bool on_main_thread();

// Frame handling of a frameless window (window_frame.cpp).
void connect_frame_events(ShellState& state);
void begin_move(ShellState& state);
void toggle_maximize(ShellState& state);

// File dialogs (file_dialogs.cpp).
Paths ask_file(const std::shared_ptr<ShellState>& state, bool save, std::string suggested_name,
               std::string filter);
// When the window goes: every waiting request gets "nothing".
void close_dialogs(ShellState& state);

}  // namespace yolvara::app
