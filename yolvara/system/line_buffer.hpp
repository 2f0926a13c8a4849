#pragma once
// Lines out of a byte stream, for every reader of outside input (the worker's
// commands, a worker's events). Each byte is looked at once, however the
// stream is cut into reads, and a line is held only up to a cap: a longer
// line is dropped as its bytes come, skipped like an unreadable line, and the
// line after it is read normally.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yolvara::system {

// The longest line kept, in bytes without its line feed. Protocol lines are a
// few hundred bytes; a longer one is not the other side's protocol.
inline constexpr std::size_t MAX_LINE_BYTES = std::size_t{1} << 20;

// Splits bytes handed over in pieces of any size. Not safe across threads.
class LineSplitter {
  public:
    explicit LineSplitter(std::size_t max_line_bytes = MAX_LINE_BYTES) : _max(max_line_bytes) {}

    // Takes the bytes of `bytes` up to and including the first line feed (all
    // of them when there is none) and gives the line that this line feed
    // ends, without it. Nothing when no line ended, or the line that ended
    // was over the cap. Call again with what is left.
    std::optional<std::string> take(std::string_view& bytes);

    // Hands every line that ends in `bytes` to `on_line`, in order.
    template <typename OnLine>
    void feed(std::string_view bytes, OnLine&& on_line) {
        while (!bytes.empty()) {
            if (auto line = take(bytes)) on_line(std::move(*line));
        }
    }

    // The end of the stream: a last line without a line feed, when there is
    // one within the cap. The splitter is empty again afterwards.
    std::optional<std::string> finish();

  private:
    std::size_t _max;
    std::string _partial;    // the current line so far; never over the cap
    bool _skipping = false;  // the current line has gone over the cap
};

// Every line of a whole stream, the last one without a line feed included.
std::vector<std::string> split_lines(std::string_view bytes,
                                     std::size_t max_line_bytes = MAX_LINE_BYTES);

// Lines pulled from a reader: `read(buf, size)` returns the bytes read, 0 at
// the end of the stream or a negative value on failure (taken as the end).
class LineBuffer {
  public:
    explicit LineBuffer(std::size_t max_line_bytes = MAX_LINE_BYTES)
        : _lines(max_line_bytes), _chunk(READ_BYTES) {}

    // The next line without its line feed; a last line without one is still a
    // line; nothing once the stream has ended.
    template <typename Read>
    std::optional<std::string> next(Read&& read) {
        for (;;) {
            while (_begin < _end) {
                std::string_view rest(_chunk.data() + _begin, _end - _begin);
                auto line = _lines.take(rest);
                _begin = _end - rest.size();
                if (line) return line;
            }
            if (_eof) return _lines.finish();
            const long n = read(_chunk.data(), _chunk.size());
            if (n <= 0) {
                _eof = true;
            } else {
                _begin = 0;
                _end = static_cast<std::size_t>(n);
            }
        }
    }

  private:
    static constexpr std::size_t READ_BYTES = 64 * 1024;  // a pipe's buffer

    LineSplitter _lines;
    std::vector<char> _chunk;  // the last read; [_begin, _end) not yet split
    std::size_t _begin = 0;
    std::size_t _end = 0;
    bool _eof = false;
};

}  // namespace yolvara::system
