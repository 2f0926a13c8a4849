/*
 * Replaces files through temporaries, sweeps up those left by dead processes, and reads whole
 * files. temporary_beside builds the names that parse_temporary_name takes apart again, so the two
 * must change together. remove_stale_temporaries relies on that parse: it leaves a file whose name
 * is rejected, and deletes an accepted one only if the process id in it no longer runs.
 */
#include "yolvara/system/atomic_file.hpp"

#include "yolvara/system/utf8_path.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

namespace yolvara::system {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t UNIQUE_HEX_DIGITS = 16;
constexpr std::uint64_t MAX_PROCESS_ID = 0xFFFFFFFF;  // 32 bits on every platform

// Lower case only, matching what %08x writes in temporary_beside.
bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

fs::path temporary_beside(const fs::path& target, const TemporaryNaming& naming) {
    std::random_device random;
    char unique[UNIQUE_HEX_DIGITS + 1];
    // Each draw is padded to eight digits, giving the 16 that the parser cuts from the end; the
    // buffer's extra byte holds the NUL.
    std::snprintf(unique, sizeof unique, "%08x%08x", random(), random());
    const std::string name = naming.prefix + utf8_from_path(target.filename()) + naming.infix +
                             std::to_string(current_process_id()) + "-" + unique + naming.suffix;
    return target.parent_path() / path_from_utf8(name);
}

void replace_file(const fs::path& target, std::string_view content, const TemporaryNaming& naming) {
    // If write or commit throws, the destructor of replacement removes the temporary.
    FileReplacement replacement(target, naming);
    replacement.write(content);
    replacement.commit();
}

std::optional<TemporaryName> parse_temporary_name(std::string_view name,
                                                  const TemporaryNaming& naming) {
    // The length check stops prefix and suffix from sharing characters: with "ab" and "bc", the
    // name "abc" passes both other tests but is too short.
    if (name.size() < naming.prefix.size() + naming.suffix.size() ||
        !name.starts_with(naming.prefix) || !name.ends_with(naming.suffix)) {
        return std::nullopt;
    }
    name.remove_prefix(naming.prefix.size());
    name.remove_suffix(naming.suffix.size());
    // From the end: 16 hex digits, '-', the process id, the infix, the target.
    if (name.size() < UNIQUE_HEX_DIGITS + 1) return std::nullopt;
    const std::string_view unique = name.substr(name.size() - UNIQUE_HEX_DIGITS);
    if (!std::all_of(unique.begin(), unique.end(), is_hex)) return std::nullopt;
    name.remove_suffix(UNIQUE_HEX_DIGITS);
    if (name.back() != '-') return std::nullopt;
    name.remove_suffix(1);
    // For "a.txt.tmp-42" this counts 2 digits; cutting them and the infix ".tmp-" leaves "a.txt".
    // The run takes every trailing digit, so an infix must not end in one.
    std::size_t digits = 0;
    while (digits < name.size() && is_digit(name[name.size() - 1 - digits])) ++digits;
    const std::string_view pid_text = name.substr(name.size() - digits);
    std::uint64_t pid = 0;
    const auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + digits, pid);
    if (digits == 0 || ec != std::errc() || pid > MAX_PROCESS_ID) return std::nullopt;
    name.remove_suffix(digits);
    if (!name.ends_with(naming.infix) || name.size() == naming.infix.size()) return std::nullopt;
    name.remove_suffix(naming.infix.size());
    return TemporaryName{std::string(name), static_cast<unsigned long>(pid)};
}

std::size_t remove_stale_temporaries(const fs::path& folder, const TemporaryNaming& naming,
                                     Depth depth, std::optional<std::string_view> target) {
    std::size_t removed = 0;
    const auto consider = [&](const fs::directory_entry& entry) {
        const auto parsed = parse_temporary_name(utf8_from_path(entry.path().filename()), naming);
        if (!parsed || (target && parsed->target != *target)) return;
        std::error_code ec;
        // is_regular_file follows links, so symlinks need their own test to be left alone.
        if (entry.is_symlink(ec) || !entry.is_regular_file(ec)) return;
        // A temporary of this process may still be in use by another thread.
        if (parsed->pid == current_process_id() || process_running(parsed->pid)) return;
        if (fs::remove(entry.path(), ec)) ++removed;
    };
    std::error_code ec;
    if (depth == Depth::subfolders) {
        // A folder that cannot be opened gives a count of 0; an error while advancing ends the
        // walk with the count so far.
        for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
             it.increment(ec)) {
            consider(*it);
        }
    } else {
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            consider(*it);
        }
    }
    return removed;
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

}  // namespace yolvara::system
