#pragma once
// The map services' one request: used by the three page calls of
// map_services.hpp and by their tests.
#include "yolvara/api/map_services.hpp"

#include <chrono>
#include <string>

namespace yolvara::api::detail {

// GET `url` with the User-Agent and Accept-Language headers only; `timeout`
// bounds connecting and each wait for data (whole seconds for the latter,
// rounded up). Returns the parsed body. Throws http::HttpError when no answer
// comes and ServiceError for a status outside 200..299 or a body that is not
// valid UTF-8 or not JSON.
Json _http_json(const std::string& url, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

}  // namespace yolvara::api::detail
