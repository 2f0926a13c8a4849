#pragma once
// Messages that the injected page script posts to the shell. They come from
// page code, so anything malformed is refused here rather than trusted.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace yolvara::app {

// A page call: `args_text` is parsed later so that bad arguments can reject
// that one call instead of leaving its promise waiting forever.
struct PageCallMessage {
    std::int64_t id = 0;
    std::string name;
    std::string args_text;
};
// A left-button press on a drag region (move the window) or a double click there.
struct DragMessage {};
struct ToggleMaximizeMessage {};

using PageMessage = std::variant<PageCallMessage, DragMessage, ToggleMaximizeMessage>;

std::optional<PageMessage> parse_page_message(std::string_view text);

// The call's arguments as a JSON array; throws std::runtime_error otherwise.
nlohmann::ordered_json parse_call_args(const std::string& args_text);

// Script that settles call `id` in the page: resolves with `text` or rejects
// with an Error whose message is `text`. Any byte sequence is safe as `text`.
std::string settle_script(std::int64_t id, bool ok, std::string_view text);

}  // namespace yolvara::app
