/*
 * Sends one two-point route through the GPX writer and reader, then through a mover, and throws at
 * the first result that differs from what is expected.
 */
#include "yolvara/api/selftest_probe.hpp"

#include "yolvara/api/gpx_file.hpp"
#include "yolvara/motion/mover.hpp"
#include "yolvara/motion/snapshot_json.hpp"
#include "yolvara/system/json_lines.hpp"

#include <stdexcept>

namespace yolvara::api {

void probe_ui_bridge() {
    const std::vector<motion::LatLon> points = {{41.0082, 28.9784}, {41.0090, 28.9801}};
    const GpxContent read = parse_gpx(gpx_document(points, "Yolvara rotası"));
    // Exact equality on doubles: the written longitude must read back as the same value, and the
    // name's non-ASCII letter must survive too.
    if (read.points.size() != 2 || read.points[1].lon != points[1].lon ||
        read.first_track_name != "Yolvara rotası") {
        throw std::runtime_error("GPX writer and reader disagree");
    }
    // A mover whose loop never runs: no thread, no delivery beyond the callbacks here.
    motion::Mover mover([](double, double) {}, [](const motion::MotionSnapshot&) {},
                        motion::MoverLoop::off);
    mover.start_route(points, 5.0, "once", false);
    const std::string snapshot = json::dump(motion::to_json(mover.snapshot()), json::NonAscii::raw);
    // With position 0, rfind can match only at the start, so whatever follows the position may
    // vary.
    if (snapshot.rfind(R"({"mode": "route", "paused": false, "position": [41.0082, 28.9784])", 0) !=
        0) {
        throw std::runtime_error("motion engine gave an unexpected snapshot: " + snapshot);
    }
}

}  // namespace yolvara::api
