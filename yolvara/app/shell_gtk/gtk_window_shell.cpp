/*
 * Shows the page in a WebKit view inside one GTK window and carries traffic between the two.
 * open_window only stores the settings and the bridge; run_loop registers the application id, and
 * the "activate" signal then builds the window. Page messages arrive in on_script_message, each
 * call runs on its own thread, and its outcome returns as a script through post_to_main. The parts
 * share one ShellState, whose window and web_view are used on the main thread and become null in
 * on_destroy, so posted work tests them first.
 */
#include "yolvara/app/shell_gtk/gtk_window_shell.hpp"

#include "yolvara/app/shell_gtk/page_message.hpp"
#include "yolvara/app/shell_gtk/page_script.hpp"
#include "yolvara/app/shell_gtk/shell_state.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>

namespace yolvara::app {
namespace {

// Deleter for GObject types, giving up one reference. unique_ptr does not call it for a null
// pointer.
template <typename T>
struct Unref {
    void operator()(T* object) const { g_object_unref(object); }
};
template <typename T>
using GRef = std::unique_ptr<T, Unref<T>>;

// Takes a copy under the lock and calls the handlers without it, so a handler may itself register
// another without a deadlock. One added during the run is not part of that run.
void run_handlers(ShellState& state, std::vector<std::function<void()>> ShellState::*which) {
    std::vector<std::function<void()>> handlers;
    {
        const std::lock_guard lock(state.handlers_mutex);
        handlers = state.*which;
    }
    for (auto& handler : handlers) handler();
}

// Runs one page call on its own thread. A result, a standard exception and any other exception
// each end in a settle script with the call's id, so the page hears of failures too.
void start_call(ShellState& state, PageCallMessage call) {
    // The thread holds the state by plain pointer: the shell joins every
    // call thread before it lets the state go.
    ShellState* shared = &state;
    state.calls.start([shared, call = std::move(call)] {
        std::string script;
        try {
            const api::Json args = parse_call_args(call.args_text);
            const api::Json result = shared->bridge->call(call.name, args);
            // With `replace`, bytes that are not valid UTF-8 become the replacement character; the
            // default handler would throw and turn a successful call into a failed one.
            script = settle_script(
                call.id, true, result.dump(-1, ' ', false, api::Json::error_handler_t::replace));
        } catch (const std::exception& e) {
            script = settle_script(call.id, false, e.what());
        } catch (...) {
            script = settle_script(call.id, false, "Bilinmeyen hata.");
        }
        // Only saves needless work: the window can still close right after this test, so the
        // posted lambda looks at web_view again on the main thread.
        if (shared->closed.load()) return;
        // The result may reach the main loop after the shell has gone.
        post_to_main([weak = shared->self, script = std::move(script)] {
            const auto state = weak.lock();
            if (!state || state->web_view == nullptr) return;
            webkit_web_view_evaluate_javascript(state->web_view, script.c_str(),
                                                static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        });
    });
}

// Accepts strings only and drops whatever does not parse. It runs on the main thread, so a call is
// handed to a thread of its own, while the move and maximize messages act on the window at once.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto& state = *static_cast<ShellState*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (value == nullptr || !jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    const auto message = parse_page_message(text);
    g_free(text);
    if (!message) return;
    if (const auto* call = std::get_if<PageCallMessage>(&*message)) {
        start_call(state, *call);
    } else if (std::holds_alternative<DragMessage>(*message)) {
        begin_move(state);
    } else {
        toggle_maximize(state);
    }
}

// The page is the whole application: a link in it (a map attribution, say)
// must not replace it with no way back. Web links clicked by the user open
// in the browser; every other move of the top frame away from local files
// is refused.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    // FALSE leaves the decision to WebKit's default. The two remaining types, navigation and new
    // window, both carry a navigation decision, which the cast below relies on.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const std::string target = uri != nullptr ? uri : "";
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    // A local file that asks for a new window does not pass here; it is refused below, as it is no
    // web link either.
    if (!new_window && (target.rfind("file:", 0) == 0 || target == "about:blank")) return FALSE;
    const bool web = target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0;
    if (web && webkit_navigation_action_is_user_gesture(action) != FALSE) {
        GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
        gtk_show_uri_on_window(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, target.c_str(),
                               GDK_CURRENT_TIME, nullptr);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
    auto& state = *static_cast<ShellState*>(data);
    // A window is mapped again when it comes back from being minimized; the flag keeps the shown
    // handlers to the first time.
    if (!state.shown) {
        state.shown = true;
        run_handlers(state, &ShellState::shown_handlers);
    }
    return FALSE;
}

// The order matters: the flag and the null pointers come first, so work already queued finds no
// window or view. Then close_dialogs releases the call threads that wait for an answer, and only
// after that do the closed handlers run.
void on_destroy(GtkWidget*, gpointer data) {
    auto& state = *static_cast<ShellState*>(data);
    state.closed.store(true);
    state.window = nullptr;
    state.web_view = nullptr;
    close_dialogs(state);
    run_handlers(state, &ShellState::closed_handlers);
}

void apply_background(GtkWidget* window, const std::string& colour) {
    GdkRGBA rgba;
    // The colour goes into the style rule as text, so anything GDK cannot parse as a colour stops
    // here and the window keeps its theme's background.
    if (colour.empty() || gdk_rgba_parse(&rgba, colour.c_str()) == FALSE) return;
    GRef<GtkCssProvider> css(gtk_css_provider_new());
    const std::string rule = "window { background-color: " + colour + "; }";
    gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
    // The style context takes its own reference to the provider, so the local one may go at the
    // end of the function.
    gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                   GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

GRef<WebKitWebContext> make_context(const api::RunSettings& run) {
    GRef<WebKitWebsiteDataManager> data;
    // Without a storage folder there is nowhere to keep a profile, so that case is treated like
    // private mode: the engine's data stays in memory.
    if (run.private_mode || run.storage.empty()) {
        data.reset(webkit_website_data_manager_new_ephemeral());
    } else {
        // The engine's profile sits where the cache check looks for its cache
        // folders, so a changed page also clears a stale engine cache.
        const auto profile = run.storage / "EBWebView" / "Default";
        const auto cache = profile / "Cache";
        data.reset(webkit_website_data_manager_new("base-data-directory", profile.c_str(),
                                                   "base-cache-directory", cache.c_str(), nullptr));
    }
    return GRef<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(data.get()));
}

// No GPU to draw with: no render node of the kernel's graphics drivers. The
// engine's accelerated compositing would then run on a software GL and redraw
// the whole window for every frame, at the cost of a core while anything
// moves; drawing without it repaints only what changed.
bool software_rendering() {
    // A missing /dev/dri sets `ec`, which skips the loop and gives true. An entry such as
    // "renderD128" gives false; "card0" alone does not count as a render node.
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->path().filename().string().rfind("renderD", 0) == 0) return false;
    }
    return true;
}

// Builds the window once, on the main thread. The context, the user scripts and the message
// handler are ready before the view is created, and the signals are connected before the page
// starts to load, so the page finds its side of the bridge from the start.
void make_window(ShellState& state) {
    state.window_made = true;
    const auto& s = state.settings;
    GtkWidget* window = gtk_application_window_new(state.app);
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, s.title.c_str());
    if (s.min_width > 0 || s.min_height > 0) {
        GdkGeometry geometry{};
        geometry.min_width = s.min_width;
        geometry.min_height = s.min_height;
        gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (s.width > 0 && s.height > 0) {
        // The starting size is raised to the minimum: a width of 800 with a minimum of 1024 opens
        // at 1024. If either width or height is not positive, GTK chooses the size.
        gtk_window_set_default_size(w, std::max(s.width, s.min_width),
                                    std::max(s.height, s.min_height));
    }
    gtk_window_set_decorated(w, s.frameless ? FALSE : TRUE);
    apply_background(window, s.background);
    if (!state.run.icon.empty()) {
        // An icon that cannot be loaded is only reported; the window opens without it.
        GError* error = nullptr;
        if (gtk_window_set_icon_from_file(w, state.run.icon.c_str(), &error) == FALSE) {
            std::fprintf(stderr, "yolvara: window icon %s: %s\n", state.run.icon.c_str(),
                         error != nullptr ? error->message : "?");
            g_clear_error(&error);
        }
    }

    const auto context = make_context(state.run);
    const GRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
    // A boxed type with its own reference count, not a GObject.
    const std::unique_ptr<WebKitUserScript, decltype(&webkit_user_script_unref)> script(
        webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr),
        &webkit_user_script_unref);
    webkit_user_content_manager_add_script(content.get(), script.get());
    const bool software = software_rendering();
    if (software) {
        // The page steps its markers rather than gliding them (see bridge.js).
        const std::unique_ptr<WebKitUserScript, decltype(&webkit_user_script_unref)> flag(
            webkit_user_script_new("window.__yvSoftwareRendering = true;",
                                   WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr),
            &webkit_user_script_unref);
        webkit_user_content_manager_add_script(content.get(), flag.get());
    }
    webkit_user_content_manager_register_script_message_handler(content.get(), kMessageHandler);
    // The part after the two colons selects a single handler by name, so it must stay the same as
    // kMessageHandler.
    g_signal_connect(content.get(), "script-message-received::yvNative",
                     G_CALLBACK(on_script_message), &state);

    // Both properties can be set only while the view is constructed, hence g_object_new. The view
    // keeps its own references, so the local ones may end with this function.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                              "user-content-manager", content.get(), nullptr));
    state.web_view = view;
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, state.run.debug ? TRUE : FALSE);
    if (software) {
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    // The view paints its own background over the window's, so it needs the colour as well, or
    // another one would show until the page draws.
    GdkRGBA rgba;
    if (!s.background.empty() && gdk_rgba_parse(&rgba, s.background.c_str()) != FALSE) {
        webkit_web_view_set_background_color(view, &rgba);
    }
    connect_frame_events(state);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    g_signal_connect(window, "map-event", G_CALLBACK(on_map), &state);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &state);
    state.window = window;

    std::error_code error;
    // g_filename_to_uri accepts only absolute paths and returns null otherwise; in that case the
    // window opens with nothing loaded.
    const auto page = std::filesystem::absolute(s.page, error);
    gchar* uri = g_filename_to_uri(page.c_str(), nullptr, nullptr);
    if (uri != nullptr) {
        webkit_web_view_load_uri(view, uri);
        g_free(uri);
    }
    gtk_widget_show_all(window);
    // A close asked for before the window existed found nothing to destroy, so it is carried out
    // here.
    if (state.close_requested.load()) gtk_widget_destroy(window);
}

void on_activate(GApplication*, gpointer data) {
    auto& state = *static_cast<ShellState*>(data);
    if (state.closed.load()) return;
    if (!state.window_made) {
        make_window(state);
    } else if (state.window != nullptr) {
        // Another start of the application: ours is the window to use.
        gtk_window_present(GTK_WINDOW(state.window));
    }
}

// The environment may replace the built-in id, which lets a separate instance run beside the usual
// one; an invalid value is ignored.
std::string application_id() {
    const char* id = std::getenv("YOLVARA_APP_ID");
    if (id != nullptr && g_application_id_is_valid(id) != FALSE) return id;
    return kApplicationId;
}

// Registers the application id. Without a session bus there is no one to
// ask: the window still opens, as an instance of its own.
void register_application(ShellState& state) {
    // Both forward_to_running_instance and run_loop come through here; the second call finds the
    // application made and changes nothing.
    if (state.app != nullptr) return;
    const std::string id = application_id();
    state.app = gtk_application_new(id.c_str(), static_cast<GApplicationFlags>(0));
    GError* error = nullptr;
    if (g_application_register(G_APPLICATION(state.app), nullptr, &error) == FALSE) {
        std::fprintf(stderr, "yolvara: no single-instance check (%s)\n",
                     error != nullptr ? error->message : "?");
        g_clear_error(&error);
        g_object_unref(state.app);
        state.app = gtk_application_new(id.c_str(), G_APPLICATION_NON_UNIQUE);
        g_application_register(G_APPLICATION(state.app), nullptr, nullptr);
    }
    g_signal_connect(state.app, "activate", G_CALLBACK(on_activate), &state);
    state.remote = g_application_get_is_remote(G_APPLICATION(state.app)) != FALSE;
    if (state.remote) {
        // Sends "activate" to the first instance and waits until it is out.
        g_application_run(G_APPLICATION(state.app), 0, nullptr);
    }
}

}  // namespace

void post_to_main(std::function<void()> work) {
    // One process-wide queue under a standard mutex: the hand-over to the
    // main thread stays visible to race checkers, and a burst of scripts
    // wakes the loop once.
    static std::mutex mutex;
    static std::deque<std::function<void()>> queue;
    static bool scheduled = false;
    bool wake = false;
    {
        const std::lock_guard lock(mutex);
        queue.push_back(std::move(work));
        // Only the caller that finds nothing scheduled adds an idle source. Three scripts posted
        // before the loop turns give one wake-up and one batch of three, run in the order they
        // were posted.
        wake = !scheduled;
        scheduled = true;
    }
    if (!wake) return;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer) -> gboolean {
            std::deque<std::function<void()>> batch;
            {
                const std::lock_guard lock(mutex);
                batch.swap(queue);
                // Cleared under the same lock as the swap: work posted from now on, even by an
                // item of this batch, schedules a new source instead of being left in the queue.
                scheduled = false;
            }
            for (auto& item : batch) item();
            return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
}

// True for the thread that holds the default main context, which g_application_run acquires for as
// long as it runs.
bool on_main_thread() {
    return g_main_context_is_owner(g_main_context_default()) != FALSE;
}

GtkWindowShell::GtkWindowShell() : state_(std::make_shared<ShellState>()) {
    // A weak pointer to itself, from which call threads make their posted work. A strong one would
    // be a cycle that never frees the state.
    state_->self = state_;
}

GtkWindowShell::~GtkWindowShell() {
    // Page calls use the state and the bridge: they end before either goes.
    state_->calls.join_all();
}

bool GtkWindowShell::forward_to_running_instance() {
    register_application(*state_);
    // True means that the running instance has been activated and this process has no window to
    // open; run_loop would return at once.
    return state_->remote;
}

// Must come before run_loop, which returns without a window while no bridge is set. The settings
// are copied, but the bridge is not: it has to outlive the call threads.
void GtkWindowShell::open_window(const api::WindowSettings& settings, api::PageCalls& bridge) {
    state_->settings = settings;
    state_->bridge = &bridge;
}

void GtkWindowShell::run_loop(const api::RunSettings& settings) {
    state_->run = settings;
    register_application(*state_);
    if (state_->remote || state_->bridge == nullptr) return;
    // Blocks until the application ends, which GTK brings about once its last window is destroyed.
    g_application_run(G_APPLICATION(state_->app), 0, nullptr);
    // A window that never came up still counts as gone.
    state_->closed.store(true);
}

// May be called from any thread and does not wait for the script to run. Scripts reach the view in
// the order posted, and those still queued when the window goes are dropped.
void GtkWindowShell::run_script(std::string script) {
    if (state_->closed.load()) return;
    post_to_main([state = state_, script = std::move(script)] {
        if (state->web_view == nullptr) return;
        webkit_web_view_evaluate_javascript(state->web_view, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    });
}

// Blocks the calling thread until the dialog is answered and throws std::logic_error on the main
// thread; nullopt means that nothing was chosen.
std::optional<std::vector<std::string>> GtkWindowShell::ask_open_file(const std::string& filter) {
    return ask_file(state_, false, {}, filter);
}

std::optional<std::vector<std::string>> GtkWindowShell::ask_save_file(
    const std::string& suggested_name, const std::string& filter) {
    return ask_file(state_, true, suggested_name, filter);
}

// Like the other window actions, this is posted: GTK is used on the main thread only, and the
// window may be gone by the time the work runs.
void GtkWindowShell::minimize() {
    post_to_main([state = state_] {
        if (state->window != nullptr) gtk_window_iconify(GTK_WINDOW(state->window));
    });
}

void GtkWindowShell::maximize() {
    post_to_main([state = state_] {
        if (state->window != nullptr) gtk_window_maximize(GTK_WINDOW(state->window));
    });
}

// Undoes both states, so a window that was maximized and then minimized comes back at its normal
// size and in front.
void GtkWindowShell::restore() {
    post_to_main([state = state_] {
        if (state->window == nullptr) return;
        GtkWindow* window = GTK_WINDOW(state->window);
        if (gtk_window_is_maximized(window) != FALSE) gtk_window_unmaximize(window);
        gtk_window_deiconify(window);
        gtk_window_present(window);
    });
}

void GtkWindowShell::close_window() {
    // Set before the work is posted: if that work runs before there is a window, make_window still
    // sees the request and closes the window it has just made.
    state_->close_requested.store(true);
    if (state_->closed.load()) return;
    post_to_main([state = state_] {
        if (state->window != nullptr) gtk_widget_destroy(state->window);
    });
}

// Handlers run on the main thread, once, when the window first appears; one registered after that
// is not called.
void GtkWindowShell::on_shown(std::function<void()> handler) {
    const std::lock_guard lock(state_->handlers_mutex);
    state_->shown_handlers.push_back(std::move(handler));
}

void GtkWindowShell::on_closed(std::function<void()> handler) {
    const std::lock_guard lock(state_->handlers_mutex);
    state_->closed_handlers.push_back(std::move(handler));
}

}  // namespace yolvara::app
