// Keyed archives from the phone (replies, error descriptions, the
// capabilities it announces), read as the instruments connection reads them.
// What reads must archive with our own writer into bytes that read back and
// archive the same, as long as its texts are UTF-8 (the writer's input: we
// archive our own texts, never the phone's).
#include "fuzz_support.hpp"

#include "yolvara/ios/instruments/keyed_archive.hpp"

#include <variant>

namespace {

using namespace yolvara::ios;

bool valid_utf8(const std::string& text) {
    try {
        (void)Json(text).dump();
        return true;
    } catch (const Json::type_error&) {
        return false;
    }
}

bool texts_are_utf8(const ArchiveValue& value) {
    if (const auto* text = value.string()) return valid_utf8(*text);
    if (const auto* items = std::get_if<ArchiveArray>(&value.value)) {
        for (const ArchiveValue& item : *items) {
            if (!texts_are_utf8(item)) return false;
        }
    }
    if (const auto* members = value.dict()) {
        for (const ArchiveMember& member : *members) {
            if (!valid_utf8(member.key) || !texts_are_utf8(member.value)) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ArchiveValue value;
    try {
        value = unarchive(yolvara::fuzz::input(data, size));
    } catch (const ArchiveError&) {
        return 0;
    }
    (void)error_text(value);
    if (!texts_are_utf8(value)) return 0;
    const std::vector<std::uint8_t> bytes = archive(value);
    yolvara::fuzz::check(archive(unarchive(bytes)) == bytes, "an archive reads back different");
    return 0;
}
