#pragma once
// Loads the window shell component on demand, so that only the application
// role maps the GUI toolkit and the web engine; workers and the self-test
// run without them. This library itself links no GUI code.
#include "yolvara/api/window_shell.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace yolvara::app {

// File name of the component; it lies next to the executable, or in
// ../lib/yolvara/ relative to the executable's folder when installed.
inline constexpr const char* kWindowShellModule = "libyolvara_shell_gtk.so";

// Loads the component (once per process; it stays loaded) and makes a new
// shell. Throws std::runtime_error with the loader's text on failure.
std::shared_ptr<api::WindowShell> load_window_shell();
// The same from a given file (tests, and callers that know the place).
std::shared_ptr<api::WindowShell> load_window_shell(const std::filesystem::path& module);

// One instance per user session: registers this process under the
// application id. True when another instance already runs: its window has
// been brought forward and this process should end without opening its own.
// `shell` must come from one of the functions above; call it before
// `open_window`. A process that skips it gets the same check in `run_loop`,
// which then returns at once.
bool forward_to_running_instance(api::WindowShell& shell);

// The self-test's probe: opens the component and resolves its entry points
// without starting the toolkit or opening a window, then lets it go.
// Throws std::runtime_error saying what is missing.
void probe_window_shell();

// The component's modal file dialog for a process without a window of the
// toolkit (the browser-window shell): the chosen paths, nothing when
// cancelled. Loads the component when needed; throws std::runtime_error when
// it cannot be loaded or there is no display. Not on Windows.
std::optional<std::vector<std::string>> ask_file_with_toolkit(bool save,
                                                              const std::string& suggested_name,
                                                              const std::string& filter);

// Where load_window_shell() looks, in order.
std::vector<std::filesystem::path> window_shell_candidates();

}  // namespace yolvara::app
