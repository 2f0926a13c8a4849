#pragma once
// The executable under test, for the tests that run it as a process.
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace yolvara::testing {

// $YOLVARA_EXE, which CTest sets for every test; throws when it is not set.
inline std::string yolvara_exe() {
    const char* exe = std::getenv("YOLVARA_EXE");
    if (exe == nullptr || *exe == '\0') throw std::runtime_error("YOLVARA_EXE is not set");
    return exe;
}

}  // namespace yolvara::testing
