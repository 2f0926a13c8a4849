#pragma once
// JSON lines: the one writer and the one reader shared by the worker protocol
// and the page events. Key order is part of every interface, hence ordered_json.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace yolvara::json {

using Json = nlohmann::ordered_json;

// How characters beyond ASCII are written: raw UTF-8 (worker events, page
// events) or as \u escapes (the application's commands).
enum class NonAscii { raw, escaped };

// One JSON text on one line, without the line feed: members in insertion
// order, ", " between members and ": " between key and value, doubles in the
// shortest form that reads back identical. Invalid UTF-8 in a text is written
// as U+FFFD; a non-finite double as null.
std::string dump(const Json& value, NonAscii non_ascii);

// Appends the shortest decimal form of v that reads back as the same double:
// fixed notation with at least one fractional digit for exponents from -4 to
// 15 ("41.0", "0.0001", "-0.0"), scientific otherwise ("1e-07", "1.5e+16").
void append_double(std::string& out, double v);

// One line as read: white space around it is trimmed; a blank line, one
// that is not valid JSON or one nested deeper than 512 levels gives nothing.
std::optional<Json> parse_line(std::string_view line);

}  // namespace yolvara::json
