#pragma once
// The single-instance rule on Windows: a named mutex tells a second copy that
// the first runs; the second brings the first window forward, or, when none
// shows, force-ends the stale copies (workers included) and goes on. Other
// systems: nothing here (on Linux the window shell's application id keeps a
// second copy from opening a window).
namespace yolvara::app::detail {

bool _already_running();
bool _focus_existing_window();
void _kill_stale_instances();

}  // namespace yolvara::app::detail
