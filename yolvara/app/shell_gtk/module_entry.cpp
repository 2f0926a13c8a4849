// The component's C entry points (see shell_entry.hpp).
#include "yolvara/app/shell_gtk/gtk_window_shell.hpp"
#include "yolvara/app/shell_gtk/shell_entry.hpp"

extern "C" {

yolvara::api::WindowShell* yolvara_window_shell_create() {
    try {
        return std::make_unique<yolvara::app::GtkWindowShell>().release();
    } catch (...) {
        return nullptr;
    }
}

void yolvara_window_shell_destroy(yolvara::api::WindowShell* shell) {
    std::unique_ptr<yolvara::api::WindowShell> owned(shell);
}

int yolvara_window_shell_forward(yolvara::api::WindowShell* shell) {
    // Every shell handed out by this component is a GtkWindowShell.
    return static_cast<yolvara::app::GtkWindowShell*>(shell)->forward_to_running_instance() ? 1 : 0;
}
}
