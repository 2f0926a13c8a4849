// The map services' answers: one body read as each of the three services
// would read it, and what reaches the page written as a page event is.
// A body that is not JSON and an answer of another shape are the documented
// failures; anything else (a JSON type error, say) is a fault.
#include "fuzz_support.hpp"

#include "yolvara/api/detail/map_services.hpp"
#include "yolvara/system/json_lines.hpp"

#include <string_view>

namespace {

template <typename Read>
void to_page(Read read, const yolvara::api::Json& answer) {
    try {
        (void)yolvara::json::dump(read(answer), yolvara::json::NonAscii::raw);
    } catch (const yolvara::api::UnexpectedAnswer&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace yolvara::api;
    Json answer;
    try {
        answer = detail::_answer_json(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const ServiceError&) {
        return 0;
    }
    to_page(detail::_suggestions, answer);
    to_page(detail::_place_name, answer);
    to_page(detail::_route_plan, answer);
    return 0;
}
