// GetModuleFileNameW for the executable's own module, in a buffer that grows
// until the whole name fits (it truncates without failing otherwise).
#include "yolvara/system/executable_path.hpp"

#include <windows.h>

#include <string>
#include <system_error>

namespace yolvara::system {

std::filesystem::path executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                    "GetModuleFileNameW");
        }
        if (n < buf.size()) {
            buf.resize(n);
            // Wide is the native form of a path here: no conversion, nothing lost.
            return std::filesystem::path(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

}  // namespace yolvara::system
