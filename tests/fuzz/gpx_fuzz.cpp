// GPX files the user opens. A file that reads must give points that survive
// our own export (under the track name it had) and a second import
// unchanged, as a route saved and opened again does.
#include "fuzz_support.hpp"

#include "yolvara/api/gpx.hpp"
#include "yolvara/api/gpx_file.hpp"
#include "yolvara/api/utf8.hpp"

#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace yolvara::api;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    GpxContent content;
    try {
        content = parse_gpx(text);
    } catch (const GpxReadError&) {
        return 0;
    }
    // The page hands a name back as valid UTF-8 (a character reference may
    // have decoded to a lone surrogate, which the page would have replaced).
    std::string name = content.first_track_name.value_or(GPX_DEFAULT_TRACK_NAME);
    if (invalid_utf8_offset(name)) name = GPX_DEFAULT_TRACK_NAME;
    const GpxContent again = parse_gpx(gpx_document(content.points, name));
    yolvara::fuzz::check(again.points == content.points, "exported points read back different");
    return 0;
}
