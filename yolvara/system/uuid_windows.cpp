/*
 * Draws a UUID from the RPC runtime, formats it as text and upper-cases it, throwing
 * std::runtime_error when either system call fails.
 */
#include "yolvara/system/uuid.hpp"

#include <windows.h>

#include <rpc.h>

#include <cctype>
#include <stdexcept>

namespace yolvara::system {

std::string random_uuid() {
    UUID id;
    if (UuidCreate(&id) != RPC_S_OK) throw std::runtime_error("UuidCreate failed");
    RPC_CSTR text = nullptr;
    if (UuidToStringA(&id, &text) != RPC_S_OK || text == nullptr)
        throw std::runtime_error("UuidToStringA failed");
    std::string out(reinterpret_cast<const char*>(text));
    // The text is allocated by the RPC runtime, so it is copied first and then given back.
    RpcStringFreeA(&text);
    // The system writes lower case; the callers want upper case.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace yolvara::system
