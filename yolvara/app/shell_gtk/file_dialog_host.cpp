// The toolkit's file dialogs for a process that shows no toolkit window of
// its own (the browser-window shell on Linux). The toolkit runs on one thread
// of its own, started with the first dialog; each dialog runs there while the
// asking thread waits for its answer.
#include "yolvara/app/shell_gtk/file_filter.hpp"
#include "yolvara/app/shell_gtk/shell_entry.hpp"

#include <gtk/gtk.h>

#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Request {
    bool save = false;
    std::string suggested_name;
    std::string filter;
    std::promise<std::vector<std::string>> chosen;  // empty when cancelled
};

// Requests travel to the toolkit's thread through this queue: the toolkit's
// own hand-off locks are invisible to the thread checker, these are not.
std::mutex pending_lock;
std::deque<Request*> pending;

// True once the toolkit runs on its thread; false when there is no display.
bool start_toolkit() {
    static std::once_flag once;
    static bool running = false;
    std::call_once(once, [] {
        std::promise<bool> started;
        auto result = started.get_future();
        std::thread([&started] {
            if (gtk_init_check(nullptr, nullptr) == FALSE) {
                started.set_value(false);
                return;
            }
            GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
            started.set_value(true);
            g_main_loop_run(loop);  // for the life of the process
        }).detach();
        running = result.get();
    });
    return running;
}

gboolean show(gpointer /*unused*/) {
    Request* next = nullptr;
    {
        const std::lock_guard lock(pending_lock);
        next = pending.front();
        pending.pop_front();
    }
    auto& request = *next;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        request.save ? "Dosyayı kaydet" : "Dosya aç", nullptr,
        request.save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
        request.save ? "_Kaydet" : "_Aç", "_Vazgeç");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    const auto parsed = yolvara::app::parse_file_filter(request.filter);
    if (!parsed.patterns.empty()) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, parsed.name.c_str());
        for (const auto& pattern : parsed.patterns) {
            gtk_file_filter_add_pattern(filter,
                                        yolvara::app::case_insensitive_glob(pattern).c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);
    }
    if (request.save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!request.suggested_name.empty()) {
            gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
        }
    }
    std::vector<std::string> paths;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(chooser);
        for (GSList* item = files; item != nullptr; item = item->next) {
            paths.emplace_back(static_cast<const char*>(item->data));
            g_free(item->data);
        }
        g_slist_free(files);
    }
    g_object_unref(dialog);
    request.chosen.set_value(std::move(paths));
    return G_SOURCE_REMOVE;
}

}  // namespace

extern "C" int yolvara_ask_file(int save, const char* suggested_name, const char* filter,
                                void (*take)(void* context, const char* path), void* context) {
    if (!start_toolkit()) return -1;
    Request request;
    request.save = save != 0;
    request.suggested_name = suggested_name != nullptr ? suggested_name : "";
    request.filter = filter != nullptr ? filter : "";
    auto chosen = request.chosen.get_future();
    {
        const std::lock_guard lock(pending_lock);
        pending.push_back(&request);
    }
    g_main_context_invoke(nullptr, show, nullptr);
    const auto paths = chosen.get();
    for (const auto& path : paths) take(context, path.c_str());
    return paths.empty() ? 0 : 1;
}
