/*
 * Puts the C runtime's stdin and stdout into binary mode; broken pipes need nothing here.
 */
#include "yolvara/system/standard_streams.hpp"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace yolvara::system {

void ignore_broken_pipes() {}

void use_binary_standard_streams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace yolvara::system
