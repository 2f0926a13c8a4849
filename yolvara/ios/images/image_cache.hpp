#pragma once
// The downloaded developer disk image files, kept on disk so that a second
// phone or a second run does not fetch hundreds of megabytes again. Keyed by
// the repository ref and the file's repository path:
// <folder>/<ref>/<path>, with its SHA-256 in "<file>.sha256" beside it.
//
// A file is written under a temporary name, its digest recorded, and only
// then renamed into place; renaming is atomic, so another worker (another
// phone) never reads a half-written file. A temporary names its worker's
// process, so the temporaries of a worker killed part-way are swept away
// while those of live workers stay. A file whose digest is missing or
// does not match is fetched again. Two workers missing the same file at once
// both download it; the last rename wins and both copies are whole.
#include "yolvara/ios/images/developer_disk_image_repository.hpp"
#include "yolvara/ios/images/personalized_image.hpp"
#include "yolvara/system/http_client.hpp"
#include "yolvara/worker/progress.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace yolvara::ios {

inline constexpr std::string_view PERSONALIZED_IMAGE_ROOT =
    "PersonalizedImages/Xcode_iOS_DDI_Personalized";

class ImageCache {
  public:
    // Removes the temporaries that stores of ended processes left in
    // `folder`; creates nothing until the first download.
    explicit ImageCache(std::filesystem::path folder);

    // The file at repository path `path` of `repository`'s ref: from disk
    // when a whole copy is there, else fetched (and stored). std::nullopt when
    // the repository does not have it (nothing is stored then). Repository
    // failures propagate as the client throws them; a cache that cannot be
    // written still returns the fetched bytes. `download` hears of a fetch's
    // bytes as they come, and of nothing when the copy on disk serves.
    disk_images::Payload fetch(const disk_images::DeveloperDiskImageRepository& repository,
                               std::string_view path,
                               const http::ProgressCallback& download = {}) const;

    // Where the file of `ref` and `path` is kept. Every path component is
    // made safe for a file name ('/' inside the ref, "..", characters that
    // some systems refuse become %XX).
    std::filesystem::path file_for(std::string_view ref, std::string_view path) const;

  private:
    std::filesystem::path _folder;
};

// A fetch's bytes as `progress` hears of a download; empty for an empty
// sink. Refers to `progress`, which must outlive it.
http::ProgressCallback as_download(const worker::ProgressSink& progress);

// The SHA-256 digest of `bytes` in lower-case hex.
std::string sha256_hex(std::string_view bytes);

// The personalized image set through the cache: image, build manifest and
// trust cache of PERSONALIZED_IMAGE_ROOT, each file fetched reported to the
// source's progress as a download. A missing file is a DeviceError
// "DeveloperDiskImageNotFoundError", a repository failure a DeviceError
// "DeveloperDiskImageError" with the client's text, and no repository address
// a DeviceError of worker::NO_IMAGE_SOURCE_KIND.
PersonalizedImageSource cached_personalized_source(
    std::filesystem::path cache_folder, disk_images::DeveloperDiskImageRepository repository =
                                            disk_images::DeveloperDiskImageRepository());

}  // namespace yolvara::ios
