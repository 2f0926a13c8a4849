/*
 * Passes the C runtime's environment and argv through as they are, with no conversion of their
 * bytes.
 */
#include "yolvara/system/environment.hpp"

#include <cstdlib>

namespace yolvara::system {

std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // Copied at once: a later setenv or unsetenv may invalidate the pointer from getenv.
    return std::string(value);
}

void set_environment_value(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

}  // namespace yolvara::system
