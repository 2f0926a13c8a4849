#include "yolvara/ios/legacy/legacy_image.hpp"

#include "yolvara/ios/base/plist_json.hpp"
#include "yolvara/ios/lockdown/errors.hpp"

#include <libimobiledevice/mobile_image_mounter.h>

#include <charconv>
#include <cstring>
#include <limits>

namespace yolvara::ios {
namespace {

constexpr const char* IMAGE_TYPE = "Developer";
constexpr const char* STAGING_PATH = "/private/var/mobile/Media/PublicStaging/staging.dimage";
constexpr const char* MOUNTER_SERVICE = "com.apple.mobile.mobile_image_mounter";

struct MounterFree {
    void operator()(mobile_image_mounter_client_t c) const noexcept {
        mobile_image_mounter_hangup(c);
        mobile_image_mounter_free(c);
    }
};
using Mounter = std::unique_ptr<std::remove_pointer_t<mobile_image_mounter_client_t>, MounterFree>;

std::vector<int> dotted_numbers(std::string_view text) {
    std::vector<int> out;
    while (!text.empty()) {
        const std::size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        int value = 0;
        const auto res = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || res.ec != std::errc() || res.ptr != part.data() + part.size() ||
            value < 0) {
            return {};
        }
        out.push_back(value);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
        if (text.empty()) return {};
    }
    return out;
}

DeviceError mounter_error(mobile_image_mounter_error_t code, std::string_view doing) {
    if (code == MOBILE_IMAGE_MOUNTER_E_DEVICE_LOCKED) {
        return {"DeviceLockedError", "iPhone kilitli: kilidini açıp yeniden deneyin"};
    }
    if (code == MOBILE_IMAGE_MOUNTER_E_CONN_FAILED) {
        return {"ConnectionFailedError",
                std::string(doing) + " başarısız: iPhone bağlantısı koptu"};
    }
    return {"ImageMountError", std::string(doing) + " başarısız (" + std::to_string(code) + ")"};
}

// Whether a lookup answer shows a mounted developer image: a non-empty
// signature list.
bool shows_mounted(plist_t answer) {
    const plist_t signatures = answer ? plist_dict_get_item(answer, "ImageSignature") : nullptr;
    if (!signatures) return false;
    if (plist_get_node_type(signatures) == PLIST_ARRAY) return plist_array_get_size(signatures) > 0;
    return plist_get_node_type(signatures) == PLIST_DATA;
}

bool lookup_mounted(mobile_image_mounter_client_t mounter) {
    plist_t raw = nullptr;
    const auto err = mobile_image_mounter_lookup_image(mounter, IMAGE_TYPE, &raw);
    PlistPtr answer(raw);
    if (err != MOBILE_IMAGE_MOUNTER_E_SUCCESS) throw mounter_error(err, "Disk imajı sorgulama");
    if (const auto error = dict_string(answer.get(), "Error")) {
        throw DeviceError("ImageMountError", "Disk imajı sorgulanamadı: " + *error);
    }
    return shows_mounted(answer.get());
}

struct Upload {
    const std::string* bytes;
    std::size_t offset = 0;
};

ssize_t feed(void* buffer, size_t length, void* user_data) {
    auto& up = *static_cast<Upload*>(user_data);
    const std::size_t n = std::min(length, up.bytes->size() - up.offset);
    std::memcpy(buffer, up.bytes->data() + up.offset, n);
    up.offset += n;
    return static_cast<ssize_t>(n);
}

}  // namespace

std::vector<std::string> image_version_candidates(std::string_view product_version) {
    const std::vector<int> v = dotted_numbers(product_version);
    if (v.empty()) return {};
    const std::string major = std::to_string(v[0]);
    std::vector<std::string> out;
    if (v.size() == 1) {
        out.push_back(major);
        out.push_back(major + ".0");
        return out;
    }
    const std::string minor = major + "." + std::to_string(v[1]);
    for (int patch = v.size() > 2 ? v[2] : 0; patch > 0; --patch) {
        out.push_back(minor + "." + std::to_string(patch));
    }
    out.push_back(minor);
    for (int m = v[1] - 1; m >= 0; --m) out.push_back(major + "." + std::to_string(m));
    return out;
}

worker::MountResult mount_legacy_image(IosLockdownSession& session,
                                       const LegacyImageSource& source) {
    ServiceDescriptor descriptor = session.start_service(MOUNTER_SERVICE);
    mobile_image_mounter_client_t raw = nullptr;
    const auto opened = mobile_image_mounter_new(session.device(), descriptor.get(), &raw);
    Mounter mounter(raw);
    if (opened != MOBILE_IMAGE_MOUNTER_E_SUCCESS || !mounter) {
        throw mounter_error(opened, "Disk imajı hizmetine bağlanma");
    }
    if (lookup_mounted(mounter.get())) return worker::MountResult::already_mounted;

    const std::string version = session.ios_version();
    std::optional<LegacyImage> image;
    for (const std::string& candidate : image_version_candidates(version)) {
        image = source(candidate);
        if (image) break;
    }
    if (!image) {
        throw DeviceError("DeveloperDiskImageNotFoundError",
                          "iOS " + version + " için geliştirici disk imajı bulunamadı");
    }
    if (image->signature.empty() ||
        image->signature.size() > std::numeric_limits<std::uint16_t>::max()) {
        throw DeviceError(
            "DeveloperDiskImageError",
            "iOS " + version + " için geliştirici disk imajının imzası kullanılamıyor");
    }
    const auto sig_size = static_cast<std::uint16_t>(image->signature.size());

    Upload upload{&image->image};
    const auto sent =
        mobile_image_mounter_upload_image(mounter.get(), IMAGE_TYPE, image->image.size(),
                                          image->signature.data(), sig_size, &feed, &upload);
    if (sent != MOBILE_IMAGE_MOUNTER_E_SUCCESS) throw mounter_error(sent, "Disk imajı yükleme");

    plist_t raw_answer = nullptr;
    const auto mounted = mobile_image_mounter_mount_image(
        mounter.get(), STAGING_PATH, image->signature.data(), sig_size, IMAGE_TYPE, &raw_answer);
    PlistPtr answer(raw_answer);
    if (mounted != MOBILE_IMAGE_MOUNTER_E_SUCCESS)
        throw mounter_error(mounted, "Disk imajı bağlama");
    const auto error = dict_string(answer.get(), "Error");
    if (!error) return worker::MountResult::mounted;
    const std::string detail = dict_string(answer.get(), "DetailedError").value_or("");
    // A second mount is refused; that the image is there is all we need.
    if (detail.find("already mounted") != std::string::npos)
        return worker::MountResult::already_mounted;
    if (*error == "ImageMountFailed" && lookup_mounted(mounter.get())) {
        return worker::MountResult::already_mounted;
    }
    if (*error == "DeviceLocked") throw mounter_error(MOBILE_IMAGE_MOUNTER_E_DEVICE_LOCKED, "");
    throw DeviceError("ImageMountError", "Geliştirici disk imajı bağlanamadı: " + *error +
                                             (detail.empty() ? "" : " (" + detail + ")"));
}

}  // namespace yolvara::ios
