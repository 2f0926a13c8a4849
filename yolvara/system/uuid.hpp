#pragma once
// Random UUIDs from the system's own generator: libuuid on POSIX systems,
// UuidCreate (rpcrt4) on Windows.
#include <string>

namespace yolvara::system {

// A random (version 4) UUID in upper-case hex with dashes:
// "5E3B2C1A-9F0D-4C7E-8A21-3B5D7F901C2E".
std::string random_uuid();

}  // namespace yolvara::system
