/*
 * Maps error codes to their protocol texts and back. The switch in to_string is the single place
 * where the texts are spelled; parsing runs the listed codes through it and compares, so both
 * directions agree.
 */
#include "yolvara/worker/error_code.hpp"

#include <array>
#include <ostream>

namespace yolvara::worker {
namespace {

// A code left out here would still be written by to_string but never recognised by
// parse_error_code, so a new enumerator belongs in both.
constexpr std::array ALL_CODES = {ErrorCode::pairing,      ErrorCode::developer_mode,
                                  ErrorCode::disconnected, ErrorCode::image_source,
                                  ErrorCode::unknown,      ErrorCode::command_failed};

}  // namespace

std::string_view to_string(ErrorCode code) {
    switch (code) {
        case ErrorCode::pairing:
            return "pairing";
        case ErrorCode::developer_mode:
            return "developer_mode";
        case ErrorCode::disconnected:
            return "disconnected";
        case ErrorCode::image_source:
            return "image_source";
        case ErrorCode::unknown:
            return "unknown";
        case ErrorCode::command_failed:
            return "command_failed";
    }
    return {};  // not a code: a value cast from outside the enumeration
}

std::optional<ErrorCode> parse_error_code(std::string_view text) {
    for (const ErrorCode code : ALL_CODES) {
        if (to_string(code) == text) return code;
    }
    return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, ErrorCode code) {
    return out << to_string(code);
}

}  // namespace yolvara::worker
