#pragma once
// The process's environment and command line as UTF-8, whatever the
// system's own text encoding. One file per platform family:
// environment_posix.cpp and environment_windows.cpp (the wide forms there).
#include <optional>
#include <string>
#include <vector>

namespace yolvara::system {

// The value of environment variable `name`, or nullopt when it is not set.
std::optional<std::string> environment_value(const char* name);

// Sets (or, with nullopt, removes) environment variable `name` for this
// process and the processes it starts afterwards.
void set_environment_value(const char* name, const std::optional<std::string>& value);

// The program's arguments after its own name, as UTF-8.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace yolvara::system
