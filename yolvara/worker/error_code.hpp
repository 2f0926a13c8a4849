#pragma once
// The codes of the worker's "error" line: the worker writes them, the
// application reads them back and shows them to the page as `errorCode`.
#include <iosfwd>
#include <optional>
#include <string_view>

namespace yolvara::worker {

enum class ErrorCode {
    pairing,         // the phone does not trust this computer yet
    developer_mode,  // Developer Mode is off
    disconnected,    // the phone or the device multiplexer cannot be reached
    image_source,    // a disk image is needed and no repository address is set
    unknown,         // any other failure of the sequence
    command_failed,  // a set or clear failed; the run ended normally
};

// The code's text on the worker protocol ("developer_mode").
std::string_view to_string(ErrorCode code);
// The code a protocol text names; nothing for any other text.
std::optional<ErrorCode> parse_error_code(std::string_view text);
std::ostream& operator<<(std::ostream& out, ErrorCode code);

}  // namespace yolvara::worker
