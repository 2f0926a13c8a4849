/*
 * Asks three web services for place suggestions, the name of a position and a route, and reshapes
 * their answers into the JSON the page uses. Each call builds a URL and passes it to fetch(),
 * which sorts failures into those the user should hear about and those that count as no result.
 * The answer then goes to a reader that checks its structure before using it. These readers run
 * outside fetch(), so the UnexpectedAnswer some of them throw reaches the caller instead of being
 * swallowed as no result. The services give longitude first and the page uses latitude first, so
 * the order is swapped on the way out and on the way back.
 */
#include "yolvara/api/map_services.hpp"

#include "yolvara/api/detail/map_services.hpp"

#include "yolvara/api/api.hpp"
#include "yolvara/api/form_encoding.hpp"
#include "yolvara/api/utf8.hpp"
#include "yolvara/system/http_client.hpp"
#include "yolvara/system/platform.hpp"
#include "yolvara/system/settings.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <utility>

namespace yolvara::api {

const std::string USER_AGENT =
    std::string("Yolvara/") + APP_VERSION + " (" + std::string(yolvara::OS_NAME) + ")";

namespace {

// Renaming of the service's English place names in subtitles (exact,
// case-sensitive matches; never applied to a title).
constexpr std::array<std::pair<const char*, const char*>, 3> _TR_NAMES{{
    {"Turkey", "Türkiye"},
    {"Istanbul", "İstanbul"},
    {"Izmir", "İzmir"},
}};

// The page shows the sentence; the technical detail stays in parentheses.
[[noreturn]] void unexpected(const char* service, const std::string& what) {
    // The service argument is the opening phrase of the sentence, one of the two constants PHOTON
    // and OSRM, not a bare service name.
    throw UnexpectedAnswer(std::string(service) + " beklenmeyen bir yanıt geldi (" + what + ").");
}

// A text member of a service record: missing or null reads as empty.
std::string text_member(const Json& record, const char* key, const char* service) {
    // Only a missing or null member reads as empty. A number or an object there throws, and since
    // nothing in the search reader catches it, the whole answer is refused.
    const auto it = record.find(key);
    if (it == record.end() || it->is_null()) return {};
    if (!it->is_string()) unexpected(service, std::string("\"") + key + "\" is not a text");
    return it->get<std::string>();
}

// The first two members of a coordinate array, both numbers, as given.
std::pair<Json, Json> number_pair(const Json& coords, const char* service,
                                  const std::string& where) {
    // Further members, such as an altitude, are ignored. The values are returned as Json, not
    // double, so an integer stays an integer in the result.
    if (!coords.is_array() || coords.size() < 2 || !coords[0].is_number() ||
        !coords[1].is_number()) {
        unexpected(service, where + " has no coordinate pair");
    }
    return {coords[0], coords[1]};
}

std::string shown_name(const std::string& part) {
    for (const auto& [service_text, shown] : _TR_NAMES) {
        if (part == service_text) return shown;
    }
    return part;
}

constexpr const char* PHOTON = "Arama hizmetinden";
constexpr const char* OSRM = "Yol tarifi hizmetinden";

// How the page names a service: in the dative ("…e ulaşılamadı") and as the subject.
struct ServiceName {
    // Followed by " ulaşılamadı" when no answer came.
    const char* dative;
    // Followed by " şu an yanıt veremiyor" when the service answered with a server error.
    const char* subject;
};
constexpr ServiceName SEARCH{"Arama hizmetine", "Arama hizmeti"};
constexpr ServiceName ADDRESS{"Adres hizmetine", "Adres hizmeti"};
constexpr ServiceName ROUTING{"Yol tarifi hizmetine", "Yol tarifi hizmeti"};

// The answer to `url`, or nothing when the service answered without anything
// usable. Throws ServiceUnreachable when no answer came or the service failed.
std::optional<Json> fetch(const ServiceName& service, const std::string& url,
                          std::chrono::milliseconds timeout) {
    // Handlers are tried in order, so the broad std::exception one stands last and takes just what
    // the two before it did not.
    try {
        return detail::_http_json(url, timeout);
    } catch (const http::HttpError&) {
        throw ServiceUnreachable(std::string(service.dative) +
                                 " ulaşılamadı. İnternet bağlantınızı denetleyin.");
    } catch (const ServiceError& e) {
        // Status 503 is reported to the user as a temporary outage, while 404 counts as no result
        // and gives nothing.
        if (e.status() >= 500) {
            throw ServiceUnreachable(std::string(service.subject) +
                                     " şu an yanıt veremiyor. Biraz sonra yeniden deneyin.");
        }
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Returns nothing for a feature without a usable title, which the caller skips, but throws for one
// with a broken structure. The index serves only to name the feature in the error.
std::optional<Json> suggestion(const Json& feature, std::size_t index) {
    const std::string where = "feature " + std::to_string(index);
    if (!feature.is_object()) unexpected(PHOTON, where + " is not an object");
    const auto props = feature.find("properties");
    if (props == feature.end() || !props->is_object()) {
        unexpected(PHOTON, where + " has no properties");
    }
    const auto geometry = feature.find("geometry");
    if (geometry == feature.end() || !geometry->is_object() || !geometry->contains("coordinates")) {
        unexpected(PHOTON, where + " has no coordinates");
    }
    // GeoJSON order: longitude first.
    auto [lon, lat] = number_pair(geometry->at("coordinates"), PHOTON, where);

    const auto text = [&](const char* key) { return text_member(*props, key, PHOTON); };
    const std::string name = text("name");
    const std::string street = text("street");
    const std::string housenumber = text("housenumber");
    // The title is the name, else street and house number, else the city. Without a name, "Moda
    // Caddesi" and "12" give "Moda Caddesi 12"; a house number alone gives "12" without a leading
    // blank.
    std::string title = name;
    if (title.empty()) {
        title = street;
        if (!housenumber.empty()) title += (title.empty() ? "" : " ") + housenumber;
    }
    if (title.empty()) title = text("city");
    if (title.empty()) return std::nullopt;

    // A street already in the title does not return in the subtitle.
    const std::string parts[] = {name.empty() ? std::string() : street, text("district"),
                                 text("city"), text("state"), text("country")};
    // Keeps the order from street to country and drops repeats. For the name "Galata Kulesi" with
    // district "Beyoğlu", city and state both "Istanbul" and country "Turkey", the subtitle is
    // "Beyoğlu, İstanbul, Türkiye".
    std::vector<std::string> kept;
    for (const auto& raw : parts) {
        if (raw.empty()) continue;
        std::string part = shown_name(raw);
        // Compared after renaming, so two service texts that are shown alike count as one part.
        if (part == title || std::find(kept.begin(), kept.end(), part) != kept.end()) continue;
        kept.push_back(std::move(part));
    }
    std::string subtitle;
    for (const auto& part : kept) subtitle += (subtitle.empty() ? "" : ", ") + part;

    // The more specific "osm_value" wins; "type" is used when it is missing, null or empty.
    std::string kind = text("osm_value");
    if (kind.empty()) kind = text("type");

    Json record = Json::object();
    record["title"] = title;
    record["subtitle"] = subtitle;
    record["name"] = subtitle.empty() ? title : title + ", " + subtitle;
    record["kind"] = kind;
    record["lat"] = std::move(lat);
    record["lon"] = std::move(lon);
    return record;
}

}  // namespace

namespace detail {

Json _http_json(const std::string& url, std::chrono::milliseconds timeout) {
    http::Options options;
    // The same limit applies to connecting and to each wait for data separately, so an answer that
    // trickles in can take longer in total than timeout.
    options.connect_timeout = timeout;
    options.idle_timeout = timeout;
    const http::Response response =
        http::get(url, {{"User-Agent", USER_AGENT}, {"Accept-Language", ACCEPT_LANGUAGE}}, options);
    // The status travels with the exception because fetch() decides by it whether the service
    // failed or merely had no result.
    if (response.status < 200 || response.status > 299) {
        throw ServiceError("HTTP status " + std::to_string(response.status), response.status);
    }
    return _answer_json(response.body);
}

Json _answer_json(std::string_view body) {
    // Runs before the parser so that bad encoding is reported as such, with the byte position, and
    // not as a JSON syntax error.
    if (const auto bad = invalid_utf8_offset(body)) {
        throw ServiceError("answer is not UTF-8 (byte " + std::to_string(*bad) + ")");
    }
    try {
        return Json::parse(body);
    } catch (const Json::exception& e) {
        // A parse error, or a number beyond a double's range (out_of_range).
        throw ServiceError(std::string("answer is not JSON: ") + e.what());
    }
}

Json _suggestions(const Json& answer) {
    if (!answer.is_object()) unexpected(PHOTON, "not a JSON object");
    Json result = Json::array();
    const auto features = answer.find("features");
    // A missing or null list means nothing was found and gives an empty array; any other type that
    // is not an array is an error.
    if (features == answer.end() || features->is_null()) return result;
    if (!features->is_array()) unexpected(PHOTON, "\"features\" is not a list");
    for (std::size_t i = 0; i < features->size(); ++i) {
        // The index passed on is the position in the service's list, which can differ from the
        // position in result once a feature has been skipped.
        if (auto record = suggestion((*features)[i], i)) result.push_back(std::move(*record));
    }
    return result;
}

// Any answer without a text "display_name" gives null, so a position without an address and an
// answer of an unexpected form look the same to the caller.
Json _place_name(const Json& answer) {
    if (!answer.is_object()) return nullptr;
    const auto name = answer.find("display_name");
    if (name == answer.end() || !name->is_string()) return nullptr;
    return *name;
}

Json _route_plan(const Json& answer) {
    if (!answer.is_object()) unexpected(OSRM, "not a JSON object");
    const auto routes = answer.find("routes");
    // No route found is a normal outcome and gives null, as does the empty list below; only a
    // wrong structure throws.
    if (routes == answer.end() || routes->is_null()) return nullptr;
    if (!routes->is_array()) unexpected(OSRM, "\"routes\" is not a list");
    if (routes->empty()) return nullptr;
    // Alternatives after the first route are ignored.
    const Json& route = routes->front();
    if (!route.is_object()) unexpected(OSRM, "the route is not an object");

    const auto geometry = route.find("geometry");
    if (geometry == route.end() || !geometry->is_object() || !geometry->contains("coordinates") ||
        !geometry->at("coordinates").is_array()) {
        unexpected(OSRM, "the route has no geometry");
    }
    Json path = Json::array();
    for (const Json& c : geometry->at("coordinates")) {
        // Swaps each point for the page: [29.0, 41.0] from the service becomes [41.0, 29.0].
        auto [lon, lat] = number_pair(c, OSRM, "a path point");
        path.push_back(Json::array({std::move(lat), std::move(lon)}));
    }

    const auto legs = route.find("legs");
    if (legs == route.end() || !legs->is_array()) unexpected(OSRM, "the route has no legs");
    // The speeds of all legs are joined into one list in travel order, to be matched against the
    // single path of the whole route.
    Json speeds = Json::array();
    for (const Json& leg : *legs) {
        if (!leg.is_object()) unexpected(OSRM, "a leg is not an object");
        const auto annotation = leg.find("annotation");
        // A leg without speeds is skipped, not refused. The joined list then normally comes out
        // too short, and the count check at the end discards it.
        if (annotation == leg.end() || annotation->is_null()) continue;
        if (!annotation->is_object()) unexpected(OSRM, "an annotation is not an object");
        const auto speed = annotation->find("speed");
        if (speed == annotation->end() || speed->is_null()) continue;
        if (!speed->is_array()) unexpected(OSRM, "\"speed\" is not a list");
        for (const Json& s : *speed) {
            if (!s.is_number()) unexpected(OSRM, "a speed is not a number");
            speeds.push_back(s);
        }
    }

    Json plan = Json::object();
    // A path of 4 points has 3 stretches and needs exactly 3 speeds; with any other count they
    // could not be assigned to stretches, so the plan carries null. The test for an empty path
    // keeps the unsigned size() - 1 from wrapping round. It must be evaluated before path is moved
    // from on the next line.
    const bool matches = !path.empty() && speeds.size() == path.size() - 1;
    plan["path"] = std::move(path);
    plan["speeds"] = matches ? std::move(speeds) : Json(nullptr);
    return plan;
}

}  // namespace detail

Json suggest(const std::string& query, std::optional<double> lat, std::optional<double> lon) {
    std::vector<FormParam> params{{"q", query}, {"limit", std::to_string(SUGGEST_LIMIT)}};
    // The position is sent only when both halves are known; a latitude alone is dropped and the
    // search runs without a location bias.
    if (lat && lon) {
        params.emplace_back("lat", fixed_decimals(*lat, 5));
        params.emplace_back("lon", fixed_decimals(*lon, 5));
        params.emplace_back("location_bias_scale", LOCATION_BIAS_SCALE);
    }
    const auto answer =
        fetch(SEARCH, settings::photon_url() + "/api/?" + form_query(params), SUGGEST_TIMEOUT);
    // An answer that fetch() gave up on looks to the page like a search without matches: an empty
    // list, not null.
    if (!answer) return Json::array();
    return detail::_suggestions(*answer);
}

Json reverse(double lat, double lon) {
    // The shortest notation sends the coordinates without rounding them, unlike the fixed decimals
    // used for search and routing.
    const std::string query = form_query({{"lat", shortest_decimal(lat)},
                                          {"lon", shortest_decimal(lon)},
                                          {"format", "jsonv2"},
                                          {"zoom", std::to_string(REVERSE_ZOOM)}});
    const auto answer =
        fetch(ADDRESS, settings::nominatim_url() + "/reverse?" + query, DEFAULT_TIMEOUT);
    if (!answer) return nullptr;
    return detail::_place_name(*answer);
}

// A profile not listed here, an empty one included, is routed as a car.
std::string routing_base_path(const std::string& profile) {
    if (profile == "walk" || profile == "run") return "routed-foot";
    if (profile == "bike") return "routed-bike";
    return "routed-car";
}

Json plan_route(const Json& points, const std::string& profile) {
    if (!points.is_array()) throw std::invalid_argument("plan_route: points must be a list");
    std::string coords;
    // Every point is checked before the request is sent. The index in the message counts from 0.
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Json& p = points[i];
        if (!p.is_array() || p.size() < 2 || !p[0].is_number() || !p[1].is_number()) {
            throw std::invalid_argument("plan_route: point " + std::to_string(i) +
                                        " is not a [latitude, longitude] pair of numbers");
        }
        if (i > 0) coords += ';';
        // Longitude goes first in the URL: [[41.0, 29.0], [41.1, 29.1]] becomes
        // "29.000000,41.000000;29.100000,41.100000".
        coords +=
            fixed_decimals(p[1].get<double>(), 6) + "," + fixed_decimals(p[0].get<double>(), 6);
    }
    // The profile changes only the base path; the "driving" segment stays the same for walking and
    // cycling. The query asks for what _route_plan() reads: the full path as GeoJSON coordinates,
    // and the speeds as annotations.
    const std::string url = settings::osrm_url() + "/" + routing_base_path(profile) +
                            "/route/v1/driving/" + coords +
                            "?overview=full&geometries=geojson&annotations=speed";
    const auto answer = fetch(ROUTING, url, ROUTE_TIMEOUT);
    if (!answer) return nullptr;
    return detail::_route_plan(*answer);
}

}  // namespace yolvara::api
