#pragma once
// What the tests take from the system beyond the standard library, the same on
// POSIX and Windows: environment variables and file names as UTF-8, this
// process's id, and a pipe of C runtime descriptors.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
// Before <windows.h>, which would otherwise bring the old socket header that
// tests with a loopback server cannot have beside this one (unless a file
// has brought it already).
#ifndef _WINSOCKAPI_
#include <winsock2.h>
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace yolvara::testing {

// Whether a variable can hold the empty text. Windows' C runtime cannot: a
// variable set to "" is removed, so tests of an empty value run on POSIX only.
#ifdef _WIN32
inline constexpr bool EMPTY_ENV_VALUES = false;
#else
inline constexpr bool EMPTY_ENV_VALUES = true;
#endif

#ifdef _WIN32
namespace detail {

// UTF-8 and the system's wide text, through std::filesystem, which converts
// between them on Windows (the narrow C runtime calls would take the code
// page instead, and lose what it cannot hold).
inline std::wstring wide(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).wstring();
}

inline std::string utf8(const std::wstring& wide) {
    const std::u8string text = std::filesystem::path(wide).u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace detail
#endif

// The value of `name` as UTF-8; nothing when it is not set.
inline std::optional<std::string> get_env(const char* name) {
#ifdef _WIN32
    const wchar_t* value = _wgetenv(detail::wide(name).c_str());
    if (value == nullptr) return std::nullopt;
    return detail::utf8(value);
#else
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
#endif
}

// Sets `name` to `value` (UTF-8) for this process and the children it starts
// later. Throws std::invalid_argument for an empty value where the system
// cannot hold one, rather than unsetting the variable unasked.
inline void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
    if (value.empty()) {
        throw std::invalid_argument(std::string("an empty value would unset ") + name);
    }
    const int error = _wputenv_s(detail::wide(name).c_str(), detail::wide(value).c_str());
#else
    const int error = ::setenv(name, value.c_str(), 1) == 0 ? 0 : errno;
#endif
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), std::string("set ") + name);
    }
}

inline void unset_env(const char* name) {
#ifdef _WIN32
    const int error = _wputenv_s(detail::wide(name).c_str(), L"");
#else
    const int error = ::unsetenv(name) == 0 ? 0 : errno;
#endif
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), std::string("unset ") + name);
    }
}

// Sets one variable (unsets it for a null `value`) for the object's life, then
// puts back what was there before.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : _name(name), _old(get_env(name)) {
        if (value != nullptr) {
            set_env(name, value);
        } else {
            unset_env(name);
        }
    }
    ~ScopedEnv() {
        if (_old && (!_old->empty() || EMPTY_ENV_VALUES)) {
            set_env(_name, *_old);
        } else {
            unset_env(_name);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* _name;
    std::optional<std::string> _old;
};

// Whether this Windows program runs under Wine rather than on Windows, for the
// few places where Wine behaves otherwise (each says how where it asks).
inline bool running_under_wine() {
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// Opens `path` with std::fopen's `mode`, whatever the characters of its name.
inline std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
#ifdef _WIN32
    return _wfopen(path.c_str(), detail::wide(mode).c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

// The id of this process, as the system numbers processes.
inline unsigned long process_id() {
#ifdef _WIN32
    return static_cast<unsigned long>(_getpid());
#else
    return static_cast<unsigned long>(::getpid());
#endif
}

// A pipe as two C runtime descriptors, read end first, passing bytes unchanged.
struct Pipe {
    int read = -1;
    int write = -1;
};

inline Pipe make_pipe() {
    int fds[2];
#ifdef _WIN32
    const int failed = _pipe(fds, 1 << 16, _O_BINARY);
#else
    const int failed = ::pipe(fds);
#endif
    if (failed != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    return {fds[0], fds[1]};
}

// The C runtime descriptor under a stream.
inline int file_descriptor(std::FILE* file) {
#ifdef _WIN32
    return _fileno(file);
#else
    return ::fileno(file);
#endif
}

// write(2) and close(2) on a C runtime descriptor.
inline long write_fd(int fd, const char* bytes, std::size_t size) {
#ifdef _WIN32
    return _write(fd, bytes, static_cast<unsigned>(size));
#else
    return static_cast<long>(::write(fd, bytes, size));
#endif
}

inline void close_fd(int fd) {
#ifdef _WIN32
    _close(fd);
#else
    ::close(fd);
#endif
}

}  // namespace yolvara::testing
