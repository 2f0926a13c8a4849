/*
 * Turns an ArchiveValue tree into a keyed archive and back, and draws a readable message from a
 * decoded error. Archiving walks the value depth first, puts its objects into one flat $objects
 * array linked by slot number, then wraps that array with $top for the binary plist writer.
 * Reading goes the other way: it checks the outer dictionary, starts at the root reference and
 * follows slot numbers recursively. Both directions share the depth limit and reserve slot 0 for
 * nil.
 */
#include "yolvara/ios/instruments/keyed_archive.hpp"
#include "yolvara/ios/base/plist_json.hpp"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace yolvara::ios {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Deeper nesting than this is refused (a cyclic archive would not end).
constexpr int MAX_DEPTH = 32;
constexpr std::uint64_t ARCHIVE_VERSION = 100000;

// ---- archiving ----

// Lays out $objects as the phone's archiver does: an object's slot first,
// then what it refers to, then its class (each class archived once).
class Archiver {
  public:
    // Slot 0 has to hold $null before anything else is added: archive() and Unarchiver::resolve
    // both take index 0 as nil, so real objects start at slot 1.
    Archiver() : _objects(plist_new_array()) {
        plist_array_append_item(_objects, plist_new_string("$null"));
    }

    // Hands over the $objects array (the caller's tree takes ownership).
    plist_t release() { return std::exchange(_objects, nullptr); }
    // Frees the array only when release() was not reached, for instance because add() threw; after
    // release() the pointer is null and the new owner frees it.
    ~Archiver() {
        if (_objects) plist_free(_objects);
    }
    // A copy would hold the same raw array and free it a second time.
    Archiver(const Archiver&) = delete;
    Archiver& operator=(const Archiver&) = delete;

    // Adds the value with everything below it and returns its slot, which the caller wraps in a
    // UID. For {"a": 1} the slots become 0 $null, 1 the dictionary, 2 "a", 3 the integer 1 and 4
    // the NSDictionary class, and the result is 1.
    std::uint64_t add(const ArchiveValue& v, int depth) {
        // The top value has depth 0, so 33 nested levels fit and the next one throws.
        if (depth > MAX_DEPTH) throw ArchiveError("archive nested too deeply");
        struct Visitor {
            Archiver& self;
            int depth;
            std::uint64_t operator()(std::monostate) const {
                // A nested null is an object with a class, not a reference to slot 0. Two nulls in
                // one array get two such objects that share one NSNull class entry.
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
                // A negative number is stored as its 64-bit pattern: -1 becomes
                // 18446744073709551615, and the cast in Unarchiver::plain turns that back into -1.
                return self.append(plist_new_uint(static_cast<std::uint64_t>(i)));
            }
            std::uint64_t operator()(double d) const { return self.append(plist_new_real(d)); }
            std::uint64_t operator()(const std::string& s) const {
                return self.append(plist_new_string(s.c_str()));
            }
            std::uint64_t operator()(const ArchiveArray& items) const {
                // The empty dictionary is appended first to claim its slot; its members can only
                // be filled in once the children have slots to refer to.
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
                // Keys and values take separate passes so that the key strings come first. {"a":
                // 1, "b": 2} gives slot 1 to the dictionary, 2 and 3 to the keys, 4 and 5 to the
                // values and 6 to the class. NS.keys and NS.objects stay parallel because both
                // passes use the same member order.
                for (const auto& member : members) {
                    plist_array_append_item(
                        keys, plist_new_uid(self.append(plist_new_string(member.key.c_str()))));
                }
                for (const auto& member : members) {
                    plist_array_append_item(values,
                                            plist_new_uid(self.add(member.value, depth + 1)));
                }
                // class_uid runs after the children were added, which puts a class seen for the
                // first time behind them in $objects.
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
        // The new node is last, so its slot is the new size less one. Slots stay valid because
        // nodes are only ever appended.
        return plist_array_get_size(_objects) - 1;
    }
    plist_t at(std::uint64_t index) {
        return plist_array_get_item(_objects, static_cast<std::uint32_t>(index));
    }
    std::uint64_t class_uid(const std::string& name, std::initializer_list<const char*> chain) {
        // Later objects of the same class reuse the slot remembered under its name; the chain is
        // looked at only on the first request.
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
    // Only borrows the array: the tree that owns it must live until resolve() returns. The decoded
    // values hold their own strings and containers and do not need the tree afterwards.
    explicit Unarchiver(plist_t objects) : _objects(objects) {}

    // Accepts a reference or a value written in place. An object referred to from two places is
    // decoded twice, into separate copies.
    ArchiveValue resolve(plist_t ref, int depth) const {
        if (plist_get_node_type(ref) != PLIST_UID) return plain(ref, depth);
        std::uint64_t index = 0;
        plist_get_uid_val(ref, &index);
        if (index == 0) return {};  // $null
        // The array size is a 32-bit number, so an index that passes this check also survives the
        // narrowing cast below.
        if (index >= plist_array_get_size(_objects))
            throw ArchiveError("archive reference out of range");
        return plain(plist_array_get_item(_objects, static_cast<std::uint32_t>(index)), depth);
    }

  private:
    ArchiveValue plain(plist_t node, int depth) const {
        // A container that refers to itself raises the depth on each round and ends here instead
        // of exhausting the stack.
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
                // Values above the signed 64-bit maximum come out negative, which is how archived
                // negative numbers are restored.
                return {static_cast<std::int64_t>(v)};
            }
            case PLIST_REAL: {
                double v = 0;
                plist_get_real_val(node, &v);
                return {v};
            }
            case PLIST_STRING:
                return {plist_string(node).value_or("")};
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
                // Raw data and dates end here, and so does a slot that itself holds a UID: a
                // reference must lead straight to an object, not to another reference.
                throw ArchiveError("archived value outside the supported kinds");
        }
    }

    std::string class_name(plist_t object) const {
        plist_t cls = plist_dict_get_item(object, "$class");
        // An object without a class reference gets an empty name, matches none of the known
        // classes in object() and is decoded as a dictionary of its members.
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
            // The two arrays are paired by position, so the loop below relies on equal lengths.
            if (plist_array_get_size(keys) != plist_array_get_size(values)) {
                throw ArchiveError("archived dictionary with unequal keys and values");
            }
            ArchiveDict members;
            for (std::uint32_t i = 0; i < plist_array_get_size(keys); ++i) {
                ArchiveValue key = resolve(plist_array_get_item(keys, i), depth + 1);
                // A key that resolves to nil or to a number has no string and rejects the whole
                // archive. Repeated keys are all kept; find() later returns the first.
                if (!key.string()) throw ArchiveError("archived dictionary key is not a string");
                members.push_back(
                    {*key.string(), resolve(plist_array_get_item(values, i), depth + 1)});
            }
            return {std::move(members)};
        }
        if (cls == "NSArray" || cls == "NSMutableArray" || cls == "NSSet" ||
            cls == "NSMutableSet") {
            // Sets are read as arrays in their stored order. The step through plain() adds a level
            // and the items add another, so a nested array uses up two levels here, while a nested
            // dictionary uses one.
            return plain(member_array(node, "NS.objects"), depth + 1);
        }
        if (cls == "NSString" || cls == "NSMutableString") {
            // A string may be a bare plist string, handled in plain(), or an object carrying its
            // text under NS.string, handled here.
            if (auto text = dict_string(node, "NS.string")) return {*text};
            throw ArchiveError("archived string without text");
        }
        // Any other object (an NSError, say) as a dictionary of its members.
        ArchiveDict members;
        // The members may be references or values in place, and resolve() takes both. This keeps
        // NSDomain, NSCode and NSUserInfo under their own names, where error_text looks for them.
        for_each_member(node, [&](const std::string& key, plist_t value) {
            if (key != "$class") members.push_back({key, resolve(value, depth + 1)});
        });
        return {std::move(members)};
    }

    plist_t _objects;
};

}  // namespace

// Gives null for a missing key and also for a value that is not a dictionary, so callers need not
// check the kind first. The pointer leads into this value and lasts only while it is unchanged.
const ArchiveValue* ArchiveValue::find(const std::string& key) const {
    if (const ArchiveDict* members = dict()) {
        for (const auto& member : *members) {
            if (member.key == key) return &member.value;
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
    // The tree owns the array from here on; release() empties the archiver so that its destructor
    // does not free it too.
    plist_dict_set_item(tree.get(), "$objects", archiver.release());
    return write_binary_plist(tree.get());
}

ArchiveValue unarchive(std::span<const std::uint8_t> bytes) {
    // plist_from_bin takes a 32-bit length, and a larger size would be cut off by the cast below.
    if (bytes.size() > 0xFFFFFFFFu) throw ArchiveError("archive too large");
    // Stays null when the bytes cannot be parsed, which the check on the tree turns into an
    // ArchiveError.
    plist_t parsed = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::uint32_t>(bytes.size()), &parsed);
    PlistPtr tree(parsed);
    if (!tree || plist_get_node_type(tree.get()) != PLIST_DICT)
        throw ArchiveError("not a binary plist archive");
    plist_t objects = plist_dict_get_item(tree.get(), "$objects");
    plist_t top = plist_dict_get_item(tree.get(), "$top");
    if (!objects || plist_get_node_type(objects) != PLIST_ARRAY || !top ||
        plist_get_node_type(top) != PLIST_DICT) {
        throw ArchiveError("plist is not a keyed archive");
    }
    plist_t root = plist_dict_get_item(top, "root");
    // A root pointing at slot 0 is valid and decodes as null; only a missing root or one that is
    // not a reference is refused.
    if (!root || plist_get_node_type(root) != PLIST_UID)
        throw ArchiveError("keyed archive without a root");
    return Unarchiver(objects).resolve(root, 0);
}

// Tries the most readable source first: a plain string, the description inside NSUserInfo, a
// description on the object itself, then domain and code. With domain "NSCocoaErrorDomain" and
// code 4 the result is "NSCocoaErrorDomain 4"; without an integer code the domain stands alone. A
// value with none of these, null included, gets the fixed text at the end.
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
            text += ' ';
            text += std::to_string(std::get<std::int64_t>(code->value));
        }
        return text;
    }
    return "açıklamasız hata";
}

}  // namespace yolvara::ios
