/*
 * Hashes the page files and clears the web engine's caches when the hash differs from the one kept
 * in a marker file in the storage folder. The sorted list from page_files fixes the order in which
 * page_digest feeds names and contents to SHA-256; the same files in another order would give
 * another digest. _clear_stale_ui_cache compares, deletes, then writes the new marker.
 */
#include "yolvara/app/ui_cache.hpp"

#include "yolvara/app/detail/ui_cache.hpp"

#include "yolvara/system/atomic_file.hpp"
#include "yolvara/system/utf8_path.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>

namespace yolvara::app {
namespace fs = std::filesystem;
namespace {

constexpr const char* MARKER = "ui.hash";

// The last dot decides: "app.min.js" counts as ".js", while "app.js.map" and "page.HTML" are
// refused.
bool is_page_file(const fs::path& file) {
    const std::string name = system::utf8_from_path(file.filename());
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;  // no suffix, or only a leading dot
    const std::string suffix = name.substr(dot);
    return suffix == ".html" || suffix == ".js" || suffix == ".css";
}

// One path component lower-cased. UTF-8 bytes compare in code point order;
// letters beyond ASCII keep their case (page file names are ASCII).
std::string lowered(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Comparing lists puts "a/z.js" before "a-b/c.js", since "a" is a prefix of "a-b"; as plain text
// '-' would sort before '/'.
std::vector<std::string> sort_key(const fs::path& relative) {
    std::vector<std::string> key;
    for (const auto& part : relative) key.push_back(lowered(system::utf8_from_path(part)));
    return key;
}

std::string relative_text(const fs::path& relative) {
    std::string out;
    for (const auto& part : relative) {
        if (!out.empty()) out += '/';
        out += system::utf8_from_path(part);
    }
    return out;
}

}  // namespace

std::vector<fs::path> page_files(const fs::path& ui) {
    std::vector<fs::path> files;
    std::error_code ec;
    // A missing folder sets ec, so the list comes back empty and nothing is thrown.
    for (fs::recursive_directory_iterator it(ui, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec) && is_page_file(it->path())) {
            files.push_back(it->path().lexically_relative(ui));
        }
    }
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        const auto ka = sort_key(a);
        const auto kb = sort_key(b);
        // "App.js" and "app.js" have equal keys; comparing the paths themselves then fixes their
        // order.
        return ka != kb ? ka < kb : a < b;
    });
    return files;
}

std::optional<std::string> page_digest(const fs::path& ui) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    for (const auto& relative : page_files(ui)) {
        const std::string name = relative_text(relative);
        EVP_DigestUpdate(ctx.get(), name.data(), name.size());
        std::ifstream in(ui / relative, std::ios::binary);
        if (!in) return std::nullopt;
        std::array<char, 65536> buf{};
        while (in) {
            in.read(buf.data(), buf.size());
            // A read that meets the end of the file fails but can still deliver bytes: 70,000
            // bytes arrive as 65,536 and then 4,464.
            if (in.gcount() > 0)
                EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
        }
        if (in.bad()) return std::nullopt;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return std::nullopt;
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        // High half first: byte 0x3F becomes "3f", so the 32 bytes of SHA-256 give 64 characters.
        hex += HEX[digest[i] >> 4];
        hex += HEX[digest[i] & 0xF];
    }
    return hex;
}

std::vector<fs::path> engine_cache_folders(const fs::path& storage) {
    const fs::path profile = storage / "EBWebView" / "Default";
    return {profile / "Cache", profile / "Code Cache", profile / "Service Worker"};
}

namespace detail {

// Returns false when the digest matched and nothing was touched, true after a clearing pass.
bool _clear_stale_ui_cache(const fs::path& ui, const fs::path& storage) {
    const auto digest = page_digest(ui);
    const fs::path marker = storage / MARKER;
    if (digest) {
        std::ifstream in(marker, std::ios::binary);
        const std::string current((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        // A marker that could not be opened leaves failbit set, so a first start skips the
        // comparison and clears.
        if (in.good() || in.eof()) {
            if (current == *digest) return false;
        }
    }
    // Also reached without a digest: the pages cannot then be shown to be unchanged.
    for (const auto& folder : engine_cache_folders(storage)) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    std::error_code ec;
    fs::create_directories(storage, ec);
    // A page file that could not be read leaves no new marker, and neither
    // does a marker that cannot be written: the next start checks again.
    if (digest) {
        system::remove_stale_temporaries(storage, {}, system::Depth::folder, MARKER);
        try {
            // Written after the deletion: if the program ends in between, the old marker still
            // differs and the next start clears again.
            system::replace_file(marker, *digest);
        } catch (const std::system_error&) {
        }
    }
    return true;
}

}  // namespace detail

}  // namespace yolvara::app
