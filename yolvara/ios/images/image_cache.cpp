#include "yolvara/ios/images/image_cache.hpp"

#include "yolvara/ios/images/detail/developer_disk_image_repository.hpp"
#include "yolvara/ios/images/image_errors.hpp"
#include "yolvara/system/atomic_file.hpp"
#include "yolvara/system/http_client.hpp"
#include "yolvara/system/utf8_path.hpp"
#include "yolvara/worker/device_services.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace yolvara::ios {
namespace {

namespace fs = std::filesystem;
using worker::DeviceError;

constexpr const char* DIGEST_SUFFIX = ".sha256";

bool plain_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

std::string safe_component(std::string_view text) {
    if (text.empty()) return "%";
    if (text == "." || text == "..") return text == "." ? "%2E" : "%2E%2E";
    std::string out;
    for (const char c : text) {
        if (plain_char(c)) {
            out += c;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            out += escaped;
        }
    }
    return out;
}

// A temporary of a store: "<file>.tmp-<pid>-<16 hex digits>".
const system::TemporaryNaming TEMPORARY_NAMING{};

// A temporary of the stores before temporaries named their process:
// "<file>.tmp-<16 hex digits>". No process writes one any more.
bool is_unowned_temporary(const std::string& name) {
    constexpr std::string_view INFIX = ".tmp-";
    constexpr std::size_t HEX_DIGITS = 16;
    if (name.size() <= INFIX.size() + HEX_DIGITS) return false;
    const std::string_view tail = std::string_view(name).substr(name.size() - HEX_DIGITS);
    return std::string_view(name).substr(name.size() - HEX_DIGITS - INFIX.size(), INFIX.size()) ==
               INFIX &&
           std::all_of(tail.begin(), tail.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes the temporaries that stores left when their worker was killed
// part-way (unplugged, quit); those being written by a live worker stay.
void sweep_temporaries(const fs::path& folder) {
    system::remove_stale_temporaries(folder, TEMPORARY_NAMING, system::Depth::subfolders);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        if (it->is_regular_file(ignored) && !it->is_symlink(ignored) &&
            is_unowned_temporary(system::utf8_from_path(it->path().filename()))) {
            fs::remove(it->path(), ignored);
        }
    }
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    fs::path out = path;
    out += std::string(suffix);
    return out;
}

// Stores `bytes` as `file`: data and digest under temporary names, each
// flushed to the disk, the digest renamed into place first, the data last, so
// a reader that finds the data finds a digest that was recorded for it (or,
// with a writer of other bytes in between, one that does not match and makes
// it fetch again). Whatever fails, no temporary file is left behind.
void store(const fs::path& file, std::string_view bytes) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return;
    try {
        system::FileReplacement data(file, TEMPORARY_NAMING);
        data.write(bytes);
        system::FileReplacement digest(with_suffix(file, DIGEST_SUFFIX), TEMPORARY_NAMING);
        digest.write(sha256_hex(bytes) + "\n");
        digest.commit();
        data.commit();
    } catch (const std::system_error&) {
        // The cache cannot be written: the fetched bytes still serve.
    }
}

// The cached bytes when the file and its digest are there and agree.
std::optional<std::string> whole_copy(const fs::path& file) {
    const auto recorded = system::read_file(with_suffix(file, DIGEST_SUFFIX));
    if (!recorded) return std::nullopt;
    auto bytes = system::read_file(file);
    if (!bytes) return std::nullopt;
    const std::string_view digest =
        std::string_view(*recorded).substr(0, recorded->find_first_of("\r\n"));
    if (sha256_hex(*bytes) != digest) return std::nullopt;
    return bytes;
}

}  // namespace

http::ProgressCallback as_download(const worker::ProgressSink& progress) {
    if (!progress) return {};
    return [&progress](std::uint64_t done, std::optional<std::uint64_t> total) {
        progress(worker::ProgressStage::download, done, total);
    };
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 hesaplanamadı");
    }
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        text += pair;
    }
    return text;
}

ImageCache::ImageCache(std::filesystem::path folder) : _folder(std::move(folder)) {
    sweep_temporaries(_folder);
}

fs::path ImageCache::file_for(std::string_view ref, std::string_view path) const {
    fs::path file = _folder / safe_component(ref);
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty()) file /= safe_component(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return file;
}

disk_images::Payload ImageCache::fetch(const disk_images::DeveloperDiskImageRepository& repository,
                                       std::string_view path,
                                       const http::ProgressCallback& download) const {
    const fs::path file = file_for(repository.ref(), path);
    if (auto cached = whole_copy(file)) return cached;
    disk_images::Payload fetched = disk_images::detail::_get_blob(repository, path, download);
    if (fetched) store(file, *fetched);
    return fetched;
}

PersonalizedImageSource cached_personalized_source(
    std::filesystem::path cache_folder, disk_images::DeveloperDiskImageRepository repository) {
    return [cache = ImageCache(std::move(cache_folder)),
            repository = std::move(repository)](const worker::ProgressSink& progress) {
        const http::ProgressCallback download = as_download(progress);
        const auto file = [&](std::string_view name) {
            const std::string path = std::string(PERSONALIZED_IMAGE_ROOT) + "/" + std::string(name);
            disk_images::Payload payload;
            try {
                payload = cache.fetch(repository, path, download);
            } catch (const disk_images::NoImageSourceError& e) {
                throw DeviceError(worker::NO_IMAGE_SOURCE_KIND, e.what());
            } catch (const disk_images::DeveloperDiskImageException& e) {
                throw DeviceError("DeveloperDiskImageError", e.what());
            } catch (const http::HttpError& e) {
                throw DeviceError("DeveloperDiskImageError",
                                  std::string("Geliştirici disk imajı indirilemedi: ") + e.what());
            }
            if (!payload) {
                throw DeviceError("DeveloperDiskImageNotFoundError",
                                  "Kişiselleştirilmiş geliştirici disk imajı bulunamadı: " + path);
            }
            return std::move(*payload);
        };
        PersonalizedImageFiles files;
        files.build_manifest = file("BuildManifest.plist");
        files.trust_cache = file("Image.dmg.trustcache");
        files.image = file("Image.dmg");
        return files;
    };
}

}  // namespace yolvara::ios
