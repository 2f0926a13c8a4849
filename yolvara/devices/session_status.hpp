#pragma once
// The status of a DeviceSession: a value inside the application, a text in
// the session's record that the page reads.
#include <iosfwd>
#include <optional>
#include <string_view>

namespace yolvara::devices {

enum class SessionStatus {
    detected,    // created, no worker started yet
    connecting,  // a worker is starting or preparing the phone, or a restart is due
    ready,       // the worker takes positions
    error,       // the worker reported an error
    offline,     // no worker serves the device
};

// The status's text in the record ("connecting").
std::string_view to_string(SessionStatus status);
// The status a record text names; nothing for any other text.
std::optional<SessionStatus> parse_session_status(std::string_view text);
std::ostream& operator<<(std::ostream& out, SessionStatus status);

}  // namespace yolvara::devices
