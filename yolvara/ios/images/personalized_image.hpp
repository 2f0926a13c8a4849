#pragma once
// Mounting the personalized developer disk image on iOS 17+ phones through
// the image mounter reached by service discovery (after its check-in): look
// up, check Developer Mode, reuse the ticket the phone holds for the image or
// get one signed for its nonce, upload, mount with the trust cache.
//
// Failures are worker::DeviceErrors: "DeveloperModeDisabledError" when
// Developer Mode is off, "DeviceLockedError" for a locked phone,
// "ConnectionFailedError" when the phone ends the connection or does not
// answer in time, "TssError" from the signing service, "DeveloperDiskImage..."
// for image files that do not serve, "ImageMountError" for other refusals.
#include "yolvara/ios/base/mounter_session.hpp"
#include "yolvara/ios/images/personalized_signing.hpp"
#include "yolvara/worker/device_services.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace yolvara::ios {

inline constexpr const char* MOUNTER_SHIM_SERVICE =
    "com.apple.mobile.mobile_image_mounter.shim.remote";

// What the phone's discovery says of it. The board and chip are only a
// fallback for the mounter's own PersonalizationIdentifiers.
struct PhoneIds {
    std::uint64_t ecid = 0;  // UniqueChipID
    std::optional<std::uint64_t> board_id;
    std::optional<std::uint64_t> chip_id;
};

// The image set's files, as bytes.
struct PersonalizedImageFiles {
    std::string image;
    std::string build_manifest;
    std::string trust_cache;
};
// Called only when the phone needs the image (not when it is mounted
// already), with the mount's progress for the files it downloads; may throw
// DeviceError.
using PersonalizedImageSource =
    std::function<PersonalizedImageFiles(const worker::ProgressSink& progress)>;

// The whole sequence, with a Hangup at the end whatever the outcome. An image
// that is already mounted, in any form the phone reports it, is
// MountResult::already_mounted. `open_mounter` gives a stream checked in and
// ready for the mounter's protocol, and is called again when the phone drops
// the connection after a manifest query that found no ticket. `progress`
// hears of the source's downloads, the upload and the mount.
worker::MountResult mount_personalized_image(const MounterFactory& open_mounter,
                                             const PhoneIds& ids,
                                             const PersonalizedImageSource& source,
                                             const TssOptions& tss = {},
                                             const worker::ProgressSink& progress = {});

// The SHA-384 digest of `bytes` (48 bytes), as the phone keys its tickets.
std::string sha384(std::string_view bytes);

}  // namespace yolvara::ios
