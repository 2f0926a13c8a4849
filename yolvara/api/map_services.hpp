#pragma once
// Place search, reverse geocoding and road routing: three page calls that
// each make one HTTPS request to a public map service (no retry, no cache)
// and answer in the application's own record forms.
//
// "Nothing found" is an empty list or null; so is an answer that says nothing
// usable (a client error status such as the router's refusal, a body that is
// not UTF-8 JSON). A service that cannot be reached (no answer: connection,
// name, time-out, TLS) or that fails itself (a server error status) throws
// ServiceUnreachable, whose text the page shows. An answer that is not in the
// service's documented shape throws UnexpectedAnswer, and an argument that is
// not numeric where a number is formatted throws std::invalid_argument.
// Stateless: safe from any number of page-call threads at once; each call
// blocks for up to its time-out.
#include "yolvara/api/window_shell.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace yolvara::api {

// "Yolvara/1.0.0 (Windows)": the application version and the system name.
extern const std::string USER_AGENT;
inline constexpr const char* ACCEPT_LANGUAGE = "tr,en";

// Time-outs for connecting and for each wait for data.
inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{10'000};
inline constexpr std::chrono::milliseconds SUGGEST_TIMEOUT{6'000};
inline constexpr std::chrono::milliseconds ROUTE_TIMEOUT{15'000};

inline constexpr int SUGGEST_LIMIT = 7;
inline constexpr const char* LOCATION_BIAS_SCALE = "0.3";
inline constexpr int REVERSE_ZOOM = 16;

// The service answered, but with a status outside 200..299 (status() gives
// it) or with a body that is not UTF-8 JSON (status() is 0).
class ServiceError : public std::runtime_error {
  public:
    explicit ServiceError(const std::string& what, long status = 0)
        : std::runtime_error(what), _status(status) {}
    long status() const noexcept { return _status; }

  private:
    long _status;
};

// The service could not be reached or failed itself; what() is the Turkish
// sentence the page shows ("Arama hizmetine ulaşılamadı. …").
class ServiceUnreachable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The service answered JSON, but not in its documented shape.
class UnexpectedAnswer : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Place suggestions for `query`, biased towards (lat, lon) when both are
// given: a list of {"title", "subtitle", "name", "kind", "lat", "lon"}.
Json suggest(const std::string& query, std::optional<double> lat = std::nullopt,
             std::optional<double> lon = std::nullopt);

// A readable address for the point (the service's display name), or null.
Json reverse(double lat, double lon);

// The routing service's base path for a movement profile name.
std::string routing_base_path(const std::string& profile);

// The road route through `points` (an array of [lat, lon, ...] arrays) as
// {"path": [[lat, lon], ...], "speeds": [m/s per stretch] or null}, or null.
Json plan_route(const Json& points, const std::string& profile);

}  // namespace yolvara::api
