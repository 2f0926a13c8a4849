// The platform-free part of the child process: lines out of its output.
#include "tests/support/child_process.hpp"

#include <stdexcept>
#include <utility>

namespace yolvara::testing {

// Cuts the child's output into lines: read_line takes them from _pending, which the platform's
// _read_some fills, and read_all repeats that until the output ends. Once _eof is set, no more
// reads are made.
void PrintTo(const ExitStatus& status, std::ostream* os) {
    if (status.code) *os << "exit status " << *status.code;
    if (status.signal) *os << "signal " << *status.signal;
    if (!status.code && !status.signal) *os << "no status";
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (const auto nl = _pending.find('\n'); nl != std::string::npos) {
            std::string line = _pending.substr(0, nl);
            _pending.erase(0, nl + 1);
            return line;
        }
        if (_eof) {
            if (_pending.empty()) return std::nullopt;
            // Output may end without a line feed: after "a\nb" the calls give "a", then "b", then
            // nothing.
            return std::exchange(_pending, std::string());
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The deadline covers the whole line, however many reads it takes; under 1 ms left counts
        // as none.
        if (left.count() <= 0) throw std::runtime_error("no line from the child in time");
        if (_read_some(left) == Read::end) _eof = true;
    }
}

std::vector<std::string> ChildProcess::read_all() {
    std::vector<std::string> lines;
    while (auto line = read_line()) lines.push_back(std::move(*line));
    return lines;
}

}  // namespace yolvara::testing
