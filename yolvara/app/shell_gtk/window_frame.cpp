// A frameless window moves from the page's drag regions and resizes from a
// thin border inside its edges; GTK 3 gives undecorated windows neither.
#include "yolvara/app/shell_gtk/shell_state.hpp"

namespace yolvara::app {
namespace {

constexpr int kBorder = 6;  // pixels inside each edge that start a resize

std::optional<GdkWindowEdge> edge_at(int x, int y, int width, int height) {
    const bool left = x < kBorder;
    const bool right = x >= width - kBorder;
    const bool top = y < kBorder;
    const bool bottom = y >= height - kBorder;
    if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
    if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
    if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
    if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (top) return GDK_WINDOW_EDGE_NORTH;
    if (bottom) return GDK_WINDOW_EDGE_SOUTH;
    if (left) return GDK_WINDOW_EDGE_WEST;
    if (right) return GDK_WINDOW_EDGE_EAST;
    return std::nullopt;
}

bool is_maximized(GtkWidget* window) {
    return gtk_window_is_maximized(GTK_WINDOW(window)) != FALSE;
}

gboolean on_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
    auto& state = *static_cast<ShellState*>(data);
    if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
    state.press = {event->button, static_cast<gint>(event->x_root),
                   static_cast<gint>(event->y_root), event->time, true};
    if (state.window == nullptr || is_maximized(state.window)) return FALSE;
    int x = 0;
    int y = 0;
    // The web view fills the window, but its own coordinates are the safe ones.
    gtk_widget_translate_coordinates(widget, state.window, static_cast<int>(event->x),
                                     static_cast<int>(event->y), &x, &y);
    const auto edge = edge_at(x, y, gtk_widget_get_allocated_width(state.window),
                              gtk_widget_get_allocated_height(state.window));
    if (!edge) return FALSE;
    state.press.held = false;  // the resize takes this press
    gtk_window_begin_resize_drag(GTK_WINDOW(state.window), *edge, event->button, state.press.x_root,
                                 state.press.y_root, event->time);
    return TRUE;
}

gboolean on_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto& state = *static_cast<ShellState*>(data);
    if (event->button == state.press.button) state.press.held = false;
    return FALSE;
}

}  // namespace

void connect_frame_events(ShellState& state) {
    GtkWidget* view = GTK_WIDGET(state.web_view);
    gtk_widget_add_events(view, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), &state);
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_release), &state);
}

void begin_move(ShellState& state) {
    // The page reports the press after the fact: move only while that press
    // is still held, or a quick click would leave the window glued to the
    // pointer until the next one.
    if (state.window == nullptr || !state.press.held) return;
    state.press.held = false;
    gtk_window_begin_move_drag(GTK_WINDOW(state.window), static_cast<gint>(state.press.button),
                               state.press.x_root, state.press.y_root, state.press.time);
}

void toggle_maximize(ShellState& state) {
    if (state.window == nullptr) return;
    if (is_maximized(state.window)) {
        gtk_window_unmaximize(GTK_WINDOW(state.window));
    } else {
        gtk_window_maximize(GTK_WINDOW(state.window));
    }
}

}  // namespace yolvara::app
