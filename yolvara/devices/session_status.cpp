/*
 * Converts a session status to its record text and back. Parsing has no table of its own: it
 * compares the text with what to_string gives for each listed status, so the two directions cannot
 * disagree.
 */
#include "yolvara/devices/session_status.hpp"

#include <array>
#include <ostream>

namespace yolvara::devices {
namespace {

// A new enumerator belongs here as well as in the switch below; missing from this list, it would
// still print but would not parse.
constexpr std::array ALL_STATUSES = {SessionStatus::detected, SessionStatus::connecting,
                                     SessionStatus::ready, SessionStatus::error,
                                     SessionStatus::offline};

}  // namespace

std::string_view to_string(SessionStatus status) {
    switch (status) {
        case SessionStatus::detected:
            return "detected";
        case SessionStatus::connecting:
            return "connecting";
        case SessionStatus::ready:
            return "ready";
        case SessionStatus::error:
            return "error";
        case SessionStatus::offline:
            return "offline";
    }
    return {};  // not a status: a value cast from outside the enumeration
}

std::optional<SessionStatus> parse_session_status(std::string_view text) {
    for (const SessionStatus status : ALL_STATUSES) {
        if (to_string(status) == text) return status;
    }
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, SessionStatus status) {
    return out << to_string(status);
}

}  // namespace yolvara::devices
