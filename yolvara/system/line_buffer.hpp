#pragma once
// Splits a byte stream into lines. `read(buf, size)` returns the bytes read,
// 0 at the end of the stream or a negative value on failure (taken as the end).
#include <cstddef>
#include <optional>
#include <string>

namespace yolvara::system {

class LineBuffer {
  public:
    // The next line without its line feed; a last line without one is still a
    // line; nothing once the stream has ended.
    template <typename Read>
    std::optional<std::string> next(Read&& read) {
        for (;;) {
            const auto nl = _buffer.find('\n', _pos);
            if (nl != std::string::npos) {
                std::string line = _buffer.substr(_pos, nl - _pos);
                _pos = nl + 1;
                return line;
            }
            if (_eof) {
                if (_pos == _buffer.size()) return std::nullopt;
                std::string rest = _buffer.substr(_pos);
                _pos = _buffer.size();
                return rest;
            }
            _buffer.erase(0, _pos);
            _pos = 0;
            char chunk[4096];
            const long n = read(chunk, sizeof chunk);
            if (n <= 0) {
                _eof = true;
            } else {
                _buffer.append(chunk, static_cast<std::size_t>(n));
            }
        }
    }

  private:
    std::string _buffer;
    std::size_t _pos = 0;
    bool _eof = false;
};

}  // namespace yolvara::system
