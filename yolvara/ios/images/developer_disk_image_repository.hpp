#pragma once
// Client for the public repository of developer disk images, read file by
// file through its raw-file endpoint: base + "/{ref}/{path}", one GET per
// payload, whole in memory, nothing cached. A client holds only its token and
// ref, both fixed at construction, so one client may serve any number of calls
// at the same time.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "yolvara/ios/images/image_errors.hpp"
#include "yolvara/ios/images/images.hpp"

namespace yolvara::disk_images {

inline constexpr std::string_view VERSION = "0.3.0";  // of this client

inline constexpr std::string_view DEFAULT_REF = "main";
inline constexpr std::string_view CRYPTEX_IMAGE_ROOT = "PersonalizedImages/Xcode_iOS_DDI_Cryptex";

struct CryptexPayload {
    std::string_view member;     // member of CryptexImage, as named in failures
    std::string_view file_name;  // under CRYPTEX_IMAGE_ROOT, as the build manifest declares it
};
// The cryptex payloads fetched after the build manifest, in fetch order.
inline constexpr std::array<CryptexPayload, 4> CRYPTEX_IMAGE_PAYLOADS{{
    {"image", "Image.dmg"},
    {"trustcache", "Image.dmg.trustcache"},
    {"cryptex_info", "Image.dmg.cryptex_info"},
    {"root_hash", "Image.dmg.root_hash"},
}};

// Raw-file base URL of the repository: the setting YOLVARA_DDI_URL, read on
// every fetch, trailing slashes dropped; empty when none is configured.
std::string REPO_RAW_URL_BASE();

class DeveloperDiskImageRepository {
  public:
    // A client reading revision `ref`; with a token (the empty one too) every
    // request carries "Authorization: Bearer <token>". Makes no request.
    static DeveloperDiskImageRepository create(
        std::optional<std::string> github_token = std::nullopt,
        std::string ref = std::string(DEFAULT_REF));
    explicit DeveloperDiskImageRepository(std::optional<std::string> github_token = std::nullopt,
                                          std::string ref = std::string(DEFAULT_REF));

    // Every fetch below may throw DeveloperDiskImageException,
    // GithubRateLimitExceededError, or http::HttpError when no answer comes.
    // A failure stops the operation before its later requests.

    // Requests the image, then its signature (always both); absent when the
    // image is.
    std::optional<DeveloperDiskImage> get_developer_disk_image(std::string_view version) const;
    // Image, build manifest, trust cache, in this order; absent ones stay absent.
    PersonalizedImage get_personalized_disk_image() const;
    // All five cryptex payloads, or a DeveloperDiskImageException naming every
    // missing member (sorted).
    CryptexImage get_cryptex_disk_image() const;

    const std::optional<std::string>& github_token() const { return _github_token; }
    const std::string& ref() const { return _ref; }

  private:
    std::optional<std::string> _github_token;
    std::string _ref;
};

}  // namespace yolvara::disk_images
