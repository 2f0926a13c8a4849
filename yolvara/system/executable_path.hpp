#pragma once
// The file of the running executable. One file per platform family:
// executable_path_posix.cpp (Linux, macOS) and executable_path_windows.cpp.
#include <filesystem>

namespace yolvara::system {

// The running executable's file, resolved (not argv[0]). Throws
// std::system_error (std::filesystem::filesystem_error on Linux) when the
// system cannot tell.
std::filesystem::path executable_path();

}  // namespace yolvara::system
