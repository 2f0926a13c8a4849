/*
 * Ignores SIGPIPE for the whole process; binary streams need no work here.
 */
#include "yolvara/system/standard_streams.hpp"

#include <csignal>

namespace yolvara::system {

void ignore_broken_pipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

void use_binary_standard_streams() {}

}  // namespace yolvara::system
