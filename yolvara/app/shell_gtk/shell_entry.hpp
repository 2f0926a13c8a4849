#pragma once
// The component's C entry points, resolved by name by the loader.
namespace yolvara::api {
class WindowShell;
}

#define YOLVARA_SHELL_ENTRY __attribute__((visibility("default")))

extern "C" {
// A new shell; the caller gives it back to yolvara_window_shell_destroy.
YOLVARA_SHELL_ENTRY yolvara::api::WindowShell* yolvara_window_shell_create();
YOLVARA_SHELL_ENTRY void yolvara_window_shell_destroy(yolvara::api::WindowShell* shell);
// 1 when another instance runs and has been brought forward, else 0.
YOLVARA_SHELL_ENTRY int yolvara_window_shell_forward(yolvara::api::WindowShell* shell);
}

namespace yolvara::app {
using ShellCreateFn = api::WindowShell* (*)();
using ShellDestroyFn = void (*)(api::WindowShell*);
using ShellForwardFn = int (*)(api::WindowShell*);
}  // namespace yolvara::app
