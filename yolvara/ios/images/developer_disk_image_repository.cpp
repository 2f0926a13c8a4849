/*
 * Turns each repository file into one GET and sorts the answer into a payload, an absence or an
 * exception. The public operations build a path, hand it to _get_blob, and differ mainly in how
 * they treat an absent file: the versioned image disappears as a whole, the personalized set keeps
 * the gap, and the cryptex set fails. raise_for_answer picks the exception for statuses other than
 * 200 and 404, separating a used-up rate limit from other refusals. The operations run their
 * requests one after another and keep no state between calls.
 */
#include "yolvara/ios/images/developer_disk_image_repository.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "yolvara/ios/images/detail/developer_disk_image_repository.hpp"
#include "yolvara/ios/images/local_time.hpp"
#include "yolvara/system/http_client.hpp"
#include "yolvara/system/settings.hpp"

namespace yolvara::disk_images {
namespace {

// Same text as PERSONALIZED_IMAGE_ROOT in image_cache.hpp, which the cache uses for its own
// fetches; a change of folder has to be made in both.
constexpr std::string_view PERSONALIZED_ROOT = "PersonalizedImages/Xcode_iOS_DDI_Personalized";
constexpr std::string_view CRYPTEX_BUILD_MANIFEST = "BuildManifest.plist";

// Payloads run to hundreds of MB, so there is no total time limit: a request
// fails only when the connection cannot be made or the transfer stalls.
http::Options request_options() {
    http::Options options;
    options.connect_timeout = std::chrono::seconds(30);
    // The two low-speed values work as a pair: the rate is the floor, the time is how long a
    // transfer may stay below it.
    options.low_speed_bytes_per_s = 1024;
    options.low_speed_time = std::chrono::seconds(60);
    return options;
}

// Adds one slash without looking at either side, so "base/" and "main" would give "base//main".
// That is why REPO_RAW_URL_BASE strips trailing slashes.
std::string join(std::string_view a, std::string_view b) {
    std::string path(a);
    path += '/';
    path += b;
    return path;
}

// A whole number as the header carries it: optional sign, digits, nothing else.
std::optional<std::int64_t> whole_number(std::string_view text) {
    // std::from_chars takes a minus but no plus, so a leading plus is dropped first: "+5" gives 5,
    // while "++5" is refused by the next check.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The error covers text without digits and values beyond 64 bits; the end check refuses
    // leftovers such as "12abc", which would otherwise read as 12.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

[[noreturn]] void raise_for_answer(std::string_view path, const http::Response& response) {
    const long status = response.status;
    // A 403 can also mean plain refusal, so the status alone proves no rate limit. Only a
    // remaining count of 0 does; with "12", or no such header, control falls through to the
    // general failure below.
    if (status == 403 || status == 429) {
        const auto remaining = response.header("x-ratelimit-remaining");
        if (remaining && whole_number(*remaining) == 0) {
            const auto reset = response.header("x-ratelimit-reset");
            const auto reset_s = reset ? whole_number(*reset) : std::nullopt;
            // A reset value can parse and still have no local form, for instance past the year
            // 9999; it is then quoted as unreadable like one that did not parse.
            const auto local = reset_s ? format_local_time(*reset_s) : std::nullopt;
            if (local) {
                throw GithubRateLimitExceededError("GitHub: rate limit exceeded. Wait until " +
                                                   *local + " or use a custom GitHub access token");
            }
            // The limit is used up all the same; only the moment it resets is unknown.
            const std::string what = reset ? "unreadable x-ratelimit-reset \"" + *reset + "\""
                                           : std::string("no x-ratelimit-reset");
            throw GithubRateLimitExceededError("GitHub: rate limit exceeded (" + what +
                                               "). Wait or use a custom GitHub access token");
        }
    }
    throw DeveloperDiskImageException("GitHub: request for " + std::string(path) +
                                      " failed: " + std::to_string(status));
}

}  // namespace

std::string REPO_RAW_URL_BASE() {
    std::string base = settings::ddi_url();
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

DeveloperDiskImageRepository DeveloperDiskImageRepository::create(
    std::optional<std::string> github_token, std::string ref) {
    return DeveloperDiskImageRepository(std::move(github_token), std::move(ref));
}

DeveloperDiskImageRepository::DeveloperDiskImageRepository(std::optional<std::string> github_token,
                                                           std::string ref)
    : _github_token(std::move(github_token)), _ref(std::move(ref)) {}

namespace detail {

Payload _get_blob(const DeveloperDiskImageRepository& repository, std::string_view path,
                  const http::ProgressCallback& progress) {
    const std::string base = REPO_RAW_URL_BASE();
    // Checked before a request is made. NoImageSourceError derives from
    // DeveloperDiskImageException, so a caller that tells them apart must catch it first.
    if (base.empty()) {
        throw NoImageSourceError(
            "Geliştirici disk imajı deposunun adresi ayarlanmamış: Ayarlar'dan deponun adresini "
            "girin.");
    }
    const std::string url = join(join(base, repository.ref()), path);
    const auto& token = repository.github_token();
    http::Headers headers{{"Accept", "*/*"}};
    if (token) headers.push_back({"Authorization", "Bearer " + *token});

    http::Options options = request_options();
    options.progress = progress;
    http::Response response = http::get(url, headers, options);
    // Absence is an ordinary answer here, so it must be taken out before raise_for_answer, which
    // always throws.
    if (response.status == 404) return std::nullopt;
    if (response.status != 200) raise_for_answer(path, response);
    // The body is a member, not a local variable, so without std::move the return would copy the
    // whole payload.
    return std::move(response.body);
}

}  // namespace detail

std::optional<DeveloperDiskImage> DeveloperDiskImageRepository::get_developer_disk_image(
    std::string_view version) const {
    const std::string folder = join("DeveloperDiskImages", version);
    Payload image = detail::_get_blob(*this, join(folder, "DeveloperDiskImage.dmg"));
    Payload signature = detail::_get_blob(*this, join(folder, "DeveloperDiskImage.dmg.signature"));
    // Tested only after both requests, so a failing signature request throws even when the image
    // is absent.
    if (!image) return std::nullopt;
    return DeveloperDiskImage{std::move(*image), std::move(signature)};
}

PersonalizedImage DeveloperDiskImageRepository::get_personalized_disk_image() const {
    PersonalizedImage result;
    result.image = detail::_get_blob(*this, join(PERSONALIZED_ROOT, "Image.dmg"));
    result.build_manifest =
        detail::_get_blob(*this, join(PERSONALIZED_ROOT, "BuildManifest.plist"));
    result.trustcache = detail::_get_blob(*this, join(PERSONALIZED_ROOT, "Image.dmg.trustcache"));
    return result;
}

CryptexImage DeveloperDiskImageRepository::get_cryptex_disk_image() const {
    CryptexImage result;
    std::vector<std::string_view> missing;
    // Notes an absent payload instead of throwing, so that one failure can name them all.
    // Exceptions from _get_blob still pass through and end the operation at once.
    const auto fetch = [&](std::string_view member, std::string_view file_name, std::string& into) {
        Payload payload = detail::_get_blob(*this, join(CRYPTEX_IMAGE_ROOT, file_name));
        if (payload) {
            into = std::move(*payload);
        } else {
            missing.push_back(member);
        }
    };
    fetch("build_manifest", CRYPTEX_BUILD_MANIFEST, result.build_manifest);
    for (const auto& [member, file_name] : CRYPTEX_IMAGE_PAYLOADS) {
        // root_hash is the fallback branch: a new entry in CRYPTEX_IMAGE_PAYLOADS needs its own
        // case here, or its bytes would overwrite the root hash.
        std::string& into = member == "image"          ? result.image
                            : member == "trustcache"   ? result.trustcache
                            : member == "cryptex_info" ? result.cryptex_info
                                                       : result.root_hash;
        fetch(member, file_name, into);
    }
    if (!missing.empty()) {
        // Without sorting, names would come in fetch order: root_hash and cryptex_info missing
        // reads "cryptex_info, root_hash" either way, but image and build_manifest would swap.
        std::sort(missing.begin(), missing.end());
        std::string message = "not published under " + std::string(CRYPTEX_IMAGE_ROOT) + ": ";
        for (size_t i = 0; i < missing.size(); ++i) {
            if (i > 0) message += ", ";
            message += missing[i];
        }
        throw DeveloperDiskImageException(message);
    }
    return result;
}

}  // namespace yolvara::disk_images
