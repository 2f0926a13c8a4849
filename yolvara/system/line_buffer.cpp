/*
 * Cuts a byte stream into lines, keeping the unfinished line and its over-cap mark between calls.
 * take() consumes bytes up to one line feed, split_lines() runs it over a whole text through
 * feed(), and finish() then yields an unterminated rest.
 */
#include "yolvara/system/line_buffer.hpp"

#include <utility>

namespace yolvara::system {

std::optional<std::string> LineSplitter::take(std::string_view& bytes) {
    // Only the new bytes are searched: what is held has no line feed.
    const std::size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    bytes.remove_prefix(nl == std::string_view::npos ? bytes.size() : nl + 1);
    if (!_skipping) {
        // The subtraction cannot wrap, since _partial never exceeds _max. With a cap of 10 and 7
        // bytes held, a piece of 3 still fits and one of 4 drops the line.
        if (piece.size() > _max - _partial.size()) {
            _partial = std::string();  // gives the memory back too
            _skipping = true;
        } else {
            _partial.append(piece);
        }
    }
    if (nl == std::string_view::npos) return std::nullopt;
    if (std::exchange(_skipping, false)) return std::nullopt;
    return std::exchange(_partial, std::string());
}

std::optional<std::string> LineSplitter::finish() {
    const bool skipped = std::exchange(_skipping, false);
    std::string rest = std::exchange(_partial, std::string());
    if (skipped || rest.empty()) return std::nullopt;
    return rest;
}

std::vector<std::string> split_lines(std::string_view bytes, std::size_t max_line_bytes) {
    std::vector<std::string> lines;
    LineSplitter splitter(max_line_bytes);
    splitter.feed(bytes, [&](std::string line) { lines.push_back(std::move(line)); });
    if (auto last = splitter.finish()) lines.push_back(std::move(*last));
    return lines;
}

}  // namespace yolvara::system
