/*
 * Keeps one process-wide copy of the component, with the entry points resolved from it, behind a
 * mutex. Making a shell or asking for a file opens the library on first use and reuses it
 * afterwards; forwarding never loads, so a shell has to be loaded first. The probe opens a
 * separate copy and leaves the shared one alone.
 */
#include "yolvara/app/shell_gtk/shell_loader.hpp"

#include "yolvara/app/shell_gtk/shell_entry.hpp"
#include "yolvara/system/dynamic_library.hpp"
#include "yolvara/system/executable_path.hpp"
#include "yolvara/system/utf8_path.hpp"

#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

namespace yolvara::app {
namespace {

// The pointers lead into `library` and are good only while it stays open, so they travel with it.
struct Module {
    system::DynamicLibrary library;
    ShellCreateFn create = nullptr;
    ShellDestroyFn destroy = nullptr;
    ShellForwardFn forward = nullptr;
    ShellAskFileFn ask_file = nullptr;
};

std::string load_error(const std::string& what, const system::DynamicLibrary& library) {
    const std::string& text = library.error();
    return what + ": " + (text.empty() ? "unknown error" : text);
}

// The lookup goes by name alone and the cast checks nothing: `Fn` has to match the signature
// declared in shell_entry.hpp.
template <typename Fn>
Fn resolve(system::DynamicLibrary& library, const char* symbol) {
    void* address = library.symbol(symbol);
    if (address == nullptr) {
        throw std::runtime_error(load_error(std::string("symbol ") + symbol, library));
    }
    return reinterpret_cast<Fn>(address);
}

// A symbol missing closes the library again (with `module`).
Module open_module(const std::filesystem::path& file) {
    Module module;
    module.library = system::DynamicLibrary(system::utf8_from_path(file));
    if (!module.library.is_open()) {
        throw std::runtime_error(load_error("window shell", module.library));
    }
    // Every entry point is resolved up front, so a component lacking one fails here and not at a
    // later call.
    module.create = resolve<ShellCreateFn>(module.library, "yolvara_window_shell_create");
    module.destroy = resolve<ShellDestroyFn>(module.library, "yolvara_window_shell_destroy");
    module.forward = resolve<ShellForwardFn>(module.library, "yolvara_window_shell_forward");
    module.ask_file = resolve<ShellAskFileFn>(module.library, "yolvara_ask_file");
    return module;
}

// The component stays loaded for the life of the process: its toolkit
// registers types and threads that cannot be unloaded. Never destroyed, so
// that a thread still running at exit finds it as it was.
std::mutex loaded_mutex;
Module& loaded = *new Module;

// Only the first successful call uses `file`; later ones get the component already open, whatever
// path they pass.
const Module& load_once(const std::filesystem::path& file) {
    const std::lock_guard lock(loaded_mutex);
    if (!loaded.library.is_open()) {
        // When `open_module` throws, the assignment never happens: `loaded` stays closed and the
        // next call tries again.
        loaded = open_module(file);
        loaded.library.keep_loaded();
    }
    // Callers read this after the lock is gone, which works because `loaded` is not assigned again
    // once its library is open.
    return loaded;
}

// Empty when the system cannot tell.
std::filesystem::path own_executable_dir() {
    try {
        return system::executable_path().parent_path();
    } catch (const std::exception&) {
        return {};
    }
}

// Picks by existence only: a first candidate that exists but fails to load does not lead to the
// second.
std::filesystem::path first_existing() {
    const auto candidates = window_shell_candidates();
    for (const auto& candidate : candidates) {
        std::error_code error;
        // With the `error` overload, a path that cannot be examined counts as absent instead of
        // throwing.
        if (std::filesystem::exists(candidate, error)) return candidate;
    }
    std::string tried;
    for (const auto& candidate : candidates) tried += " " + candidate.string();
    throw std::runtime_error(std::string("window shell: ") + kWindowShellModule +
                             " not found (tried:" + tried + ")");
}

}  // namespace

std::vector<std::filesystem::path> window_shell_candidates() {
    const auto dir = own_executable_dir();
    // For an executable in /usr/bin this gives /usr/bin/libyolvara_shell_gtk.so, then
    // /usr/bin/../lib/yolvara/libyolvara_shell_gtk.so.
    return {dir / kWindowShellModule, (dir / ".." / "lib" / "yolvara" / kWindowShellModule)};
}

std::shared_ptr<api::WindowShell> load_window_shell(const std::filesystem::path& module_file) {
    const Module& module = load_once(module_file);
    api::WindowShell* shell = module.create();
    if (shell == nullptr) throw std::runtime_error("window shell: the component made no shell");
    // The component's own `destroy` is the deleter, so the module that allocated the shell also
    // frees it.
    return {shell, module.destroy};
}

std::shared_ptr<api::WindowShell> load_window_shell() {
    {
        const std::lock_guard lock(loaded_mutex);
        if (loaded.library.is_open()) {
            api::WindowShell* shell = loaded.create();
            if (shell == nullptr)
                throw std::runtime_error("window shell: the component made no shell");
            return {shell, loaded.destroy};
        }
    }
    // The lock has to be released by now: `load_once` takes the same non-recursive mutex.
    return load_window_shell(first_existing());
}

bool forward_to_running_instance(api::WindowShell& shell) {
    ShellForwardFn forward = nullptr;
    {
        const std::lock_guard lock(loaded_mutex);
        forward = loaded.forward;
    }
    // Still null when no load has succeeded in this process.
    if (forward == nullptr) throw std::logic_error("window shell: component not loaded");
    return forward(&shell) != 0;
}

std::optional<std::vector<std::string>> ask_file_with_toolkit(bool save,
                                                              const std::string& suggested_name,
                                                              const std::string& filter) {
    ShellAskFileFn ask = nullptr;
    {
        const std::lock_guard lock(loaded_mutex);
        if (!loaded.library.is_open()) {
            // Loads inline because `load_once` would lock the mutex already held here.
            loaded = open_module(first_existing());
            loaded.library.keep_loaded();
        }
        ask = loaded.ask_file;
    }
    std::vector<std::string> paths;
    // Runs outside the lock, so an open dialog does not block other users of the component. The
    // lambda captures nothing, so it converts to the plain function pointer; the vector travels
    // through `context`.
    const int outcome = ask(
        save ? 1 : 0, suggested_name.c_str(), filter.c_str(),
        [](void* context, const char* path) {
            static_cast<std::vector<std::string>*>(context)->emplace_back(path);
        },
        &paths);
    if (outcome < 0) throw std::runtime_error("Dosya penceresi açılamadı: ekran bulunamadı.");
    // A result that is present therefore holds at least one path.
    if (outcome == 0 || paths.empty()) return std::nullopt;
    return paths;
}

void probe_window_shell() {
    // Opened and let go again (closed with `module`): no toolkit start, no
    // display needed.
    const Module module = open_module(first_existing());
}

}  // namespace yolvara::app
