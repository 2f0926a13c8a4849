#pragma once
// macOS: a frameless window hides its three standard buttons; once the
// window is shown they are shown again, in a step on the main thread.
#include "yolvara/api/window_shell.hpp"

#include <memory>

namespace yolvara::app::detail {

// Schedules one step on the main thread (AppKit's event loop) without waiting
// for it: the step shows the close, minimise and zoom buttons of the shell's
// `native_window`, in this order, skipping any that the window does not have.
// Defined on macOS only.
void _show_traffic_lights(std::shared_ptr<api::WindowShell> window);

}  // namespace yolvara::app::detail
