#include "yolvara/ios/base/plist_json.hpp"

#include <cstdint>
#include <cstdlib>

namespace yolvara::ios {
namespace {

std::string base64(const char* data, std::uint64_t size) {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    std::uint64_t i = 0;
    for (; i + 2 < size; i += 3) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += ALPHABET[(n >> 6) & 63];
        out += ALPHABET[n & 63];
    }
    if (i < size) {
        std::uint32_t n = bytes[i] << 16;
        if (i + 1 < size) n |= bytes[i + 1] << 8;
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += i + 1 < size ? ALPHABET[(n >> 6) & 63] : '=';
        out += '=';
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
        case PLIST_KEY:
            return plist_string(node).value_or("");
        case PLIST_DATA: {
            char* data = nullptr;
            std::uint64_t size = 0;
            plist_get_data_val(node, &data, &size);
            std::string text = base64(data, size);
            std::free(data);
            return text;
        }
        case PLIST_DATE: {
            std::int32_t sec = 0;
            std::int32_t usec = 0;
            plist_get_date_val(node, &sec, &usec);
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
                out[key] = plist_to_json(value);
            });
            return out;
        }
        default:
            return nullptr;
    }
}

void for_each_member(plist_t dict, const std::function<void(const std::string&, plist_t)>& visit) {
    if (dict == nullptr || plist_get_node_type(dict) != PLIST_DICT) return;
    plist_dict_iter raw_iter = nullptr;
    plist_dict_new_iter(dict, &raw_iter);
    const std::unique_ptr<void, decltype(&std::free)> iter(raw_iter, &std::free);
    for (;;) {
        char* raw_key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dict, iter.get(), &raw_key, &value);
        const CharsPtr key(raw_key);
        if (!key || value == nullptr) return;
        visit(key.get(), value);
    }
}

std::optional<std::string> plist_string(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* text = nullptr;
    plist_get_string_val(node, &text);
    if (!text) return std::string();
    std::string out(text);
    std::free(text);
    return out;
}

std::optional<std::string> dict_string(plist_t dict, const char* key) {
    if (!dict || plist_get_node_type(dict) != PLIST_DICT) return std::nullopt;
    return plist_string(plist_dict_get_item(dict, key));
}

}  // namespace yolvara::ios
