#pragma once
// What a failed device listing means. On Linux the multiplexer daemon is
// started by the system when a phone is plugged in and ends when the last one
// goes: while no phone is connected its socket is missing. With the daemon
// installed that is the calm "no iPhone connected"; without it, or with a
// socket that does not answer, the device service is down.
#include <filesystem>
#include <optional>
#include <string>

namespace yolvara::ios {

// Where the daemon's program and its socket are on Linux.
inline constexpr const char* MUX_DAEMON_PROGRAM = "/usr/sbin/usbmuxd";
inline constexpr const char* MUX_DEFAULT_SOCKET = "/var/run/usbmuxd";

// What was seen around one listing.
struct MuxFacts {
    std::optional<std::string> listing_error;  // nothing: the listing answered
    bool socket_present = false;    // the socket file is there, or the address is not a file
    bool daemon_installed = false;  // a daemon started on demand is installed
};

enum class MuxState {
    answered,  // the listing answered
    no_phone,  // no socket, because no phone is plugged in: an empty listing
    down,      // the device service cannot be reached
};

MuxState judge_mux(const MuxFacts& facts);

// The socket the listing uses: USBMUXD_SOCKET_ADDRESS's "UNIX:<path>", or the
// default; empty for a TCP address, which has no file.
std::filesystem::path mux_socket_path();

// This system's facts after a listing that failed with `listing_error`. Only
// Linux has a daemon started on demand; elsewhere it counts as not installed.
MuxFacts observe_mux(std::string listing_error);

}  // namespace yolvara::ios
