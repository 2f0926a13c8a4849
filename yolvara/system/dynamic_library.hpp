#pragma once
// A shared library opened at run time (dlopen; LoadLibraryW on Windows), closed
// with the object unless it is left loaded. One file per platform family:
// dynamic_library_posix.cpp and dynamic_library_windows.cpp.
#include <string>

namespace yolvara::system {

class DynamicLibrary {
  public:
    DynamicLibrary() = default;
    // Opens `name`: a path, or a bare file name the system's loader searches
    // for, in UTF-8. Its symbols are bound at once and not shared with
    // libraries opened later (RTLD_NOW | RTLD_LOCAL). Never throws for a
    // library that cannot be opened: the object is then empty and `error()`
    // says why.
    explicit DynamicLibrary(const std::string& name);
    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    ~DynamicLibrary();

    bool is_open() const { return _handle != nullptr; }

    // The address of `symbol`, or nullptr when the library lacks it (or is
    // not open); `error()` then says why. Cast it to the symbol's type.
    void* symbol(const char* name);

    // The loader's text for the last failure of this object: the opening or
    // the last symbol lookup. Empty when the loader gave none.
    const std::string& error() const { return _error; }

    // The library is never closed, not even by the destructor: it stays
    // loaded for the life of the process (for code that registers what
    // cannot be unregistered). Its symbols can still be looked up.
    void keep_loaded() { _keep = true; }

  private:
    void _close();

    void* _handle = nullptr;  // dlopen's handle, or the HMODULE
    bool _keep = false;       // never closed
    std::string _error;
};

}  // namespace yolvara::system
