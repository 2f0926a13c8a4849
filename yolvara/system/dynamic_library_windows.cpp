// LoadLibraryW with the UTF-8 name made wide, GetProcAddress, and
// FormatMessageW for the error text, made UTF-8 again.
#include "yolvara/system/dynamic_library.hpp"

#include "yolvara/system/wide_text_windows.hpp"

#include <windows.h>

#include <utility>

namespace yolvara::system {
namespace {

// The system's text for `code`, without its closing line break.
std::string error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text itself and writes its address into
    // `buffer`, hence the cast of a pointer to a pointer. IGNORE_INSERTS leaves placeholders such
    // as %1 in the text, since no arguments are passed for them.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // A code without a system text still gives a message: 12345 would read "error 12345".
    if (n == 0 || buffer == nullptr) return "error " + std::to_string(code);
    std::wstring text(buffer, n);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.pop_back();
    }
    return narrow(text);
}

}  // namespace

DynamicLibrary::DynamicLibrary(const std::string& name) {
    HMODULE module = LoadLibraryW(widen(name).c_str());
    if (module == nullptr) {
        _error = error_text(GetLastError());
        return;
    }
    _handle = module;
}

void* DynamicLibrary::symbol(const char* name) {
    // `_error` is left alone here, so after a failed opening it still holds the reason for that.
    if (_handle == nullptr) return nullptr;
    const FARPROC address = GetProcAddress(static_cast<HMODULE>(_handle), name);
    if (address == nullptr) {
        _error = error_text(GetLastError());
        return nullptr;
    }
    return reinterpret_cast<void*>(address);
}

void DynamicLibrary::_close() {
    // A kept library loses only its handle here, not its load. The null handle makes a second call
    // do nothing, as when the destructor runs on a moved-from object.
    if (_handle != nullptr && !_keep) FreeLibrary(static_cast<HMODULE>(_handle));
    _handle = nullptr;
}

}  // namespace yolvara::system
