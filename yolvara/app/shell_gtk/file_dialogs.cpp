// Native file dialogs, shown on the main thread while the asking page-call
// thread waits for the answer.
#include "yolvara/app/shell_gtk/file_filter.hpp"
#include "yolvara/app/shell_gtk/shell_state.hpp"

#include <stdexcept>

namespace yolvara::app {
namespace {

// Travels with the "response" connection and shares ownership, so the state and the request live
// at least as long as the handler can run. The connection's destroy notify deletes it.
struct ResponseContext {
    std::shared_ptr<ShellState> state;
    std::shared_ptr<DialogRequest> request;
};

// The first answer wins: a second set_value on the same promise would throw, so `answered` is
// tested and set under the lock. The callers hold the request by shared_ptr, so it outlives its
// removal from the list.
void answer(ShellState& state, DialogRequest& request, Paths paths) {
    const std::lock_guard lock(state.dialogs_mutex);
    if (request.answered) return;
    request.answered = true;
    state.dialogs.remove_if([&](const auto& r) { return r.get() == &request; });
    request.result.set_value(std::move(paths));
}

// GTK hands over both the list and its strings, so each name is copied and then freed. An empty
// choice becomes nullopt, the same answer as a cancelled dialog.
Paths chosen_paths(GtkFileChooser* chooser) {
    std::vector<std::string> paths;
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* item = files; item != nullptr; item = item->next) {
        paths.emplace_back(static_cast<const char*>(item->data));
        g_free(item->data);
    }
    g_slist_free(files);
    if (paths.empty()) return std::nullopt;
    return paths;
}

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
    auto& context = *static_cast<ResponseContext*>(data);
    DialogRequest& request = *context.request;
    if (request.dialog == nullptr) return;  // already torn down with the window
    // Cleared before the unref below, so that close_dialogs does not destroy the same dialog
    // again.
    request.dialog = nullptr;
    Paths paths;
    if (response == GTK_RESPONSE_ACCEPT) paths = chosen_paths(GTK_FILE_CHOOSER(native));
    answer(*context.state, request, std::move(paths));
    g_object_unref(native);
}

// Runs on the main thread, some time after ask_file queued it. By then close_dialogs may have
// answered the request, or there may be no window; the asking thread still gets its answer,
// nullopt, in the second case.
void show(const std::shared_ptr<ShellState>& state, const std::shared_ptr<DialogRequest>& request) {
    {
        const std::lock_guard lock(state->dialogs_mutex);
        if (request->answered) return;
    }
    if (state->window == nullptr) {
        answer(*state, *request, std::nullopt);
        return;
    }
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        request->save ? "Dosyayı kaydet" : "Dosya aç", GTK_WINDOW(state->window),
        request->save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
        request->save ? "_Kaydet" : "_Aç", "_Vazgeç");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    const FileFilter parsed = parse_file_filter(request->filter);
    if (!parsed.patterns.empty()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, parsed.name.c_str());
        for (const auto& pattern : parsed.patterns) {
            gtk_file_filter_add_pattern(filter, case_insensitive_glob(pattern).c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    if (request->save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!request->suggested_name.empty()) {
            gtk_file_chooser_set_current_name(chooser, request->suggested_name.c_str());
        }
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // The request now carries the reference from gtk_file_chooser_native_new. Whichever of
    // on_response and close_dialogs first finds the pointer set clears it and releases that
    // reference.
    request->dialog = dialog;
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(on_response), new ResponseContext{state, request},
        [](gpointer data, GClosure*) { delete static_cast<ResponseContext*>(data); },
        static_cast<GConnectFlags>(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

// Queues the request, posts `show` to the main thread and blocks on the future until `answer`
// fills it.
Paths ask_file(const std::shared_ptr<ShellState>& state, bool save, std::string suggested_name,
               std::string filter) {
    // The main thread runs the dialog; waiting for it there would never end.
    if (on_main_thread()) throw std::logic_error("file dialog asked on the window's own thread");
    auto request = std::make_shared<DialogRequest>();
    request->save = save;
    request->suggested_name = std::move(suggested_name);
    request->filter = std::move(filter);
    auto answer_future = request->result.get_future();
    {
        const std::lock_guard lock(state->dialogs_mutex);
        // Tested under the lock that close_dialogs takes to set it: a request is either refused
        // here or already in the list that close_dialogs copies, so none is left waiting.
        if (state->dialogs_closed) return std::nullopt;
        state->dialogs.push_back(request);
    }
    post_to_main([state, request] { show(state, request); });
    return answer_future.get();
}

void close_dialogs(ShellState& state) {
    std::list<std::shared_ptr<DialogRequest>> open;
    {
        const std::lock_guard lock(state.dialogs_mutex);
        state.dialogs_closed = true;
        // A copy, because `answer` takes the same mutex and removes the request from the original
        // list.
        open = state.dialogs;
    }
    for (const auto& request : open) {
        if (request->dialog != nullptr) {
            GtkFileChooserNative* dialog = request->dialog;
            request->dialog = nullptr;
            gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
            g_object_unref(dialog);
        }
        answer(state, *request, std::nullopt);
    }
}

}  // namespace yolvara::app
