// JSON lines as the worker and the application read each other's output:
// the byte stream cut into lines, each line read by the one reader. A line
// that reads must come back whole through the one writer, in both of its
// forms: one line, the same value.
#include "fuzz_support.hpp"

#include "yolvara/system/json_lines.hpp"
#include "yolvara/system/line_buffer.hpp"

#include <string>

namespace {

using yolvara::fuzz::check;
using namespace yolvara::json;

void check_line(const std::string& line) {
    const auto parsed = parse_line(line);
    if (!parsed) return;
    for (const NonAscii mode : {NonAscii::raw, NonAscii::escaped}) {
        const std::string written = dump(*parsed, mode);
        check(written.find('\n') == std::string::npos, "a written value holds a line feed");
        const auto back = parse_line(written);
        check(back.has_value(), "a written value does not read back");
        check(*back == *parsed, "a written value reads back different");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    yolvara::fuzz::Pieces pieces(yolvara::fuzz::input(data, size));
    yolvara::system::LineBuffer lines;
    const auto read = [&](char* into, std::size_t room) -> long {
        return static_cast<long>(pieces.read(into, room));
    };
    while (const auto line = lines.next(read)) check_line(*line);
    return 0;
}
