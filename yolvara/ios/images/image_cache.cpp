#include "yolvara/ios/images/image_cache.hpp"

#include "yolvara/ios/images/detail/developer_disk_image_repository.hpp"
#include "yolvara/ios/images/image_errors.hpp"
#include "yolvara/system/http_client.hpp"
#include "yolvara/worker/device_services.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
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

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

bool write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return static_cast<bool>(out);
}

std::string random_suffix() {
    std::random_device source;
    char text[32];
    std::snprintf(text, sizeof text, ".tmp-%08x%08x", source(), source());
    return text;
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    fs::path out = path;
    out += std::string(suffix);
    return out;
}

// Stores `bytes` as `file`: data and digest under temporary names, the
// digest renamed into place first, the data last, so a reader that finds the
// data finds a digest that was recorded for it (or, with a writer of other
// bytes in between, one that does not match and makes it fetch again).
void store(const fs::path& file, std::string_view bytes) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return;
    const std::string suffix = random_suffix();
    const fs::path data_tmp = with_suffix(file, suffix);
    const fs::path digest_file = with_suffix(file, DIGEST_SUFFIX);
    const fs::path digest_tmp = with_suffix(digest_file, suffix);
    const bool written =
        write_file(data_tmp, bytes) && write_file(digest_tmp, sha256_hex(bytes) + "\n");
    if (written) {
        fs::rename(digest_tmp, digest_file, ec);
        if (!ec) fs::rename(data_tmp, file, ec);
    }
    // Whatever failed, no temporary file is left behind.
    fs::remove(data_tmp, ec);
    fs::remove(digest_tmp, ec);
}

// The cached bytes when the file and its digest are there and agree.
std::optional<std::string> whole_copy(const fs::path& file) {
    const auto recorded = read_file(with_suffix(file, DIGEST_SUFFIX));
    if (!recorded) return std::nullopt;
    auto bytes = read_file(file);
    if (!bytes) return std::nullopt;
    const std::string_view digest =
        std::string_view(*recorded).substr(0, recorded->find_first_of("\r\n"));
    if (sha256_hex(*bytes) != digest) return std::nullopt;
    return bytes;
}

}  // namespace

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
                                       std::string_view path) const {
    const fs::path file = file_for(repository.ref(), path);
    if (auto cached = whole_copy(file)) return cached;
    disk_images::Payload fetched = disk_images::detail::_get_blob(repository, path);
    if (fetched) store(file, *fetched);
    return fetched;
}

PersonalizedImageSource cached_personalized_source(
    std::filesystem::path cache_folder, disk_images::DeveloperDiskImageRepository repository) {
    return [cache = ImageCache(std::move(cache_folder)), repository = std::move(repository)] {
        const auto file = [&](std::string_view name) {
            const std::string path = std::string(PERSONALIZED_IMAGE_ROOT) + "/" + std::string(name);
            disk_images::Payload payload;
            try {
                payload = cache.fetch(repository, path);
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
