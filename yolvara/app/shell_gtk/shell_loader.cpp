#include "yolvara/app/shell_gtk/shell_loader.hpp"

#include "yolvara/app/shell_gtk/shell_entry.hpp"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

namespace yolvara::app {
namespace {

struct Module {
    void* handle = nullptr;
    ShellCreateFn create = nullptr;
    ShellDestroyFn destroy = nullptr;
    ShellForwardFn forward = nullptr;
};

std::string dl_error(const std::string& what) {
    const char* text = dlerror();
    return what + ": " + (text != nullptr ? text : "unknown error");
}

template <typename Fn>
Fn resolve(void* handle, const char* symbol) {
    dlerror();
    void* address = dlsym(handle, symbol);
    if (address == nullptr) throw std::runtime_error(dl_error(std::string("symbol ") + symbol));
    return reinterpret_cast<Fn>(address);
}

Module open_module(const std::filesystem::path& file) {
    Module module;
    dlerror();
    module.handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module.handle == nullptr) throw std::runtime_error(dl_error("window shell"));
    try {
        module.create = resolve<ShellCreateFn>(module.handle, "yolvara_window_shell_create");
        module.destroy = resolve<ShellDestroyFn>(module.handle, "yolvara_window_shell_destroy");
        module.forward = resolve<ShellForwardFn>(module.handle, "yolvara_window_shell_forward");
    } catch (...) {
        dlclose(module.handle);
        throw;
    }
    return module;
}

// The component stays loaded for the life of the process: its toolkit
// registers types and threads that cannot be unloaded.
std::mutex loaded_mutex;
Module loaded;

const Module& load_once(const std::filesystem::path& file) {
    const std::lock_guard lock(loaded_mutex);
    if (loaded.handle == nullptr) loaded = open_module(file);
    return loaded;
}

std::filesystem::path own_executable_dir() {
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return exe.parent_path();
}

std::filesystem::path first_existing() {
    const auto candidates = window_shell_candidates();
    for (const auto& candidate : candidates) {
        std::error_code error;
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
    return {dir / kWindowShellModule, (dir / ".." / "lib" / "yolvara" / kWindowShellModule)};
}

std::shared_ptr<api::WindowShell> load_window_shell(const std::filesystem::path& module_file) {
    const Module& module = load_once(module_file);
    api::WindowShell* shell = module.create();
    if (shell == nullptr) throw std::runtime_error("window shell: the component made no shell");
    return {shell, module.destroy};
}

std::shared_ptr<api::WindowShell> load_window_shell() {
    {
        const std::lock_guard lock(loaded_mutex);
        if (loaded.handle != nullptr) {
            api::WindowShell* shell = loaded.create();
            if (shell == nullptr)
                throw std::runtime_error("window shell: the component made no shell");
            return {shell, loaded.destroy};
        }
    }
    return load_window_shell(first_existing());
}

bool forward_to_running_instance(api::WindowShell& shell) {
    ShellForwardFn forward = nullptr;
    {
        const std::lock_guard lock(loaded_mutex);
        forward = loaded.forward;
    }
    if (forward == nullptr) throw std::logic_error("window shell: component not loaded");
    return forward(&shell) != 0;
}

void probe_window_shell() {
    // Opened and let go again: no toolkit start, no display needed.
    Module module = open_module(first_existing());
    dlclose(module.handle);
}

}  // namespace yolvara::app
