#pragma once
// Mounting the developer disk image on phones below iOS 17: look up, choose
// the image for the phone's version, upload it with its signature and mount,
// all on our own connection to the image mounter (the platform library's
// upload stops part-way on a phone reached over Wi-Fi).
#include "yolvara/ios/lockdown/lockdown_session.hpp"
#include "yolvara/worker/device_services.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yolvara::ios {

// The image and its signature, as the repository holds them for one version
// folder; nothing when it has no such folder. The source reports the files it
// downloads to `progress`.
struct LegacyImage {
    std::string image;
    std::string signature;
};
using LegacyImageSource = std::function<std::optional<LegacyImage>(
    const std::string& version, const worker::ProgressSink& progress)>;

// The folders to try for a phone's version, best first: the exact version,
// then lower ones of the same major version ("16.7.2" -> 16.7.2, 16.7.1,
// 16.7, 16.6, ..., 16.0). Empty when the text is not a dotted version.
std::vector<std::string> image_version_candidates(std::string_view product_version);

// Mounts the image that fits the session's phone. An image already mounted
// is its own outcome; a version the source has no image for fails with a
// message naming the version, an upload that fails with one naming the
// upload. `progress` hears of the source's downloads, the upload and the
// mount.
worker::MountResult mount_legacy_image(IosLockdownSession& session, const LegacyImageSource& source,
                                       const worker::ProgressSink& progress = {});

}  // namespace yolvara::ios
