/*
 * Serialises a plist tree to the bplist00 format in two passes. flatten first gives every object a
 * number, root first, and merges equal leaves; write then emits the objects in that order,
 * followed by the offset table and the trailer. The passes cannot be interleaved, because the
 * width of a reference depends on the final object count. Nodes are known by their pointers, so
 * the tree must stay unchanged until write returns.
 */
#include "yolvara/ios/base/plist_json.hpp"
#include "yolvara/ios/instruments/keyed_archive.hpp"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace yolvara::ios {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes as the phone's side does, so our archives match captured ones
// byte for byte.
class BinaryPlistWriter {
  public:
    Bytes write(plist_t root) {
        flatten(root);
        const std::size_t count = _objects.size();
        // The count picks the width: 255 objects use one-byte references, 256 use two. It has to
        // be set before the first object is written.
        _ref_size = count < 0x100 ? 1 : count < 0x10000 ? 2 : 4;
        _out.assign({'b', 'p', 'l', 'i', 's', 't', '0', '0'});
        std::vector<std::uint64_t> offsets;
        offsets.reserve(count);
        // For {"a": "a"} the dictionary is object 0 and the shared string is object 1. The
        // dictionary fills bytes 8 to 10 (0xD1, 1, 1), the string bytes 11 and 12, so the offsets
        // are 8 and 11 and the table starts at 13.
        for (std::size_t i = 0; i < count; ++i) {
            offsets.push_back(_out.size());
            if (_objects[i] == nullptr) {
                write_string(_key_texts.at(i));
            } else {
                write_object(_objects[i]);
            }
        }
        const std::uint64_t table = _out.size();
        // The table lies behind every object, so a width that holds its position holds every
        // offset too.
        const int offset_size = size_for(table);
        for (std::uint64_t offset : offsets) put_be(offset, offset_size);
        // The trailer is 32 bytes: six zeros, two widths and three eight-byte numbers. Readers
        // find it by counting back from the end, so nothing may follow it.
        for (int i = 0; i < 6; ++i) _out.push_back(0);
        _out.push_back(static_cast<std::uint8_t>(offset_size));
        _out.push_back(static_cast<std::uint8_t>(_ref_size));
        put_be(count, 8);
        put_be(0, 8);  // the root is the first object
        put_be(table, 8);
        return std::move(_out);
    }

  private:
    static int size_for(std::uint64_t v) {
        return v < 0x100 ? 1 : v < 0x10000 ? 2 : v < 0x100000000ull ? 4 : 8;
    }
    void put_be(std::uint64_t v, int size) {
        for (int i = size - 1; i >= 0; --i) _out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    // Leaves that are equal share one object; containers never do.
    static std::optional<std::string> share_key(plist_t node) {
        switch (plist_get_node_type(node)) {
            case PLIST_STRING:
                return "s" + plist_string(node).value_or("");
            case PLIST_UINT: {
                std::uint64_t v = 0;
                plist_get_uint_val(node, &v);
                return "i" + std::to_string(v);
            }
            case PLIST_REAL: {
                double v = 0;
                plist_get_real_val(node, &v);
                // The bit pattern is compared, not the value, so 0.0 and -0.0 stay separate
                // objects.
                std::uint64_t bits = 0;
                std::memcpy(&bits, &v, sizeof bits);
                return "r" + std::to_string(bits);
            }
            case PLIST_BOOLEAN: {
                std::uint8_t v = 0;
                plist_get_bool_val(node, &v);
                return v ? "t" : "f";
            }
            case PLIST_UID: {
                std::uint64_t v = 0;
                plist_get_uid_val(node, &v);
                return "u" + std::to_string(v);
            }
            // Data nodes end here as well as containers, so equal data is written once for each
            // node.
            default:
                return std::nullopt;
        }
    }
    void flatten(plist_t node) {
        if (auto key = share_key(node)) {
            if (_shared.contains(*key)) {
                // Only the index is recorded: this node then refers to the earlier object and adds
                // none of its own.
                _index[node] = _shared[*key];
                return;
            }
            _shared[*key] = _objects.size();
        }
        // The number is taken before the children are visited, which puts a container ahead of its
        // contents and the root at 0.
        _index[node] = _objects.size();
        _objects.push_back(node);
        const plist_type type = plist_get_node_type(node);
        if (type == PLIST_DICT) {
            std::vector<plist_t> values;
            std::vector<std::string> keys;
            for_each_member(node, [&](const std::string& key, plist_t value) {
                keys.push_back(key);
                values.push_back(value);
            });
            // Keys are string objects of their own, shared like any string;
            // their slots hold no node, only the text.
            std::vector<std::size_t> key_refs;
            for (const std::string& key : keys) {
                // The "s" prefix is the one share_key gives strings, so a key and a string value
                // with the same text meet in one object, whichever comes first.
                auto [slot, fresh] = _shared.try_emplace("s" + key, _objects.size());
                if (fresh) {
                    _key_texts.emplace(_objects.size(), key);
                    _objects.push_back(nullptr);
                }
                key_refs.push_back(slot->second);
            }
            _dict_key_refs[node] = std::move(key_refs);
            // All keys are numbered before any value, and the values keep the order in which the
            // keys were collected, so position i in both lists is one pair.
            for (plist_t value : values) flatten(value);
            _dict_values[node] = std::move(values);
        } else if (type == PLIST_ARRAY) {
            for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) {
                flatten(plist_array_get_item(node, i));
            }
        }
    }
    void put_marker(std::uint8_t high, std::uint64_t count) {
        // The low four bits hold counts up to 14; 15 announces a separate integer. A 20-character
        // ASCII string starts with 0x5F, 0x10, 0x14.
        if (count < 15) {
            _out.push_back(static_cast<std::uint8_t>(high | count));
            return;
        }
        _out.push_back(static_cast<std::uint8_t>(high | 0x0F));
        put_int(count);
    }
    void put_int(std::uint64_t v) {
        const auto as_signed = static_cast<std::int64_t>(v);
        const int size = as_signed < 0        ? 8
                         : v < 0x100          ? 1
                         : v < 0x10000        ? 2
                         : v < 0x100000000ull ? 4
                                              : 8;
        // The low bits hold the exponent of the size, not the size: 300 takes two bytes and
        // becomes 0x11, 0x01, 0x2C.
        _out.push_back(static_cast<std::uint8_t>(0x10 | (size == 1   ? 0
                                                         : size == 2 ? 1
                                                         : size == 4 ? 2
                                                                     : 3)));
        put_be(v, size);
    }
    void put_ref(plist_t node) { put_be(_index.at(node), _ref_size); }
    // ASCII as ASCII, anything else as UTF-16; so is a U+0000, which a
    // reader such as libplist would cut an ASCII string at.
    void write_string(const std::string& text) {
        bool ascii = true;
        for (unsigned char c : text) ascii = ascii && c < 0x80 && c != 0;
        if (ascii) {
            put_marker(0x50, text.size());
            _out.insert(_out.end(), text.begin(), text.end());
            return;
        }
        std::vector<std::uint16_t> units;
        for (std::size_t i = 0; i < text.size();) {
            const auto c = static_cast<unsigned char>(text[i]);
            const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
            // The mask drops the length bits of the lead byte. "é" is 0xC3 0xA9: 0xC3 leaves 3,
            // and 3 shifted by six with 0x29 added gives 0xE9.
            std::uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
            // The bound stops at the end of the text when a sequence is cut short.
            for (int k = 1; k <= extra && i + static_cast<std::size_t>(k) < text.size(); ++k) {
                cp = (cp << 6) |
                     (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3F);
            }
            i += static_cast<std::size_t>(extra) + 1;
            if (cp >= 0x10000) {
                // U+1F600 becomes 0xF600 here and then the pair 0xD83D, 0xDE00.
                cp -= 0x10000;
                units.push_back(static_cast<std::uint16_t>(0xD800 | (cp >> 10)));
                units.push_back(static_cast<std::uint16_t>(0xDC00 | (cp & 0x3FF)));
            } else {
                units.push_back(static_cast<std::uint16_t>(cp));
            }
        }
        // The count is in 16-bit units, not bytes or characters, so a surrogate pair counts as
        // two.
        put_marker(0x60, units.size());
        for (std::uint16_t u : units) put_be(u, 2);
    }
    void write_object(plist_t node) {
        switch (plist_get_node_type(node)) {
            case PLIST_BOOLEAN: {
                std::uint8_t v = 0;
                plist_get_bool_val(node, &v);
                _out.push_back(v ? 0x09 : 0x08);
                break;
            }
            case PLIST_UINT: {
                std::uint64_t v = 0;
                plist_get_uint_val(node, &v);
                put_int(v);
                break;
            }
            case PLIST_REAL: {
                double v = 0;
                plist_get_real_val(node, &v);
                std::uint64_t bits = 0;
                std::memcpy(&bits, &v, sizeof bits);
                _out.push_back(0x23);
                put_be(bits, 8);
                break;
            }
            case PLIST_STRING:
                write_string(plist_string(node).value_or(""));
                break;
            case PLIST_DATA: {
                char* data = nullptr;
                std::uint64_t length = 0;
                plist_get_data_val(node, &data, &length);
                // libplist returns an allocated copy, which this frees after the bytes are
                // appended.
                CharsPtr owned(data);
                put_marker(0x40, length);
                _out.insert(_out.end(), data, data + length);
                break;
            }
            case PLIST_UID: {
                std::uint64_t v = 0;
                plist_get_uid_val(node, &v);
                const int size = size_for(v);
                // Unlike integers, a UID stores its size minus one: two bytes give 0x81.
                _out.push_back(static_cast<std::uint8_t>(0x80 | (size - 1)));
                put_be(v, size);
                break;
            }
            case PLIST_ARRAY: {
                const std::uint32_t n = plist_array_get_size(node);
                put_marker(0xA0, n);
                for (std::uint32_t i = 0; i < n; ++i) put_ref(plist_array_get_item(node, i));
                break;
            }
            case PLIST_DICT: {
                const auto& keys = _dict_key_refs.at(node);
                put_marker(0xD0, keys.size());
                // The format wants all key references first, then all value references, not
                // alternating pairs.
                for (std::size_t ref : keys) put_be(ref, _ref_size);
                for (plist_t value : _dict_values.at(node)) put_ref(value);
                break;
            }
            default:
                throw ArchiveError("plist node type outside the archive subset");
        }
    }

    // Position is the object number; a null entry marks a dictionary key whose text is in
    // _key_texts.
    std::vector<plist_t> _objects;
    // Several nodes may map to one number, since equal leaves are merged.
    std::map<plist_t, std::size_t> _index;
    std::map<std::string, std::size_t> _shared;
    std::map<plist_t, std::vector<std::size_t>> _dict_key_refs;
    std::map<plist_t, std::vector<plist_t>> _dict_values;
    std::map<std::size_t, std::string> _key_texts;  // the key objects' slots
    int _ref_size = 1;
    Bytes _out;
};

}  // namespace

// Each call needs a fresh writer, because write does not clear the numbering tables.
std::vector<std::uint8_t> write_binary_plist(plist_t root) {
    return BinaryPlistWriter().write(root);
}

}  // namespace yolvara::ios
