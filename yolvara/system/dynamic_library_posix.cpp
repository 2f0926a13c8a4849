// dlopen, dlsym and dlerror. dlerror's text is per thread and is cleared
// before each call, so a stale message from an earlier failure never shows.
#include "yolvara/system/dynamic_library.hpp"

#include <dlfcn.h>

#include <utility>

namespace yolvara::system {
namespace {

std::string last_dl_error() {
    const char* text = ::dlerror();
    return text != nullptr ? text : "";
}

}  // namespace

DynamicLibrary::DynamicLibrary(const std::string& name) {
    ::dlerror();
    _handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (_handle == nullptr) _error = last_dl_error();
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : _handle(std::exchange(other._handle, nullptr)),
      _keep(std::exchange(other._keep, false)),
      _error(std::move(other._error)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        _close();
        _handle = std::exchange(other._handle, nullptr);
        _keep = std::exchange(other._keep, false);
        _error = std::move(other._error);
    }
    return *this;
}

DynamicLibrary::~DynamicLibrary() {
    _close();
}

void* DynamicLibrary::symbol(const char* name) {
    if (_handle == nullptr) return nullptr;
    ::dlerror();
    void* address = ::dlsym(_handle, name);
    if (address == nullptr) _error = last_dl_error();
    return address;
}

void DynamicLibrary::_close() {
    if (_handle != nullptr && !_keep) ::dlclose(_handle);
    _handle = nullptr;
}

}  // namespace yolvara::system
