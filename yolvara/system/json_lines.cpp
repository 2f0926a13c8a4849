/*
 * Turns JSON values into one line of text and reads such lines back. Writing appends to a single
 * string passed down a recursion: containers descend into their items, strings have their UTF-8
 * decoded and encoded again, and floating-point numbers are laid out from their shortest
 * round-trip digits. Control characters inside strings are escaped, so the text never holds a line
 * feed. Reading trims the line, parses it with exceptions off, and gives no value for a blank,
 * malformed or too deeply nested line.
 */
#include "yolvara/system/json_lines.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace yolvara::json {
namespace {

constexpr char HEX[] = "0123456789abcdef";

// Containers nested deeper than this in a line that is read are refused.
constexpr int MAX_DEPTH = 512;

void append_u_escape(std::string& out, std::uint32_t unit) {
    out += "\\u";
    out += HEX[(unit >> 12) & 0xF];
    out += HEX[(unit >> 8) & 0xF];
    out += HEX[(unit >> 4) & 0xF];
    out += HEX[unit & 0xF];
}

// Decodes one UTF-8 sequence at s[i]; returns its code point and advances i.
// Malformed, overlong or surrogate sequences give U+FFFD and consume one byte.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
    constexpr std::uint32_t REPLACEMENT = 0xFFFD;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        // min is the smallest code point that needs this length; the check after the loop uses it
        // to refuse overlong forms.
        len = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        ++i;
        return REPLACEMENT;
    }
    // A sequence cut off by the end of the text gives one U+FFFD per byte: a final E2 82 becomes
    // two.
    if (i + len > s.size()) {
        ++i;
        return REPLACEMENT;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char c = byte(i + k);
        if ((c & 0xC0) != 0x80) {
            // Only the lead byte is consumed, so the byte that broke the sequence is read again on
            // its own: C3 41 gives U+FFFD and then "A".
            ++i;
            return REPLACEMENT;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return REPLACEMENT;
    }
    i += len;
    return cp;
}

// Expects a code point that next_code_point could return; surrogates and values above 0x10FFFF are
// not checked here. U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Malformed input bytes come out as U+FFFD, so the output is valid UTF-8 even when non-ASCII text
// is written raw.
void append_string(std::string& out, std::string_view s, NonAscii non_ascii) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint32_t cp = next_code_point(s, i);
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (cp < 0x20) {
                    append_u_escape(out, cp);
                } else if (cp < 0x80 || non_ascii == NonAscii::raw) {
                    append_utf8(out, cp);
                } else if (cp < 0x10000) {
                    append_u_escape(out, cp);
                } else {
                    const std::uint32_t v = cp - 0x10000;
                    append_u_escape(out, 0xD800 | (v >> 10));
                    append_u_escape(out, 0xDC00 | (v & 0x3FF));
                }
        }
    }
    out += '"';
}

// Recurses once per nesting level and does not limit the depth itself. Binary and discarded values
// have no JSON form and are written as null.
void append_value(std::string& out, const Json& value, NonAscii non_ascii) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            out += "null";
            break;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            break;
        case Json::value_t::number_float:
            append_double(out, value.get<double>());
            break;
        case Json::value_t::string:
            append_string(out, value.get_ref<const std::string&>(), non_ascii);
            break;
        case Json::value_t::binary:
            out += "null";
            break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                append_value(out, item, non_ascii);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out += ", ";
                first = false;
                append_string(out, key, non_ascii);
                out += ": ";
                append_value(out, item, non_ascii);
            }
            out += '}';
            break;
        }
    }
}

}  // namespace

// JSON has no NaN or infinity, so these become null. Finite values keep a decimal point or an
// exponent, so they read back as floating-point: 1 is written 1.0, and negative zero -0.0.
void append_double(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // Shortest round-trip digits in scientific form, e.g. "-4.10082e+01".
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e_pos = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_pos);
    int exponent = 0;
    // from_chars accepts a minus sign but not a plus, so a "+" after the "e" is skipped.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(),
                    exponent);
    if (!mantissa.empty() && mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits += c;
    }
    const int n = static_cast<int>(digits.size());
    // Plain notation covers 0.0001 up to below 1e16; outside it, 0.00001 is written 1e-05 and 1e16
    // is written 1e+16.
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            // 0.0025 has digits "25" and exponent -3, so two zeros go before them.
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else if (n <= exponent + 1) {
            out += digits;
            // Pads a whole number up to its units place: 1500 has digits "15" and exponent 3, so
            // two zeros follow.
            out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
            out += ".0";
        } else {
            // The point goes after exponent + 1 digits: "410082" with exponent 1 gives 41.0082.
            out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
            out += '.';
            out.append(digits, static_cast<std::size_t>(exponent + 1));
        }
        return;
    }
    out += digits[0];
    if (n > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int mag = exponent < 0 ? -exponent : exponent;
    if (mag < 10) out += '0';
    out += std::to_string(mag);
}

std::string dump(const Json& value, NonAscii non_ascii) {
    std::string out;
    out.reserve(64);
    append_value(out, value, non_ascii);
    return out;
}

// A line holding just null gives a JSON null, which differs from the nullopt of a line without a
// usable value.
std::optional<Json> parse_line(std::string_view line) {
    constexpr std::string_view SPACE = " \t\r\n\f\v";
    const auto first = line.find_first_not_of(SPACE);
    if (first == std::string_view::npos) return std::nullopt;
    const auto last = line.find_last_not_of(SPACE);
    line = line.substr(first, last - first + 1);
    // The writer recurses once per level, so a line it could not write back
    // whole is refused here like any unreadable line.
    bool too_deep = false;
    Json parsed = Json::parse(
        line,
        [&too_deep](int depth, Json::parse_event_t, Json&) {
            // The depth counts the containers already open, so the outermost one reports 0.
            // Returning false would merely drop that element and keep the rest, so a flag is set
            // to refuse the whole line.
            if (depth >= MAX_DEPTH) too_deep = true;
            return true;
        },
        /*allow_exceptions=*/false);
    if (parsed.is_discarded() || too_deep) return std::nullopt;
    return parsed;
}

}  // namespace yolvara::json
