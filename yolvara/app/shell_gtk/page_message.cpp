#include "yolvara/app/shell_gtk/page_message.hpp"

#include <stdexcept>

namespace yolvara::app {
namespace {

using Json = nlohmann::ordered_json;

// Ids are counted up by the page from 1; anything outside what a JS number
// holds exactly is not one of ours.
constexpr std::int64_t kMaxId = (std::int64_t{1} << 53) - 1;

}  // namespace

std::optional<PageMessage> parse_page_message(std::string_view text) {
    const Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!message.is_object()) return std::nullopt;
    const auto kind = message.find("k");
    if (kind == message.end() || !kind->is_string()) return std::nullopt;
    const auto& k = kind->get_ref<const std::string&>();
    if (k == "drag") return DragMessage{};
    if (k == "toggle-max") return ToggleMaximizeMessage{};
    if (k != "call") return std::nullopt;

    const auto id = message.find("id");
    const auto name = message.find("name");
    const auto args = message.find("args");
    if (id == message.end() || !id->is_number_integer()) return std::nullopt;
    if (name == message.end() || !name->is_string()) return std::nullopt;
    if (args == message.end() || !args->is_string()) return std::nullopt;
    const auto value = id->get<std::int64_t>();
    if (value < 1 || value > kMaxId) return std::nullopt;
    return PageCallMessage{value, name->get<std::string>(), args->get<std::string>()};
}

Json parse_call_args(const std::string& args_text) {
    Json args = Json::parse(args_text, nullptr, /*allow_exceptions=*/false);
    if (!args.is_array()) throw std::runtime_error("Geçersiz çağrı argümanları.");
    return args;
}

std::string settle_script(std::int64_t id, bool ok, std::string_view text) {
    // JSON with every non-ASCII character escaped is a valid JS string
    // literal; bad UTF-8 from a failure text becomes U+FFFD instead of a throw.
    const std::string literal =
        Json(std::string(text))
            .dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
    return "window.__yvNative&&window.__yvNative._settle(" + std::to_string(id) + "," +
           (ok ? "true" : "false") + "," + literal + ");";
}

}  // namespace yolvara::app
