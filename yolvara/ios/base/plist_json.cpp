/*
 * Reads libplist trees as JSON and searches them for U+0000. plist_to_json and holds_nul both call
 * themselves for nested nodes, and both reach dictionary members through for_each_member, which
 * gets each key's whole text from key_text. The nodes passed in are only borrowed: the caller
 * keeps the tree alive during the call and frees it afterwards.
 */
#include "yolvara/ios/base/plist_json.hpp"

#include "yolvara/system/base64.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace yolvara::ios {
namespace {

// A key's whole text. libplist has no getter that keeps a U+0000 in a key,
// but its XML writer writes every byte of one, escaping only '&', '<' and
// '>', so the key is read back from a lone key's XML.
std::string key_text(plist_t key) {
    char* raw = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(key, &raw, &length);
    const std::unique_ptr<char, decltype(&plist_to_xml_free)> xml(raw, &plist_to_xml_free);
    if (!xml) throw std::runtime_error("plist key unreadable");
    // The view uses the length libplist reports; measuring the text up to its terminator would
    // stop at the very U+0000 this function has to keep.
    const std::string_view text(xml.get(), length);
    constexpr std::string_view OPEN = "<key>", CLOSE = "</key>";
    const std::size_t from = text.find(OPEN);
    // A '<' inside the key is written as an entity, so the key's own text cannot be mistaken for
    // either tag.
    const std::size_t to = text.rfind(CLOSE);
    if (from == std::string_view::npos || to == std::string_view::npos || to < from + OPEN.size())
        throw std::runtime_error("plist key unreadable");
    std::string out;
    // For the key "a&b" the text between the tags is "a&amp;b": the first turn copies "a" and adds
    // '&', the second starts after the entity, finds no further '&', copies "b" up to the closing
    // tag and stops.
    for (std::size_t at = from + OPEN.size(); at < to;) {
        const std::size_t amp = text.find('&', at);
        const std::size_t stop = std::min(amp, to);
        out.append(text.substr(at, stop - at));
        if (stop == to) break;
        constexpr std::pair<std::string_view, char> ENTITIES[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}};
        const auto entity =
            std::find_if(std::begin(ENTITIES), std::end(ENTITIES),
                         [&](const auto& e) { return text.substr(amp).starts_with(e.first); });
        // An entity outside the three is an error rather than being copied as it stands, which
        // would yield a wrong key.
        if (entity == std::end(ENTITIES)) throw std::runtime_error("plist key unreadable");
        out += entity->second;
        at = amp + entity->first.size();
    }
    return out;
}

}  // namespace

Json plist_to_json(plist_t node) {
    if (!node) return nullptr;
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return value != 0;
        }
        case PLIST_UINT: {
            // libplist keeps every integer as unsigned 64 bits; the phone's
            // negative numbers come back in two's complement.
            std::uint64_t value = 0;
            plist_get_uint_val(node, &value);
            // The cast brings the sign back: 18446744073709551611, which is 2^64 - 5, becomes -5.
            // Values up to INT64_MAX stay unsigned.
            if (value > static_cast<std::uint64_t>(INT64_MAX))
                return static_cast<std::int64_t>(value);
            return value;
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return value;
        }
        case PLIST_STRING:
            return plist_string(node).value_or("");
        case PLIST_KEY:
            return key_text(node);
        case PLIST_DATA: {
            char* data = nullptr;
            std::uint64_t size = 0;
            plist_get_data_val(node, &data, &size);
            // JSON has no type for raw bytes, hence the text form. The size is passed along
            // because the data may contain zero bytes.
            std::string text =
                system::base64_encode(std::string_view(data, static_cast<std::size_t>(size)));
            std::free(data);
            return text;
        }
        case PLIST_DATE: {
            std::int32_t sec = 0;
            std::int32_t usec = 0;
            plist_get_date_val(node, &sec, &usec);
            // The microseconds become the fraction: 10 s and 500000 us give 10.5.
            return static_cast<double>(sec) + static_cast<double>(usec) / 1e6;
        }
        case PLIST_UID: {
            std::uint64_t value = 0;
            plist_get_uid_val(node, &value);
            return value;
        }
        case PLIST_ARRAY: {
            Json out = Json::array();
            const std::uint32_t n = plist_array_get_size(node);
            for (std::uint32_t i = 0; i < n; ++i)
                out.push_back(plist_to_json(plist_array_get_item(node, i)));
            return out;
        }
        case PLIST_DICT: {
            Json out = Json::object();
            for_each_member(node, [&](const std::string& key, plist_t value) {
                // Should a key occur twice, the member keeps its first place and takes the last
                // value.
                out[key] = plist_to_json(value);
            });
            return out;
        }
        default:
            // A node type without a case above reads as null instead of failing the whole record.
            return nullptr;
    }
}

void for_each_member(plist_t dict, const std::function<void(const std::string&, plist_t)>& visit) {
    if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT) return;
    plist_dict_iter raw_iter = nullptr;
    plist_dict_new_iter(dict, &raw_iter);
    // The iterator is a heap block that the caller has to release with free.
    const std::unique_ptr<void, decltype(&std::free)> iter(raw_iter, &std::free);
    for (;;) {
        plist_t value = nullptr;
        // The null argument declines the key's text; the key is taken as a node from its value
        // below, and key_text reads it. A null value marks the end of the dictionary.
        plist_dict_next_item(dict, iter.get(), nullptr, &value);
        if (value == nullptr) return;
        const plist_t key = plist_dict_item_get_key(value);
        if (key == nullptr) return;
        visit(key_text(key), value);
    }
}

std::optional<std::string> plist_string(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    // A string node without a buffer reads as an empty text, so nullopt keeps its one meaning: not
    // a string node.
    if (!text) return std::string();
    return std::string(text, static_cast<std::size_t>(length));
}

std::optional<std::string> dict_string(plist_t dict, const char* key) {
    if (!dict || plist_get_node_type(dict) != PLIST_DICT) return std::nullopt;
    // A missing key gives a null node, which plist_string turns into nullopt, so callers cannot
    // tell an absent member from one that is not a string.
    return plist_string(plist_dict_get_item(dict, key));
}

bool holds_nul(plist_t node) {
    // A null node is treated as PLIST_NONE and falls to the default, so it holds nothing.
    switch (node ? plist_get_node_type(node) : PLIST_NONE) {
        case PLIST_STRING:
            // The dereference needs no check, because the case has already established that the
            // node is a string.
            return plist_string(node)->find('\0') != std::string::npos;
        case PLIST_ARRAY:
            for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) {
                if (holds_nul(plist_array_get_item(node, i))) return true;
            }
            return false;
        case PLIST_DICT: {
            bool found = false;
            for_each_member(node, [&](const std::string& key, plist_t value) {
                // for_each_member cannot be stopped early; once `found` is true the remaining
                // members are still visited, but their keys and subtrees are no longer searched.
                found = found || key.find('\0') != std::string::npos || holds_nul(value);
            });
            return found;
        }
        default:
            return false;
    }
}

}  // namespace yolvara::ios
