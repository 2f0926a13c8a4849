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

// Text from a phone may hold U+0000 (a binary plist's UTF-16 string can).
// libplist's own text getters (plist_get_string_val, plist_get_key_val, and
// plist_dict_next_item with a key) abort the process on such text, so every
// string and key is read through the functions below, which keep every byte.
// They read the trees libplist parsed, never one it copied: plist_copy keeps
// such a string's length but not its bytes.

// Calls `visit` for every member of a dictionary, in the plist's order, with
// the member's whole key; nothing for any other node. The iteration's state
// is freed on every way out, a throwing `visit` included.
void for_each_member(plist_t dict, const std::function<void(const std::string&, plist_t)>& visit);

// The plist as JSON: dictionaries keep their order; data becomes base64 text,
// dates seconds since 2001-01-01 (the plist epoch), UIDs whole numbers.
Json plist_to_json(plist_t node);

// A string node's text, every byte; nothing for any other node or none.
std::optional<std::string> plist_string(plist_t node);
// The text of a dictionary member that is a string.
std::optional<std::string> dict_string(plist_t dict, const char* key);

// Whether a string or key anywhere in the tree holds U+0000. libplist cannot
// copy such a string (plist_copy keeps its length but not its bytes) nor
// write it as XML, so a tree that does is not handed to either.
bool holds_nul(plist_t node);

}  // namespace yolvara::ios
