#include "yolvara/api/form_encoding.hpp"

#include "yolvara/system/json_lines.hpp"

#include <array>
#include <charconv>
#include <stdexcept>

namespace yolvara::api {
namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-' || c == '~';
}

}  // namespace

std::string form_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        }
    }
    return out;
}

std::string form_query(const std::vector<FormParam>& params) {
    std::string out;
    for (const auto& [name, value] : params) {
        if (!out.empty()) out += '&';
        out += form_encode(name);
        out += '=';
        out += form_encode(value);
    }
    return out;
}

std::string fixed_decimals(double value, int decimals) {
    // Room for 309 integer digits of the largest double, the sign, the point
    // and the decimals.
    std::array<char, 400> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                                   std::chars_format::fixed, decimals);
    if (res.ec != std::errc()) throw std::invalid_argument("number cannot be formatted");
    return std::string(buf.data(), res.ptr);
}

std::string shortest_decimal(double value) {
    std::string out;
    yolvara::json::append_double(out, value);
    // The JSON writer marks a whole number as a double with ".0"; without it
    // the text is shorter and still reads back as the same number.
    if (out.size() > 2 && out.compare(out.size() - 2, 2, ".0") == 0) out.resize(out.size() - 2);
    return out;
}

}  // namespace yolvara::api
