// Linux reads the /proc/self/exe link; macOS asks dyld and resolves the links
// in its answer.
#include "yolvara/system/executable_path.hpp"

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#endif

namespace yolvara::system {

std::filesystem::path executable_path() {
#if defined(__APPLE__)
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buf(size, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) {
        throw std::system_error(ENOENT, std::generic_category(), "executable path");
    }
    return std::filesystem::canonical(buf.c_str());
#else
    return std::filesystem::read_symlink("/proc/self/exe");
#endif
}

}  // namespace yolvara::system
