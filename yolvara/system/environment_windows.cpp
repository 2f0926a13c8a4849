// The C runtime's narrow environment and argv are in the ANSI code page,
// which cannot hold every user or folder name: both are read wide here.
#include "yolvara/system/environment.hpp"

#include "yolvara/system/wide_text_windows.hpp"

#include <shellapi.h>

#include <cstdlib>
#include <memory>

namespace yolvara::system {

std::optional<std::string> environment_value(const char* name) {
    const std::wstring wide_name = widen(name);
    const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    // Zero alone does not mean "not set": the last error tells a missing variable from other
    // outcomes, which read as an empty value.
    if (size == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(size, L'\0');
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    // `size` counts the closing NUL and `n` does not: "abc" gives 4, then 3. An `n` not below
    // `size` means the value grew between the two calls and was not copied, so the result is
    // empty.
    value.resize(n < size ? n : 0);
    return narrow(value);
}

// Writes both the process's own block, which environment_value reads and child processes inherit,
// and the C runtime's copy, which getenv reads. For a removal the first takes a null value, the
// second an empty one.
void set_environment_value(const char* name, const std::optional<std::string>& value) {
    const std::wstring wide_name = widen(name);
    if (value) {
        const std::wstring wide_value = widen(*value);
        ::SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
        ::_wputenv_s(wide_name.c_str(), wide_value.c_str());
    } else {
        ::SetEnvironmentVariableW(wide_name.c_str(), nullptr);
        ::_wputenv_s(wide_name.c_str(), L"");
    }
}

std::vector<std::string> program_arguments(int, char**) {
    int count = 0;
    // The pointer array and its strings are one block, so a single LocalFree releases them all.
    const std::unique_ptr<LPWSTR, decltype(&::LocalFree)> wide(
        ::CommandLineToArgvW(::GetCommandLineW(), &count), &::LocalFree);
    std::vector<std::string> args;
    if (!wide) return args;
    for (int i = 1; i < count; ++i) args.push_back(narrow(wide.get()[i]));
    return args;
}

}  // namespace yolvara::system
