#pragma once
// The map services' one request and their reading of each answer: used by
// the three page calls of map_services.hpp, by their tests and by the fuzz
// targets.
#include "yolvara/api/map_services.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace yolvara::api::detail {

// GET `url` with the User-Agent and Accept-Language headers only; `timeout`
// bounds connecting and each wait for data (whole seconds for the latter,
// rounded up). Returns the parsed body. Throws http::HttpError when no answer
// comes and ServiceError for a status outside 200..299 (with that status) or
// a body that is not valid UTF-8 or not JSON.
Json _http_json(const std::string& url, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

// An answer's body as JSON; throws ServiceError when it is not valid UTF-8 or
// not JSON.
Json _answer_json(std::string_view body);

// The place search's answer as suggest() gives it; throws UnexpectedAnswer.
Json _suggestions(const Json& answer);
// The reverse geocoder's answer as reverse() gives it (never throws).
Json _place_name(const Json& answer);
// The routing service's answer as plan_route() gives it; throws UnexpectedAnswer.
Json _route_plan(const Json& answer);

}  // namespace yolvara::api::detail
