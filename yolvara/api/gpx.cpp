/*
 * Moves a route between the page and a GPX file the user picks in a dialog, and reports the
 * outcome as a JSON object with an "ok" member. Import parses the chosen file and turns a read
 * error or a too short route into a message for the page. Export checks the points and builds the
 * document in memory before the target is touched.
 */
#include "yolvara/api/gpx.hpp"

#include "yolvara/api/gpx_file.hpp"
#include "yolvara/system/utf8_path.hpp"

#include <stdexcept>
#include <vector>

namespace yolvara::api {
namespace {

Json failed(const std::string& message) {
    Json result = Json::object();
    result["ok"] = false;
    result["message"] = message;
    return result;
}

// Carries no "message", which is how the page can tell a closed dialog from a failure.
Json cancelled() {
    Json result = Json::object();
    result["ok"] = false;
    return result;
}

std::vector<motion::LatLon> export_points(const Json& points) {
    if (!points.is_array()) throw std::invalid_argument("gpx_export: 'points' bir dizi olmalı");
    std::vector<motion::LatLon> out;
    out.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Json& p = points[i];
        // Elements after the second are ignored, so [41.0, 29.0, 120] is accepted. The message
        // counts from 1: a bad element at index 0 is reported as point 1.
        if (!p.is_array() || p.size() < 2 || !p[0].is_number() || !p[1].is_number()) {
            throw std::invalid_argument("gpx_export: " + std::to_string(i + 1) +
                                        ". nokta [enlem, boylam] sayı çifti olmalı");
        }
        out.push_back({p[0].get<double>(), p[1].get<double>()});
    }
    return out;
}

}  // namespace

Json gpx_import(WindowShell& window) {
    const auto chosen = window.ask_open_file(GPX_FILTER);
    if (!chosen || chosen->empty()) return cancelled();
    const std::string& path = chosen->front();

    GpxContent content;
    try {
        content = read_gpx_file(system::path_from_utf8(path));
    } catch (const GpxReadError& e) {
        return failed(GPX_READ_FAILED + std::string(e.what()));
    }
    if (content.points.size() < 2) return failed(GPX_NO_ROUTE);

    // A missing and an empty track name are treated alike: the file's own name, extension
    // included, takes their place.
    std::string name = content.first_track_name.value_or("");
    if (name.empty()) name = system::utf8_from_path(system::path_from_utf8(path).filename());

    Json points = Json::array();
    for (const motion::LatLon& p : content.points) points.push_back(Json::array({p.lat, p.lon}));
    Json result = Json::object();
    result["ok"] = true;
    result["points"] = std::move(points);
    result["name"] = std::move(name);
    return result;
}

Json gpx_export(WindowShell& window, const Json& points, const std::string& name) {
    const auto chosen = window.ask_save_file(GPX_SUGGESTED_NAME, GPX_FILTER);
    if (!chosen || chosen->empty() || chosen->front().empty()) return cancelled();
    const std::string& path = chosen->front();

    // The arguments are evaluated before the call, so a malformed point throws while an existing
    // file is still unchanged.
    write_file_replacing(system::path_from_utf8(path), gpx_document(export_points(points), name));
    Json result = Json::object();
    result["ok"] = true;
    result["path"] = path;
    return result;
}

}  // namespace yolvara::api
