/*
 * Puts a developer disk image on the phone unless one is mounted already. The phone is asked
 * first, so no image is fetched for nothing; then the phone's version becomes a list of folder
 * names, the source is tried with each until one yields an image, and that image is uploaded and
 * mounted. The three requests go through one MounterSession, and the upload has to finish before
 * the mount request, which names only a staging path and the signature. Failures leave as
 * DeviceError, with a locked phone told apart from the rest at each step.
 */
#include "yolvara/ios/legacy/legacy_image.hpp"

#include "yolvara/ios/base/mounter_session.hpp"
#include "yolvara/ios/base/plist_json.hpp"
#include "yolvara/ios/lockdown/errors.hpp"
#include "yolvara/ios/lockdown/service_stream.hpp"

#include <charconv>

namespace yolvara::ios {
namespace {

constexpr const char* IMAGE_TYPE = "Developer";
constexpr const char* STAGING_PATH = "/private/var/mobile/Media/PublicStaging/staging.dimage";
constexpr const char* MOUNTER_SERVICE = "com.apple.mobile.mobile_image_mounter";

// Splits "16.7.2" into {16, 7, 2}. One bad part voids the whole result, so callers need only test
// for empty: "16..2", "16.", "16.x" and a number too large for int all give {}.
std::vector<int> dotted_numbers(std::string_view text) {
    std::vector<int> out;
    while (!text.empty()) {
        const std::size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        int value = 0;
        const auto res = std::from_chars(part.data(), part.data() + part.size(), value);
        // from_chars stops quietly at the first non-digit, so the end pointer is compared too;
        // without that "7b" would pass as 7. It also reads a minus sign, hence the test for
        // negatives.
        if (part.empty() || res.ec != std::errc() || res.ptr != part.data() + part.size() ||
            value < 0) {
            return {};
        }
        out.push_back(value);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
        // Text that ends in a dot would otherwise leave the loop as if it were complete.
        if (text.empty()) return {};
    }
    return out;
}

DeviceError locked_error() {
    return {"DeviceLockedError", "iPhone kilitli: kilidini açıp yeniden deneyin"};
}

plist_t request(const char* command) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "Command", plist_new_string(command));
    plist_dict_set_item(dict, "ImageType", plist_new_string(IMAGE_TYPE));
    return dict;
}

plist_t data_node(std::string_view bytes) {
    return plist_new_data(bytes.data(), bytes.size());
}

// Whether a lookup answer shows a mounted developer image: a non-empty
// signature list.
bool shows_mounted(plist_t answer) {
    const plist_t signatures = answer ? plist_dict_get_item(answer, "ImageSignature") : nullptr;
    if (!signatures) return false;
    if (plist_get_node_type(signatures) == PLIST_ARRAY) return plist_array_get_size(signatures) > 0;
    return plist_get_node_type(signatures) == PLIST_DATA;
}

// Throws when the phone answers with an error, so false means that the phone answered and showed
// no image. The mount step relies on this when it asks a second time.
bool lookup_mounted(MounterSession& mounter) {
    const PlistPtr answer = mounter.call(request("LookupImage"));
    if (const auto error = dict_string(answer.get(), "Error")) {
        if (*error == "DeviceLocked") throw locked_error();
        throw DeviceError(MOUNT_ERROR_KIND, "Disk imajı sorgulanamadı: " + *error);
    }
    return shows_mounted(answer.get());
}

// The upload with our own transfer, the whole image whatever the connection.
void upload(MounterSession& mounter, const LegacyImage& image,
            const worker::ProgressSink& progress) {
    plist_t receive = request("ReceiveBytes");
    plist_dict_set_item(receive, "ImageSize", plist_new_uint(image.image.size()));
    plist_dict_set_item(receive, "ImageSignature", data_node(image.signature));
    const PlistPtr answer = mounter.upload(receive, image.image, progress);
    if (const auto error = dict_string(answer.get(), "Error")) {
        if (*error == "DeviceLocked") throw locked_error();
        const std::string detail = dict_string(answer.get(), "DetailedError").value_or("");
        throw DeviceError(MOUNT_ERROR_KIND, "Geliştirici disk imajı yüklenemedi: " + *error +
                                                (detail.empty() ? "" : " (" + detail + ")"));
    }
    // A missing Status compares unequal as well, so an answer with neither Error nor Status counts
    // as a failed upload.
    if (dict_string(answer.get(), "Status") != "Complete") {
        throw DeviceError(MOUNT_ERROR_KIND, "iPhone disk imajı yüklemesini tamamlamadı");
    }
}

}  // namespace

std::vector<std::string> image_version_candidates(std::string_view product_version) {
    const std::vector<int> v = dotted_numbers(product_version);
    if (v.empty()) return {};
    const std::string major = std::to_string(v[0]);
    std::vector<std::string> out;
    // A bare "16" is tried as "16" and then "16.0", with no lower minor to fall back to.
    if (v.size() == 1) {
        out.push_back(major);
        out.push_back(major + ".0");
        return out;
    }
    const std::string minor = major + "." + std::to_string(v[1]);
    // Counts the patch down to 1, since patch 0 is written without a third part: "16.7.0" starts
    // at "16.7". Parts after the third are ignored.
    for (int patch = v.size() > 2 ? v[2] : 0; patch > 0; --patch) {
        out.push_back(minor + "." + std::to_string(patch));
    }
    out.push_back(minor);
    for (int m = v[1] - 1; m >= 0; --m) out.push_back(major + "." + std::to_string(m));
    return out;
}

worker::MountResult mount_legacy_image(IosLockdownSession& session, const LegacyImageSource& source,
                                       const worker::ProgressSink& progress) {
    // The lambda holds the session by reference, so the session must outlive the mounter.
    MounterSession mounter([&session] { return ServiceStream::open(session, MOUNTER_SERVICE); });
    if (lookup_mounted(mounter)) return worker::MountResult::already_mounted;

    const std::string version = session.ios_version();
    std::optional<LegacyImage> image;
    // Stops at the first folder that has an image. A version that cannot be parsed gives no
    // candidates and ends in the same not-found error.
    for (const std::string& candidate : image_version_candidates(version)) {
        image = source(candidate, progress);
        if (image) break;
    }
    if (!image) {
        throw DeviceError("DeveloperDiskImageNotFoundError",
                          "iOS " + version + " için geliştirici disk imajı bulunamadı");
    }
    // Checked before the upload because both the upload and the mount request carry the signature.
    if (image->signature.empty()) {
        throw DeviceError(
            "DeveloperDiskImageError",
            "iOS " + version + " için geliştirici disk imajının imzası kullanılamıyor");
    }
    upload(mounter, *image, progress);

    // An empty std::function throws when called, and the default for progress is an empty one.
    if (progress) progress(worker::ProgressStage::mount, 0, std::nullopt);
    plist_t mount = request("MountImage");
    plist_dict_set_item(mount, "ImagePath", plist_new_string(STAGING_PATH));
    plist_dict_set_item(mount, "ImageSignature", data_node(image->signature));
    const PlistPtr answer = mounter.call(mount, MOUNT_TIMEOUT);
    const auto error = dict_string(answer.get(), "Error");
    if (!error) return worker::MountResult::mounted;
    const std::string detail = dict_string(answer.get(), "DetailedError").value_or("");
    // A second mount is refused; that the image is there is all we need.
    if (detail.find("already mounted") != std::string::npos)
        return worker::MountResult::already_mounted;
    // This error alone does not tell whether an image is there, so the phone is asked again; if it
    // shows one, the goal is met whatever refused this mount.
    if (*error == "ImageMountFailed" && lookup_mounted(mounter)) {
        return worker::MountResult::already_mounted;
    }
    if (*error == "DeviceLocked") throw locked_error();
    throw DeviceError("ImageMountError", "Geliştirici disk imajı bağlanamadı: " + *error +
                                             (detail.empty() ? "" : " (" + detail + ")"));
}

}  // namespace yolvara::ios
