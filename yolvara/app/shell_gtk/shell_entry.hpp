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
// A modal file dialog without a window of ours: 1 when files were chosen
// (`take` is called with each path), 0 when cancelled, -1 without a display.
YOLVARA_SHELL_ENTRY int yolvara_ask_file(int save, const char* suggested_name, const char* filter,
                                         void (*take)(void* context, const char* path),
                                         void* context);
}

namespace yolvara::app {
using ShellCreateFn = api::WindowShell* (*)();
using ShellDestroyFn = void (*)(api::WindowShell*);
using ShellForwardFn = int (*)(api::WindowShell*);
using ShellAskFileFn = int (*)(int, const char*, const char*, void (*)(void*, const char*), void*);
}  // namespace yolvara::app
