#pragma once
// Property lists as they come from the phone, owned and read as JSON records.
#include <plist/plist.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace yolvara::ios {

using Json = nlohmann::ordered_json;

struct PlistFree {
    void operator()(plist_t node) const noexcept { plist_free(node); }
};
// Owns a whole plist tree (libplist's nodes are opaque pointers).
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

struct CharsFree {
    void operator()(char* p) const noexcept { std::free(p); }
};
// A text libplist handed over (keys, string values, XML).
using CharsPtr = std::unique_ptr<char, CharsFree>;

// Calls `visit` for every member of a dictionary, in the plist's order;
// nothing for any other node. The iteration's state is freed on every way
// out, a throwing `visit` included.
void for_each_member(plist_t dict, const std::function<void(const std::string&, plist_t)>& visit);

// The plist as JSON: dictionaries keep their order; data becomes base64 text,
// dates seconds since 2001-01-01 (the plist epoch), UIDs whole numbers.
Json plist_to_json(plist_t node);

// A string node's text; nothing for any other node or none.
std::optional<std::string> plist_string(plist_t node);
// The text of a dictionary member that is a string.
std::optional<std::string> dict_string(plist_t dict, const char* key);

}  // namespace yolvara::ios
