#include "yolvara/ios/base/plist_json.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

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

std::uint64_t read_be(std::string_view bytes, std::size_t at, std::size_t size) {
    if (size == 0 || size > 8 || at > bytes.size() || bytes.size() - at < size)
        throw std::runtime_error("binary plist field out of bounds");
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The one string of a binary plist that libplist wrote for a lone key.
std::string lone_string(std::string_view bin) {
    constexpr std::size_t TRAILER = 32;
    if (bin.size() < 8 + TRAILER) throw std::runtime_error("binary plist too short");
    const std::size_t trailer = bin.size() - TRAILER;
    const std::size_t offset_size = static_cast<unsigned char>(bin[trailer + 6]);
    const std::uint64_t objects = read_be(bin, trailer + 8, 8);
    const std::uint64_t top = read_be(bin, trailer + 16, 8);
    const std::uint64_t table = read_be(bin, trailer + 24, 8);
    if (top >= objects || objects > bin.size() || table > bin.size())
        throw std::runtime_error("binary plist trailer");
    std::size_t at = read_be(bin, static_cast<std::size_t>(table + top * offset_size), offset_size);
    const auto marker = static_cast<unsigned char>(read_be(bin, at++, 1));
    std::uint64_t count = marker & 0x0F;
    if (count == 0x0F) {
        const auto int_marker = static_cast<unsigned char>(read_be(bin, at++, 1));
        if ((int_marker & 0xF0) != 0x10) throw std::runtime_error("binary plist count");
        const std::size_t size = std::size_t{1} << (int_marker & 0x0F);
        count = read_be(bin, at, size);
        at += size;
    }
    if ((marker & 0xF0) == 0x50) {
        if (count > bin.size() - std::min(at, bin.size())) throw std::runtime_error("short string");
        return std::string(bin.substr(at, static_cast<std::size_t>(count)));
    }
    if ((marker & 0xF0) != 0x60 || count > (bin.size() - std::min(at, bin.size())) / 2)
        throw std::runtime_error("binary plist: not a string");
    std::string out;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint32_t unit = static_cast<std::uint32_t>(read_be(bin, at + 2 * i, 2));
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < count) {
            const auto low = static_cast<std::uint32_t>(read_be(bin, at + 2 * (i + 1), 2));
            if (low >= 0xDC00 && low < 0xE000) {
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        append_utf8(out, unit);
    }
    return out;
}

// A key's whole text. libplist has no getter for a key that keeps a U+0000,
// but its binary writer writes every byte of one.
std::string key_text(plist_t key) {
    char* raw = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(key, &raw, &length);
    const std::unique_ptr<char, decltype(&plist_to_bin_free)> bin(raw, &plist_to_bin_free);
    if (!bin) throw std::runtime_error("plist key unreadable");
    return lone_string(std::string_view(bin.get(), length));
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
            return plist_string(node).value_or("");
        case PLIST_KEY:
            return key_text(node);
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
        plist_t value = nullptr;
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
    if (!text) return std::string();
    return std::string(text, static_cast<std::size_t>(length));
}

std::optional<std::string> dict_string(plist_t dict, const char* key) {
    if (!dict || plist_get_node_type(dict) != PLIST_DICT) return std::nullopt;
    return plist_string(plist_dict_get_item(dict, key));
}

bool holds_nul(plist_t node) {
    switch (node ? plist_get_node_type(node) : PLIST_NONE) {
        case PLIST_STRING:
            return plist_string(node)->find('\0') != std::string::npos;
        case PLIST_ARRAY:
            for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) {
                if (holds_nul(plist_array_get_item(node, i))) return true;
            }
            return false;
        case PLIST_DICT: {
            bool found = false;
            for_each_member(node, [&](const std::string& key, plist_t value) {
                found = found || key.find('\0') != std::string::npos || holds_nul(value);
            });
            return found;
        }
        default:
            return false;
    }
}

}  // namespace yolvara::ios
