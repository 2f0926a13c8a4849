/*
 * Reads a dialog's filter text into a name and glob patterns, and rewrites a glob so that it
 * matches both letter cases.
 */
#include "yolvara/app/shell_gtk/file_filter.hpp"

#include <cctype>

namespace yolvara::app {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

}  // namespace

FileFilter parse_file_filter(std::string_view text) {
    text = trim(text);
    FileFilter filter;
    const auto open = text.rfind('(');
    if (text.empty() || text.back() != ')' || open == std::string_view::npos) {
        filter.name = std::string(text);
        return filter;
    }
    // Drops both parentheses: in "GPX (*.gpx)", 11 characters with `open` at 4, it takes 5 from
    // position 5, "*.gpx".
    std::string_view inside = text.substr(open + 1, text.size() - open - 2);
    std::string current;
    // Empty pieces are skipped, so "*.gpx; *.kml" gives two patterns although two separators stand
    // between them.
    auto flush = [&] {
        if (!current.empty()) filter.patterns.push_back(current);
        current.clear();
    };
    for (char c : inside) {
        if (c == ';' || c == ',' || std::isspace(static_cast<unsigned char>(c))) {
            flush();
        } else {
            current.push_back(c);
        }
    }
    flush();
    filter.name = std::string(trim(text.substr(0, open)));
    // Text such as "(*.gpx)" has no description, so the whole of it becomes the name.
    if (filter.name.empty()) filter.name = std::string(text);
    return filter;
}

std::string case_insensitive_glob(std::string_view pattern) {
    std::string out;
    bool in_bracket = false;
    for (char c : pattern) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '[') in_bracket = true;
        if (c == ']') in_bracket = false;
        // Letters already inside brackets are copied as they are: "[ab].x" becomes "[ab].[xX]".
        if (!in_bracket && u < 0x80 && std::isalpha(u)) {
            out += '[';
            out += static_cast<char>(std::tolower(u));
            out += static_cast<char>(std::toupper(u));
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace yolvara::app
