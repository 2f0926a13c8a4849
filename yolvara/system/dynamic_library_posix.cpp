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
