#pragma once
// The subset of the keyed archive format the instruments service speaks:
// strings, integers, booleans, doubles, null, dictionaries with string keys
// and arrays. Archives are built as libplist trees and written by our own
// binary plist writer, which lays the objects out as the phone's side does
// and always writes a double as an 8-byte real (libplist would write 37.5 as
// a 4-byte float). Reading goes through libplist.
#include "yolvara/ios/base/plist_json.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace yolvara::ios {

class ArchiveError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ArchiveValue;
struct ArchiveMember;
using ArchiveArray = std::vector<ArchiveValue>;
// Members in the order they were archived. A struct of our own, not a
// std::pair: clang with libstdc++ cannot instantiate a pair of an
// ArchiveValue, whose traits need the pair's own destructor.
using ArchiveDict = std::vector<ArchiveMember>;

// Null is nil ($null) and NSNull alike; archiving a null nested in a
// container writes NSNull, at the top it writes nil.
struct ArchiveValue {
    std::variant<std::monostate, bool, std::int64_t, double, std::string, ArchiveArray, ArchiveDict>
        value;

    bool is_null() const { return std::holds_alternative<std::monostate>(value); }
    const std::string* string() const { return std::get_if<std::string>(&value); }
    const ArchiveDict* dict() const { return std::get_if<ArchiveDict>(&value); }
    // A dictionary member, or nothing.
    const ArchiveValue* find(const std::string& key) const;
    bool operator==(const ArchiveValue&) const = default;
};

struct ArchiveMember {
    std::string key;
    ArchiveValue value;
    bool operator==(const ArchiveMember&) const = default;
};

// The archive of `value` as a binary plist.
std::vector<std::uint8_t> archive(const ArchiveValue& value);
// Decodes an archive; throws ArchiveError on anything outside the subset or
// malformed (objects of other classes decode as dictionaries of their members).
ArchiveValue unarchive(std::span<const std::uint8_t> bytes);

// The binary plist of a libplist tree, objects laid out depth-first (a
// dictionary's keys, then its values), strings, numbers and UIDs shared, reals
// always 8 bytes.
std::vector<std::uint8_t> write_binary_plist(plist_t root);

// A readable text for an archived NSError (its description, else its domain
// and code), or for whatever else a type-4 reply carried.
std::string error_text(const ArchiveValue& value);

}  // namespace yolvara::ios
