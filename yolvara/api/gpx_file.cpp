/*
 * Converts between GPX text and a list of points, and handles the files around it. Reading loads
 * the whole file, checks the encoding, parses the XML and walks the tree by element names without
 * their prefixes, so files with and without a namespace prefix read alike. Writing builds a
 * document tree, serialises it to a string and replaces the target with it in one step. Every
 * coordinate passes through one pair of helpers, which refuse values that are not finite in both
 * directions.
 */
#include "yolvara/api/gpx_file.hpp"

#include "yolvara/api/utf8.hpp"
#include "yolvara/system/atomic_file.hpp"
#include "yolvara/system/error_text.hpp"
#include "yolvara/system/utf8_path.hpp"

#include <pugixml.hpp>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>

namespace yolvara::api {
namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
constexpr std::string_view LINE_END = "\r\n";
#else
constexpr std::string_view LINE_END = "\n";
#endif

constexpr const char* GPX_NAMESPACE = "http://www.topografix.com/GPX/1/1";
constexpr const char* CREATOR = "Yolvara";

// The element name without a namespace prefix ("gpx:trkpt" -> "trkpt").
std::string_view local_name(const pugi::xml_node& node) {
    const std::string_view name = node.name();
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Visits direct children only, in document order. A matching element nested deeper is not found,
// so callers descend level by level, as from trk to trkseg to trkpt.
template <typename Visit>
void each_child(const pugi::xml_node& parent, std::string_view name, Visit&& visit) {
    for (const pugi::xml_node& child : parent.children()) {
        if (child.type() == pugi::node_element && local_name(child) == name) visit(child);
    }
}

double coordinate(const pugi::xml_node& point, const char* attribute) {
    // pugixml gives an empty string for a missing attribute, so a point without lat or lon ends in
    // the same error as an empty value.
    std::string_view text = point.attribute(attribute).value();
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    // std::from_chars accepts no leading plus, so "+41.5" is passed on as "41.5". The plus stays
    // in "+-41.5", which makes the conversion fail instead of reading a negative number.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
    double value = 0.0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed: "41,5" stops at the comma after 41 and is rejected. The
    // finite test is needed because from_chars also accepts "inf" and "nan".
    if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size() ||
        !std::isfinite(value)) {
        throw GpxReadError("<" + std::string(local_name(point)) + "> öğesinin \"" + attribute +
                           "\" değeri geçersiz: \"" + std::string(text) + "\"");
    }
    return value;
}

motion::LatLon point_of(const pugi::xml_node& point) {
    return {coordinate(point, "lat"), coordinate(point, "lon")};
}

// All text of an element, character data sections included.
std::string text_of(const pugi::xml_node& node) {
    // An element's text can be split over several nodes: a name written as "A", then a CDATA
    // section holding " & B", comes back as "A & B". Text inside nested elements is left out.
    std::string out;
    for (const pugi::xml_node& child : node.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            out += child.value();
        }
    }
    return out;
}

// Shortest fixed notation that reads back identical: no exponent, which
// GPX's decimal type does not allow.
std::string coordinate_text(double value) {
    if (!std::isfinite(value)) throw std::invalid_argument("GPX: koordinat sonlu bir sayı olmalı");
    // Without a precision argument std::to_chars picks the fewest digits that restore the value,
    // so 1e-07 becomes "0.0000001". The buffer covers both 309 integer digits and the long run of
    // zeros in a tiny fraction.
    std::array<char, 400> buf{};
    const auto res =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
    return std::string(buf.data(), res.ptr);
}

std::string system_reason(int error) {
    return system::error_text(std::error_code(error, std::generic_category()));
}

// Hidden beside the user's file while it is written: ".<name>.<pid>-<hex>.tmp".
const system::TemporaryNaming TEMPORARY_NAMING{".", ".", ".tmp"};

}  // namespace

GpxContent parse_gpx(std::string_view text) {
    // Checked before the parser sees the text, so the message can give the position of the first
    // bad byte.
    if (const auto bad = invalid_utf8_offset(text)) {
        throw GpxReadError("dosya geçerli UTF-8 değil (bayt " + std::to_string(*bad) + ")");
    }
    constexpr std::string_view BOM = "\xEF\xBB\xBF";
    if (text.substr(0, BOM.size()) == BOM) text.remove_prefix(BOM.size());

    pugi::xml_document doc;
    const pugi::xml_parse_result parsed =
        doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) {
        throw GpxReadError("XML hatası (bayt " + std::to_string(parsed.offset) +
                           "): " + parsed.description());
    }
    const pugi::xml_node root = doc.document_element();
    if (local_name(root) != "gpx") {
        throw GpxReadError("bir GPX belgesi değil (kök öğe <" + std::string(root.name()) + ">)");
    }

    GpxContent content;
    each_child(root, "trk", [&](const pugi::xml_node& track) {
        // The first track sets this even when it has no name, so a later track's name is never
        // used. An empty string therefore means an unnamed first track, and nullopt means no track
        // at all.
        if (!content.first_track_name) {
            std::string name;
            each_child(track, "name", [&](const pugi::xml_node& n) {
                // Takes the first name element that has text; later ones are passed over.
                if (name.empty()) name = text_of(n);
            });
            content.first_track_name = std::move(name);
        }
        each_child(track, "trkseg", [&](const pugi::xml_node& segment) {
            each_child(segment, "trkpt",
                       [&](const pugi::xml_node& p) { content.points.push_back(point_of(p)); });
        });
    });
    // Runs after the walk over the tracks, so route points follow all track points even where the
    // file puts the routes first.
    each_child(root, "rte", [&](const pugi::xml_node& route) {
        each_child(route, "rtept",
                   [&](const pugi::xml_node& p) { content.points.push_back(point_of(p)); });
    });
    // Waypoints are never mixed with track or route points.
    if (content.points.empty()) {
        each_child(root, "wpt",
                   [&](const pugi::xml_node& p) { content.points.push_back(point_of(p)); });
    }
    return content;
}

GpxContent read_gpx_file(const fs::path& path) {
    // Cleared so that a value left by an earlier call is not reported as the reason this file
    // failed to open. If opening fails and errno is still 0, the message names the path instead.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno != 0) throw GpxReadError(system_reason(errno));
        throw GpxReadError("dosya açılamadı: " + system::utf8_from_path(path));
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    // Inserting from an empty file sets the fail state of buffer, not of in, so an empty file
    // passes this test and is left for parse_gpx to judge.
    if (in.bad()) {
        throw GpxReadError(errno != 0 ? "dosya okunamadı: " + system_reason(errno)
                                      : std::string("dosya okunamadı"));
    }
    return parse_gpx(buffer.str());
}

// The tree is built first and serialised at the end, so pugixml escapes characters such as & and <
// in the name. A coordinate that is not finite throws before any text exists.
std::string gpx_document(const std::vector<motion::LatLon>& points, const std::string& name) {
    pugi::xml_document doc;
    pugi::xml_node declaration = doc.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    pugi::xml_node gpx = doc.append_child("gpx");
    gpx.append_attribute("version") = "1.1";
    gpx.append_attribute("creator") = CREATOR;
    gpx.append_attribute("xmlns") = GPX_NAMESPACE;
    pugi::xml_node track = gpx.append_child("trk");
    track.append_child("name").text().set(name.c_str());
    pugi::xml_node segment = track.append_child("trkseg");
    for (const motion::LatLon& p : points) {
        pugi::xml_node point = segment.append_child("trkpt");
        // pugixml copies the assigned string, so the temporary behind c_str() need only live to
        // the end of the statement.
        point.append_attribute("lat") = coordinate_text(p.lat).c_str();
        point.append_attribute("lon") = coordinate_text(p.lon).c_str();
    }

    std::ostringstream out;
    doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    std::string text = out.str();
    // pugixml ends lines with "\n"; where the platform uses "\r\n", each one is expanded here.
    // Elsewhere the text is returned as serialised.
    if (LINE_END != "\n") {
        std::string converted;
        for (const char c : text) {
            if (c == '\n') {
                converted += LINE_END;
            } else {
                converted += c;
            }
        }
        text = std::move(converted);
    }
    return text;
}

// The clean-up and the replacement both work in the folder of the resolved file. A bare name such
// as "a.gpx" has an empty parent path, so "." stands in for its folder.
void write_file_replacing(const fs::path& target, std::string_view content) {
    std::error_code ec;
    fs::path real = target;
    // Renaming over a symbolic link would replace the link and leave the file behind it unchanged,
    // so the link is resolved first. If that fails, as for a dangling link, real stays equal to
    // target.
    if (fs::is_symlink(target, ec)) {
        if (fs::path resolved = fs::canonical(target, ec); !ec) real = std::move(resolved);
    }
    // Names the path the caller passed, not the resolved one, so the message shows the file the
    // user chose.
    const auto fail = [&](const std::string& reason) {
        throw std::runtime_error("GPX dosyası yazılamadı: " + system::utf8_from_path(target) +
                                 ": " + reason);
    };
    if (real.filename().empty()) fail("dosya adı yok");
    // What an export of this file left when its process was killed part-way.
    system::remove_stale_temporaries(
        real.parent_path().empty() ? fs::path(".") : real.parent_path(), TEMPORARY_NAMING,
        system::Depth::folder, system::utf8_from_path(real.filename()));
    try {
        system::replace_file(real, content, TEMPORARY_NAMING);
    } catch (const std::system_error& e) {
        fail(system::error_text(e.code()));
    }
}

}  // namespace yolvara::api
