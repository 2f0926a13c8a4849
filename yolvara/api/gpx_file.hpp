#pragma once
// Reading and writing GPX files: the points of tracks, routes and waypoints
// in, one track of one segment out. Pure functions, safe from any thread.
#include "yolvara/motion/geo.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace yolvara::api {

// The file cannot be opened, is not UTF-8, is not XML or is not GPX; what()
// is the description the page shows after "GPX okunamadı: ".
class GpxReadError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct GpxContent {
    // Every track point (tracks, segments, points in file order), then every
    // route point; only when there are none, the waypoints.
    std::vector<motion::LatLon> points;
    // The first track's name; nothing when the file has no track.
    std::optional<std::string> first_track_name;
};

// Parses GPX text (UTF-8, a byte order mark allowed). Any GPX version is
// read; only the lat and lon attributes of points are used. Throws GpxReadError.
GpxContent parse_gpx(std::string_view text);
GpxContent read_gpx_file(const std::filesystem::path& path);

// A GPX 1.1 document with one track named `name` holding one segment with the
// points in order; UTF-8 without byte order mark, the platform's line ends.
// Coordinates are written in the shortest fixed notation that reads back as
// the same double. Throws std::invalid_argument for a non-finite coordinate.
std::string gpx_document(const std::vector<motion::LatLon>& points, const std::string& name);

// Writes `content` to a new file beside `target` and renames it over the
// target (system::replace_file), so a failed write leaves the target as it
// was and no temporary file; temporaries of this target that a killed export
// left are removed first. Follows a symbolic link at `target`; keeps an
// existing file's permissions. Throws std::runtime_error with the path and
// the reason.
void write_file_replacing(const std::filesystem::path& target, std::string_view content);

}  // namespace yolvara::api
