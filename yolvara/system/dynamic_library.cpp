// What every platform's DynamicLibrary shares: moving and closing with the
// object. Opening, lookup and `_close` are in the platform files.
#include "yolvara/system/dynamic_library.hpp"

#include <utility>

namespace yolvara::system {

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

}  // namespace yolvara::system
