// Keyed archives from the phone (replies, error descriptions, the
// capabilities it announces), read as the instruments connection reads them.
// What reads must archive with our own writer into bytes that read back and
// archive the same.
#include "fuzz_support.hpp"

#include "yolvara/ios/instruments/keyed_archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace yolvara::ios;
    ArchiveValue value;
    try {
        value = unarchive(yolvara::fuzz::input(data, size));
    } catch (const ArchiveError&) {
        return 0;
    }
    (void)error_text(value);
    const std::vector<std::uint8_t> bytes = archive(value);
    yolvara::fuzz::check(archive(unarchive(bytes)) == bytes, "an archive reads back different");
    return 0;
}
