/*
 * Turns an ArchiveValue tree into an NSKeyedArchiver binary plist and back, and pulls readable
 * text out of an archived error. When writing, Archiver flattens the values into the $objects
 * array, where containers refer to their members by UID, and BinaryPlistWriter encodes the whole
 * tree as bytes. When reading, libplist parses the bytes and Unarchiver follows the UIDs from the
 * root in $top, copying values out before the parsed tree is freed. References out of range and
 * nesting past MAX_DEPTH end in an ArchiveError.
 */
#include "yolvara/ios/keyed_archive.hpp"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace yolvara::ios {
namespace {

using Bytes = std::vector<std::uint8_t>;

// libplist hands out string, data and key copies made with malloc, so they are released with
// free() rather than delete.
struct FreeChars {
    void operator()(char* p) const noexcept { std::free(p); }
};
using CharsPtr = std::unique_ptr<char, FreeChars>;

// Deeper nesting than this is refused (a cyclic archive would not end).
constexpr int MAX_DEPTH = 32;
constexpr std::uint64_t ARCHIVE_VERSION = 100000;

// ---- writing the binary plist ----

class BinaryPlistWriter {
  public:
    // Works in two passes: flatten() first numbers the objects, because the width of a reference
    // depends on how many there are, then each object is written and its offset noted. The result
    // is header, objects, offset table and a 32-byte trailer. Indexes and sharing tables are not
    // reset, so one writer serves one tree.
    Bytes write(plist_t root) {
        flatten(root);
        const std::size_t count = _objects.size();
        // References run from 0 to count - 1: with 200 objects each takes one byte, with 300 two.
        _ref_size = count < 0x100 ? 1 : count < 0x10000 ? 2 : 4;
        _out.assign({'b', 'p', 'l', 'i', 's', 't', '0', '0'});
        std::vector<std::uint64_t> offsets;
        offsets.reserve(count);
        for (plist_t node : _objects) {
            offsets.push_back(_out.size());
            write_object(node);
        }
        const std::uint64_t table = _out.size();
        // The table starts after the last object, so a width that holds its position holds each
        // offset too. A table at 700 gives two-byte offsets.
        const int offset_size = size_for(table);
        for (std::uint64_t offset : offsets) put_be(offset, offset_size);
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
        // The prefix letter keeps equal-looking values of different types apart: the string "5"
        // becomes s5 and the integer 5 becomes i5. Node types without a case, data among them, get
        // no key and so an object of their own.
        switch (plist_get_node_type(node)) {
            case PLIST_STRING: {
                char* text = nullptr;
                plist_get_string_val(node, &text);
                CharsPtr owned(text);
                return "s" + std::string(text ? text : "");
            }
            case PLIST_UINT: {
                std::uint64_t v = 0;
                plist_get_uint_val(node, &v);
                return "i" + std::to_string(v);
            }
            case PLIST_REAL: {
                double v = 0;
                plist_get_real_val(node, &v);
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
            default:
                return std::nullopt;
        }
    }
    // Numbers the nodes in pre-order, so the root lands at index 0, where the trailer points. An
    // equal leaf seen before only gets an _index entry that leads to the earlier object; _objects
    // does not grow. For a dictionary the keys are numbered before its values are descended into,
    // and both lists are kept for write_object().
    void flatten(plist_t node) {
        if (auto key = share_key(node)) {
            if (_shared.contains(*key)) {
                _index[node] = _shared[*key];
                return;
            }
            // The current size is the index this node is about to take, so the entry must be made
            // before the push below.
            _shared[*key] = _objects.size();
        }
        _index[node] = _objects.size();
        _objects.push_back(node);
        const plist_type type = plist_get_node_type(node);
        if (type == PLIST_DICT) {
            std::vector<plist_t> values;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(node, &it);
            std::vector<std::string> keys;
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, it, &key, &value);
                if (!key) break;
                CharsPtr owned(key);
                keys.emplace_back(key);
                values.push_back(value);
            }
            std::free(it);
            // Keys are string objects of their own, shared like any string.
            std::vector<std::size_t> key_refs;
            for (const std::string& key : keys) {
                // Keys use the same "s" prefix as string values, so a key "name" and a value
                // "name" end up as one object. Key references are kept as indexes, since a key in
                // the source dictionary has no node to look up in _index.
                auto [slot, fresh] = _shared.try_emplace("s" + key, _objects.size());
                if (fresh) {
                    // _objects holds bare pointers; _key_nodes owns these new strings and keeps
                    // them alive until writing is done.
                    _key_nodes.emplace_back(plist_new_string(key.c_str()));
                    _objects.push_back(_key_nodes.back().get());
                }
                key_refs.push_back(slot->second);
            }
            _dict_key_refs[node] = std::move(key_refs);
            for (plist_t value : values) flatten(value);
            _dict_values[node] = std::move(values);
        } else if (type == PLIST_ARRAY) {
            for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) {
                flatten(plist_array_get_item(node, i));
            }
        }
    }
    // The low four bits carry a count up to 14; 15 there means that an integer object with the
    // real count follows. A 20-byte ASCII string starts 0x5F, 0x10, 0x14.
    void put_marker(std::uint8_t high, std::uint64_t count) {
        if (count < 15) {
            _out.push_back(static_cast<std::uint8_t>(high | count));
            return;
        }
        _out.push_back(static_cast<std::uint8_t>(high | 0x0F));
        put_int(count);
    }
    // The low bits of the marker give the width as a power of two: 300 becomes 0x11, 0x01, 0x2C. A
    // negative value cast to unsigned takes all eight bytes, since the format reads the shorter
    // widths as unsigned; -1 becomes 0x13 and eight 0xFF bytes.
    void put_int(std::uint64_t v) {
        const auto as_signed = static_cast<std::int64_t>(v);
        const int size = as_signed < 0        ? 8
                         : v < 0x100          ? 1
                         : v < 0x10000        ? 2
                         : v < 0x100000000ull ? 4
                                              : 8;
        _out.push_back(static_cast<std::uint8_t>(0x10 | (size == 1   ? 0
                                                         : size == 2 ? 1
                                                         : size == 4 ? 2
                                                                     : 3)));
        put_be(v, size);
    }
    void put_ref(plist_t node) { put_be(_index.at(node), _ref_size); }
    // Pure ASCII is stored one byte a character under 0x50. Other text is decoded from UTF-8 and
    // stored as big-endian UTF-16 under 0x60, where the count is in 16-bit units, not bytes.
    void write_string(const std::string& text) {
        bool ascii = true;
        for (unsigned char c : text) ascii = ascii && c < 0x80;
        if (ascii) {
            put_marker(0x50, text.size());
            _out.insert(_out.end(), text.begin(), text.end());
            return;
        }
        std::vector<std::uint16_t> units;
        for (std::size_t i = 0; i < text.size();) {
            const auto c = static_cast<unsigned char>(text[i]);
            // The lead byte tells how many continuation bytes follow, and the shifted mask drops
            // its length bits: for 0xC5 0x9F extra is 1, 0xC5 & 0x1F is 5, and (5 << 6) | 0x1F
            // gives U+015F.
            const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
            std::uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
            for (int k = 1; k <= extra && i + static_cast<std::size_t>(k) < text.size(); ++k) {
                cp = (cp << 6) |
                     (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3F);
            }
            i += static_cast<std::size_t>(extra) + 1;
            if (cp >= 0x10000) {
                // Code points past 16 bits become a surrogate pair: U+1F600 leaves 0xF600, which
                // gives 0xD83D and 0xDE00.
                cp -= 0x10000;
                units.push_back(static_cast<std::uint16_t>(0xD800 | (cp >> 10)));
                units.push_back(static_cast<std::uint16_t>(0xDC00 | (cp & 0x3FF)));
            } else {
                units.push_back(static_cast<std::uint16_t>(cp));
            }
        }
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
            case PLIST_STRING: {
                char* text = nullptr;
                plist_get_string_val(node, &text);
                CharsPtr owned(text);
                write_string(text ? text : "");
                break;
            }
            case PLIST_DATA: {
                char* data = nullptr;
                std::uint64_t length = 0;
                plist_get_data_val(node, &data, &length);
                CharsPtr owned(data);
                put_marker(0x40, length);
                _out.insert(_out.end(), data, data + length);
                break;
            }
            case PLIST_UID: {
                std::uint64_t v = 0;
                plist_get_uid_val(node, &v);
                const int size = size_for(v);
                // The low bits hold the byte count less one: UID 5 is 0x80, 0x05 and UID 300 is
                // 0x81, 0x01, 0x2C.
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
                // The format puts the key references before the value references. Both lists come
                // from one pass of the iterator in flatten(), so the n-th key belongs to the n-th
                // value.
                for (std::size_t ref : keys) put_be(ref, _ref_size);
                for (plist_t value : _dict_values.at(node)) put_ref(value);
                break;
            }
            default:
                throw ArchiveError("plist node type outside the archive subset");
        }
    }

    std::vector<plist_t> _objects;
    std::map<plist_t, std::size_t> _index;
    std::map<std::string, std::size_t> _shared;
    std::map<plist_t, std::vector<std::size_t>> _dict_key_refs;
    std::map<plist_t, std::vector<plist_t>> _dict_values;
    std::vector<PlistPtr> _key_nodes;
    int _ref_size = 1;
    Bytes _out;
};

}  // namespace

std::vector<std::uint8_t> write_binary_plist(plist_t root) {
    return BinaryPlistWriter().write(root);
}

// ---- archiving ----

namespace {

// Lays out $objects as the phone's archiver does: an object's slot first,
// then what it refers to, then its class (each class archived once).
class Archiver {
  public:
    // Slot 0 is reserved for $null, so UID 0 means nil and real objects start at 1.
    Archiver() : _objects(plist_new_array()) {
        plist_array_append_item(_objects, plist_new_string("$null"));
    }

    // Hands over the $objects array (the caller's tree takes ownership).
    plist_t release() { return std::exchange(_objects, nullptr); }
    ~Archiver() {
        // Still holds the array only when release() was not called, as when add() throws.
        if (_objects) plist_free(_objects);
    }
    Archiver(const Archiver&) = delete;
    Archiver& operator=(const Archiver&) = delete;

    // Appends a value with what it refers to and returns its slot, the number a UID must carry. A
    // value equal to an earlier one still gets a new slot; merging equal leaves is left to
    // BinaryPlistWriter and does not change slot numbers. The root is at depth 0, so 32 levels
    // below it pass and the 33rd throws.
    std::uint64_t add(const ArchiveValue& v, int depth) {
        if (depth > MAX_DEPTH) throw ArchiveError("archive nested too deeply");
        struct Visitor {
            Archiver& self;
            int depth;
            // Null inside a collection becomes an NSNull object, because Foundation collections
            // cannot hold nil; archive() handles a null at the top by itself.
            std::uint64_t operator()(std::monostate) const {
                const std::uint64_t slot = self.append(plist_new_dict());
                plist_t object = self.at(slot);
                plist_dict_set_item(
                    object, "$class",
                    plist_new_uid(self.class_uid("NSNull", {"NSNull", "NSObject"})));
                return slot;
            }
            std::uint64_t operator()(bool b) const {
                return self.append(plist_new_bool(b ? 1 : 0));
            }
            std::uint64_t operator()(std::int64_t i) const {
                // Negative numbers travel as their 64-bit two's complement pattern; Unarchiver
                // casts them back.
                return self.append(plist_new_uint(static_cast<std::uint64_t>(i)));
            }
            std::uint64_t operator()(double d) const { return self.append(plist_new_real(d)); }
            std::uint64_t operator()(const std::string& s) const {
                return self.append(plist_new_string(s.c_str()));
            }
            std::uint64_t operator()(const ArchiveArray& items) const {
                // Taking the slot before the items puts the container ahead of them. The array
                // ["a"] gives slot 1 for the container, 2 for "a" and 3 for the NSArray class;
                // NS.objects then holds UID 2 and $class UID 3.
                const std::uint64_t slot = self.append(plist_new_dict());
                plist_t refs = plist_new_array();
                for (const ArchiveValue& item : items) {
                    plist_array_append_item(refs, plist_new_uid(self.add(item, depth + 1)));
                }
                plist_t object = self.at(slot);
                plist_dict_set_item(object, "NS.objects", refs);
                plist_dict_set_item(
                    object, "$class",
                    plist_new_uid(self.class_uid("NSArray", {"NSArray", "NSObject"})));
                return slot;
            }
            std::uint64_t operator()(const ArchiveDict& members) const {
                const std::uint64_t slot = self.append(plist_new_dict());
                plist_t keys = plist_new_array();
                plist_t values = plist_new_array();
                // Two loops, so that the keys fill consecutive slots before the values: {"a": 1,
                // "b": 2} takes 1 for the container, 2 and 3 for the keys, 4 and 5 for the values,
                // and 6 for the class. Merging the loops would interleave them.
                for (const auto& member : members) {
                    plist_array_append_item(
                        keys, plist_new_uid(self.append(plist_new_string(member.first.c_str()))));
                }
                for (const auto& member : members) {
                    plist_array_append_item(values,
                                            plist_new_uid(self.add(member.second, depth + 1)));
                }
                plist_t object = self.at(slot);
                plist_dict_set_item(object, "NS.keys", keys);
                plist_dict_set_item(object, "NS.objects", values);
                plist_dict_set_item(
                    object, "$class",
                    plist_new_uid(self.class_uid("NSDictionary", {"NSDictionary", "NSObject"})));
                return slot;
            }
        };
        return std::visit(Visitor{*this, depth}, v.value);
    }

  private:
    std::uint64_t append(plist_t node) {
        plist_array_append_item(_objects, node);
        return plist_array_get_size(_objects) - 1;
    }
    plist_t at(std::uint64_t index) {
        return plist_array_get_item(_objects, static_cast<std::uint32_t>(index));
    }
    // Gives the slot of the class entry, appended at first use. In nested arrays the inner one
    // finishes first, so [[]] puts the class at 3, after both containers, and the outer array
    // reuses it.
    std::uint64_t class_uid(const std::string& name, std::initializer_list<const char*> chain) {
        if (auto it = _classes.find(name); it != _classes.end()) return it->second;
        plist_t entry = plist_new_dict();
        plist_dict_set_item(entry, "$classname", plist_new_string(name.c_str()));
        plist_t classes = plist_new_array();
        for (const char* c : chain) plist_array_append_item(classes, plist_new_string(c));
        plist_dict_set_item(entry, "$classes", classes);
        const std::uint64_t slot = append(entry);
        _classes[name] = slot;
        return slot;
    }

    plist_t _objects;
    std::map<std::string, std::uint64_t> _classes;
};

// ---- reading ----

class Unarchiver {
  public:
    // Borrows the $objects array, so the parsed tree must outlive this object.
    explicit Unarchiver(plist_t objects) : _objects(objects) {}

    // Follows one reference; a value that is not a UID was stored in place and is read directly.
    // The range check comes before the narrowing to 32 bits, so a huge index cannot wrap round to
    // a valid slot.
    ArchiveValue resolve(plist_t ref, int depth) const {
        if (plist_get_node_type(ref) != PLIST_UID) return plain(ref, depth);
        std::uint64_t index = 0;
        plist_get_uid_val(ref, &index);
        if (index == 0) return {};  // $null
        if (index >= plist_array_get_size(_objects))
            throw ArchiveError("archive reference out of range");
        return plain(plist_array_get_item(_objects, static_cast<std::uint32_t>(index)), depth);
    }

  private:
    // Converts a node and, through resolve(), what it refers to. A slot that is itself a UID is
    // not followed and falls to the default case, as do data and dates. A cycle ends at the depth
    // check, because each step into a container adds to depth.
    ArchiveValue plain(plist_t node, int depth) const {
        if (depth > MAX_DEPTH) throw ArchiveError("archive nested too deeply");
        switch (plist_get_node_type(node)) {
            case PLIST_BOOLEAN: {
                std::uint8_t v = 0;
                plist_get_bool_val(node, &v);
                return {v != 0};
            }
            case PLIST_UINT: {
                std::uint64_t v = 0;
                plist_get_uint_val(node, &v);
                return {static_cast<std::int64_t>(v)};
            }
            case PLIST_REAL: {
                double v = 0;
                plist_get_real_val(node, &v);
                return {v};
            }
            case PLIST_STRING: {
                char* text = nullptr;
                plist_get_string_val(node, &text);
                CharsPtr owned(text);
                return {std::string(text ? text : "")};
            }
            case PLIST_DICT:
                return object(node, depth);
            case PLIST_ARRAY: {
                ArchiveArray items;
                for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) {
                    items.push_back(resolve(plist_array_get_item(node, i), depth + 1));
                }
                return {std::move(items)};
            }
            default:
                throw ArchiveError("archived value outside the supported kinds");
        }
    }

    // Empty when $class is absent or not a UID, which sends object() on to its member-by-member
    // case; an index past the end throws instead.
    std::string class_name(plist_t object) const {
        plist_t cls = plist_dict_get_item(object, "$class");
        if (!cls || plist_get_node_type(cls) != PLIST_UID) return {};
        std::uint64_t index = 0;
        plist_get_uid_val(cls, &index);
        if (index >= plist_array_get_size(_objects))
            throw ArchiveError("archive class out of range");
        return dict_string(plist_array_get_item(_objects, static_cast<std::uint32_t>(index)),
                           "$classname")
            .value_or("");
    }

    plist_t member_array(plist_t object, const char* key) const {
        plist_t array = plist_dict_get_item(object, key);
        if (!array || plist_get_node_type(array) != PLIST_ARRAY) {
            throw ArchiveError(std::string("archived collection without ") + key);
        }
        return array;
    }

    ArchiveValue object(plist_t node, int depth) const {
        const std::string cls = class_name(node);
        if (cls == "NSNull") return {};
        if (cls == "NSDictionary" || cls == "NSMutableDictionary") {
            plist_t keys = member_array(node, "NS.keys");
            plist_t values = member_array(node, "NS.objects");
            if (plist_array_get_size(keys) != plist_array_get_size(values)) {
                throw ArchiveError("archived dictionary with unequal keys and values");
            }
            // Members keep their archived order, and duplicate keys are not merged;
            // ArchiveValue::find() returns the first of them.
            ArchiveDict members;
            for (std::uint32_t i = 0; i < plist_array_get_size(keys); ++i) {
                ArchiveValue key = resolve(plist_array_get_item(keys, i), depth + 1);
                if (!key.string()) throw ArchiveError("archived dictionary key is not a string");
                members.emplace_back(*key.string(),
                                     resolve(plist_array_get_item(values, i), depth + 1));
            }
            return {std::move(members)};
        }
        if (cls == "NSArray" || cls == "NSMutableArray" || cls == "NSSet" ||
            cls == "NSMutableSet") {
            // Sets come out as arrays. NS.objects is an array stored in place, so plain() reads it
            // directly and its items land two depth levels below this object.
            return plain(member_array(node, "NS.objects"), depth + 1);
        }
        if (cls == "NSString" || cls == "NSMutableString") {
            if (auto text = dict_string(node, "NS.string")) return {*text};
            throw ArchiveError("archived string without text");
        }
        // Any other object (an NSError, say) as a dictionary of its members.
        ArchiveDict members;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            if (!key) break;
            CharsPtr owned(key);
            if (std::strcmp(key, "$class") == 0) continue;
            // Members can be in place or UIDs; resolve() takes both.
            members.emplace_back(key, resolve(value, depth + 1));
        }
        std::free(it);
        return {std::move(members)};
    }

    plist_t _objects;
};

}  // namespace

// Linear search; with duplicate keys the first wins. Gives null for a value that is not a
// dictionary, so callers can look up without checking the kind. The pointer leads into this value
// and lasts no longer than it.
const ArchiveValue* ArchiveValue::find(const std::string& key) const {
    if (const ArchiveDict* members = dict()) {
        for (const auto& member : *members) {
            if (member.first == key) return &member.second;
        }
    }
    return nullptr;
}

std::vector<std::uint8_t> archive(const ArchiveValue& value) {
    Archiver archiver;
    // nil at the top is the $null reference itself.
    const std::uint64_t root = value.is_null() ? 0 : archiver.add(value, 0);
    PlistPtr tree(plist_new_dict());
    plist_dict_set_item(tree.get(), "$version", plist_new_uint(ARCHIVE_VERSION));
    plist_dict_set_item(tree.get(), "$archiver", plist_new_string("NSKeyedArchiver"));
    plist_t top = plist_new_dict();
    plist_dict_set_item(top, "root", plist_new_uid(root));
    plist_dict_set_item(tree.get(), "$top", top);
    // Ownership of the array passes to the tree here, leaving the destructor of archiver nothing
    // to free.
    plist_dict_set_item(tree.get(), "$objects", archiver.release());
    return write_binary_plist(tree.get());
}

ArchiveValue unarchive(std::span<const std::uint8_t> bytes) {
    // plist_from_bin() takes a 32-bit length, so a larger size would be cut off by the cast below.
    if (bytes.size() > 0xFFFFFFFFu) throw ArchiveError("archive too large");
    plist_t parsed = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::uint32_t>(bytes.size()), &parsed);
    PlistPtr tree(parsed);
    // The parser's return code is not used: a failed parse shows as a null tree.
    if (!tree || plist_get_node_type(tree.get()) != PLIST_DICT)
        throw ArchiveError("not a binary plist archive");
    plist_t objects = plist_dict_get_item(tree.get(), "$objects");
    plist_t top = plist_dict_get_item(tree.get(), "$top");
    if (!objects || plist_get_node_type(objects) != PLIST_ARRAY || !top ||
        plist_get_node_type(top) != PLIST_DICT) {
        throw ArchiveError("plist is not a keyed archive");
    }
    plist_t root = plist_dict_get_item(top, "root");
    if (!root || plist_get_node_type(root) != PLIST_UID)
        throw ArchiveError("keyed archive without a root");
    // The result holds copies, so it stays valid after tree is freed on return.
    return Unarchiver(objects).resolve(root, 0);
}

// Tries a plain string first, then the description in NSUserInfo, then one on the value itself,
// then domain and code: NSDomain "X" with NSCode 3 gives "X 3". find() yields null on
// non-dictionaries, so other shapes fall through to the fixed Turkish text for an error without a
// description.
std::string error_text(const ArchiveValue& value) {
    if (const std::string* text = value.string()) return *text;
    if (const ArchiveValue* info = value.find("NSUserInfo")) {
        if (const ArchiveValue* d = info->find("NSLocalizedDescription"); d && d->string())
            return *d->string();
    }
    if (const ArchiveValue* d = value.find("NSLocalizedDescription"); d && d->string())
        return *d->string();
    const ArchiveValue* domain = value.find("NSDomain");
    const ArchiveValue* code = value.find("NSCode");
    if (domain && domain->string()) {
        std::string text = *domain->string();
        if (code && std::holds_alternative<std::int64_t>(code->value)) {
            text += " " + std::to_string(std::get<std::int64_t>(code->value));
        }
        return text;
    }
    return "açıklamasız hata";
}

}  // namespace yolvara::ios
