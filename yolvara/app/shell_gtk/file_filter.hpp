#pragma once
// The dialogs' filter text, "GPX dosyası (*.gpx)": a description and, in
// parentheses at its end, one or more patterns separated by ';' or blanks.
#include <string>
#include <string_view>
#include <vector>

namespace yolvara::app {

struct FileFilter {
    std::string name;                   // the description, without the patterns
    std::vector<std::string> patterns;  // as written; empty: every file
};

FileFilter parse_file_filter(std::string_view text);

// GTK 3 matches patterns case-sensitively; people's files end in ".GPX" too.
// Each ASCII letter becomes a bracket of both cases: "*.gpx" -> "*.[gG][pP][xX]".
std::string case_insensitive_glob(std::string_view pattern);

}  // namespace yolvara::app
