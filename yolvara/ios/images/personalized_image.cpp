/*
 * Brings a phone to the point where its personalized disk image is mounted, stopping early when it
 * already is. mount_personalized_image drives one MounterSession through the steps: look up, check
 * Developer Mode, read the identifiers, get the files, obtain a ticket, upload, mount. The order
 * matters, because the cheap questions come before the large download and both upload and mount
 * need the ticket. Helpers turn the phone's error answers into DeviceError, except "already
 * mounted", which counts as a result. Some steps may replace the session's connection, and later
 * steps continue on the new one.
 */
#include "yolvara/ios/images/personalized_image.hpp"

#include "yolvara/ios/base/plist_json.hpp"
#include "yolvara/system/uuid.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace yolvara::ios {
namespace {

using worker::DeviceError;
using worker::MountResult;

// ImageType in the lookup, upload and mount requests. The personalization queries use the other
// name, and held_ticket sends that one under both of its type keys.
constexpr const char* PERSONALIZED = "Personalized";
constexpr const char* DEVELOPER_DISK_IMAGE = "DeveloperDiskImage";

DeviceError locked_error() {
    return {"DeviceLockedError", "iPhone kilitli: kilidini açıp yeniden deneyin"};
}
DeviceError developer_mode_error() {
    return {"DeveloperModeDisabledError", "Geliştirici Modu kapalı"};
}

// Tells a lost connection, which held_ticket and mount can recover from, from failures they must
// pass on. It matches part of the kind, so a renamed kind must keep this text.
bool is_connection_failure(const DeviceError& e) {
    return e.kind().find("ConnectionFailed") != std::string::npos;
}

// The caller fills in the returned dictionary. plist_dict_set_item takes over the value node it is
// given, so nodes created inside such a call must not be freed separately.
plist_t request(const char* command) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "Command", plist_new_string(command));
    return dict;
}

plist_t data_node(std::string_view bytes) {
    return plist_new_data(bytes.data(), bytes.size());
}

// A null dictionary, a missing key and a node of another type all give std::nullopt. Empty data
// gives an empty string instead, which is why held_ticket also tests for emptiness. The bytes are
// copied, so the result outlives the answer.
std::optional<std::string> dict_data(plist_t dict, const char* key) {
    const plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
    if (node == nullptr || plist_get_node_type(node) != PLIST_DATA) return std::nullopt;
    std::uint64_t length = 0;
    const char* bytes = plist_get_data_ptr(node, &length);
    return std::string(bytes ? bytes : "", bytes ? length : 0);
}

// A lookup answer shows a mounted image: a non-empty signature list (or one
// signature on its own).
bool shows_mounted(plist_t answer) {
    const plist_t signatures = plist_dict_get_item(answer, "ImageSignature");
    if (signatures == nullptr) return false;
    if (plist_get_node_type(signatures) == PLIST_ARRAY) return plist_array_get_size(signatures) > 0;
    return plist_get_node_type(signatures) == PLIST_DATA;
}

// The outcome an answer with an `Error` stands for: already mounted, or a
// failure thrown here. Nothing when the answer carries no error.
std::optional<MountResult> check_answer(plist_t answer, std::string_view doing) {
    // Only `Error` marks a failure; a DetailedError on its own is ignored.
    const auto error = dict_string(answer, "Error");
    if (!error) return std::nullopt;
    const std::string detail = dict_string(answer, "DetailedError").value_or("");
    // Comes before the failure checks, so this text wins whatever `Error` says: "ImageMountFailed"
    // with a detail containing "already mounted" is a result, not an exception.
    if (detail.find("already mounted") != std::string::npos) return MountResult::already_mounted;
    if (*error == "DeviceLocked" || detail.find("DeviceLocked") != std::string::npos) {
        throw locked_error();
    }
    if (detail.find("Developer mode is not enabled") != std::string::npos) {
        throw developer_mode_error();
    }
    throw DeviceError(MOUNT_ERROR_KIND, std::string(doing) + " başarısız: " + *error +
                                            (detail.empty() ? "" : " (" + detail + ")"));
}

bool lookup_mounted(MounterSession& session) {
    plist_t lookup = request("LookupImage");
    plist_dict_set_item(lookup, "ImageType", plist_new_string(PERSONALIZED));
    const PlistPtr answer = session.call(lookup);
    // A locked phone must be caught here, since an answer without signatures would otherwise read
    // as "nothing mounted". Other errors are not thrown; the answer is then judged by its
    // signatures alone.
    if (const auto error = dict_string(answer.get(), "Error"); error == "DeviceLocked") {
        throw locked_error();
    }
    return shows_mounted(answer.get());
}

// The ticket the phone already holds for this image, if any. The phone ends
// the connection when it has none, so a new one is opened then.
std::optional<std::string> held_ticket(MounterSession& session, const std::string& digest) {
    plist_t query = request("QueryPersonalizationManifest");
    plist_dict_set_item(query, "PersonalizedImageType", plist_new_string(DEVELOPER_DISK_IMAGE));
    plist_dict_set_item(query, "ImageType", plist_new_string(DEVELOPER_DISK_IMAGE));
    // The same key has two meanings: the request carries the image's digest, the answer carries
    // the ticket.
    plist_dict_set_item(query, "ImageSignature", data_node(digest));
    try {
        const PlistPtr answer = session.call(query);
        if (dict_string(answer.get(), "Error") == "DeviceLocked") throw locked_error();
        const auto ticket = dict_data(answer.get(), "ImageSignature");
        if (ticket && !ticket->empty()) return ticket;
    } catch (const DeviceError& e) {
        // The locked error thrown inside the try block lands here too; its kind has no
        // "ConnectionFailed" in it, so it is passed on.
        if (!is_connection_failure(e)) throw;
    }
    // Reached after a lost connection and also after an answer without a usable ticket, so the
    // nonce query that follows starts on a fresh connection in both cases.
    session.reconnect();
    return std::nullopt;
}

// Asks the phone for a nonce, builds a signing request from it together with the build identity
// and the phone's identifiers, and returns what request_ticket gets for it. Used only when
// held_ticket finds nothing.
std::string signed_ticket(MounterSession& session, plist_t identity, plist_t identifiers,
                          std::uint64_t ecid, const TssOptions& tss) {
    plist_t query = request("QueryNonce");
    plist_dict_set_item(query, "PersonalizedImageType", plist_new_string(DEVELOPER_DISK_IMAGE));
    const PlistPtr answer = session.call(query);
    // Called for its exceptions; the returned outcome is not needed, because the nonce itself
    // decides whether to go on.
    check_answer(answer.get(), "Kişiselleştirme nonce sorgusu");
    const auto nonce = dict_data(answer.get(), "PersonalizationNonce");
    if (!nonce) throw DeviceError(MOUNT_ERROR_KIND, "iPhone kişiselleştirme nonce'u vermedi");
    SigningInputs inputs;
    inputs.identity = identity;
    inputs.identifiers = identifiers;
    inputs.ecid = ecid;
    inputs.nonce = {reinterpret_cast<const std::uint8_t*>(nonce->data()), nonce->size()};
    inputs.uuid = system::random_uuid();
    inputs.host_platform = std::string(SIGNING_HOST_PLATFORM);
    const PlistPtr signing = build_signing_request(inputs);
    return request_ticket(signing.get(), tss);
}

// std::nullopt means the bytes arrived and mounting comes next; a value means the image is already
// mounted and the caller must skip the mount.
std::optional<MountResult> upload(MounterSession& session, const std::string& image,
                                  const std::string& ticket, const worker::ProgressSink& progress) {
    plist_t receive = request("ReceiveBytes");
    plist_dict_set_item(receive, "ImageType", plist_new_string(PERSONALIZED));
    plist_dict_set_item(receive, "ImageSize", plist_new_uint(image.size()));
    plist_dict_set_item(receive, "ImageSignature", data_node(ticket));
    const PlistPtr done = session.upload(receive, image, progress);
    if (auto outcome = check_answer(done.get(), "Disk imajı yükleme")) return outcome;
    // An answer without a Status compares unequal as well, so silence counts as failure.
    if (dict_string(done.get(), "Status") != "Complete") {
        throw DeviceError(MOUNT_ERROR_KIND, "iPhone disk imajı yüklemesini tamamlamadı");
    }
    return std::nullopt;
}

MountResult mount(MounterSession& session, const std::string& ticket,
                  const std::string& trust_cache, const worker::ProgressSink& progress) {
    // Mounting has no measurable amount, so the stage is announced with no total.
    if (progress) progress(worker::ProgressStage::mount, 0, std::nullopt);
    plist_t mount = request("MountImage");
    plist_dict_set_item(mount, "ImageType", plist_new_string(PERSONALIZED));
    plist_dict_set_item(mount, "ImageSignature", data_node(ticket));
    plist_dict_set_item(mount, "ImageTrustCache", data_node(trust_cache));
    const PlistPtr answer = session.call(mount, MOUNT_TIMEOUT);
    const auto error = dict_string(answer.get(), "Error");
    // A refused mount of an image the phone has mounted meanwhile (it remounts
    // it by itself after booting) is the outcome we wanted.
    if (error == "ImageMountFailed" &&
        dict_string(answer.get(), "DetailedError").value_or("").find("already mounted") ==
            std::string::npos) {
        // The refusal did not say "already mounted", so the phone is asked directly.
        bool mounted = false;
        try {
            mounted = lookup_mounted(session);
        } catch (const DeviceError& e) {
            // One retry on a new connection, for a phone that dropped the old one after refusing.
            // A second failure, or a locked phone, is thrown to the caller.
            if (!is_connection_failure(e)) throw;
            session.reconnect();
            mounted = lookup_mounted(session);
        }
        // When nothing is mounted, the original answer goes on to check_answer, which reports the
        // phone's own refusal text.
        if (mounted) return MountResult::already_mounted;
    }
    if (auto outcome = check_answer(answer.get(), "Geliştirici disk imajı bağlama"))
        return *outcome;
    if (dict_string(answer.get(), "Status") != "Complete") {
        throw DeviceError(MOUNT_ERROR_KIND, "iPhone disk imajı bağlamayı tamamlamadı");
    }
    return MountResult::mounted;
}

}  // namespace

// Returns the 48 raw digest bytes, not hex as sha256_hex does; held_ticket sends them as plist
// data. They may contain zero bytes, so the length must travel with them.
std::string sha384(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha384(), nullptr) != 1) {
        throw std::runtime_error("SHA-384 hesaplanamadı");
    }
    return std::string(reinterpret_cast<const char*>(digest), length);
}

MountResult mount_personalized_image(const MounterFactory& open_mounter, const PhoneIds& ids,
                                     const PersonalizedImageSource& source, const TssOptions& tss,
                                     const worker::ProgressSink& progress) {
    MounterSession session(open_mounter);
    // First of all steps, so a phone that already has its image needs neither files nor a ticket.
    if (lookup_mounted(session)) return MountResult::already_mounted;

    const PlistPtr mode = session.call(request("QueryDeveloperModeStatus"));
    if (dict_string(mode.get(), "Error") == "DeviceLocked") throw locked_error();
    const plist_t status = plist_dict_get_item(mode.get(), "DeveloperModeStatus");
    // Only a clear false stops here. A missing or non-boolean status lets the sequence continue,
    // and check_answer still recognises the phone's Developer Mode refusal in later answers.
    if (status && plist_get_node_type(status) == PLIST_BOOLEAN) {
        std::uint8_t enabled = 0;
        plist_get_bool_val(status, &enabled);
        if (!enabled) throw developer_mode_error();
    }

    plist_t query = request("QueryPersonalizationIdentifiers");
    plist_dict_set_item(query, "PersonalizedImageType", plist_new_string(DEVELOPER_DISK_IMAGE));
    const PlistPtr answer = session.call(query);
    check_answer(answer.get(), "Kişiselleştirme kimlikleri sorgusu");
    // Points into `answer`, which must therefore stay alive until signing is done. The board and
    // chip added below change that answer in place.
    const plist_t identifiers = plist_dict_get_item(answer.get(), "PersonalizationIdentifiers");
    if (identifiers == nullptr || plist_get_node_type(identifiers) != PLIST_DICT) {
        throw DeviceError(MOUNT_ERROR_KIND, "iPhone kişiselleştirme kimliklerini vermedi");
    }
    const auto board = manifest_number(plist_dict_get_item(identifiers, "BoardId"));
    const auto chip = manifest_number(plist_dict_get_item(identifiers, "ChipID"));
    // The phone's own value wins over the one in `ids`. Presence decides, not size: a reported
    // BoardId of 0 is kept even if `ids` holds 8.
    const auto board_id = board ? board : ids.board_id;
    const auto chip_id = chip ? chip : ids.chip_id;
    if (!board_id || !chip_id) {
        throw DeviceError(MOUNT_ERROR_KIND, "iPhone'un BoardId ve ChipID değerleri bilinmiyor");
    }
    // The identifiers may omit the board and chip that the discovery gave;
    // the signing request needs them.
    if (!board) plist_dict_set_item(identifiers, "BoardId", plist_new_uint(*board_id));
    if (!chip) plist_dict_set_item(identifiers, "ChipID", plist_new_uint(*chip_id));
    // The preference is reversed for the ECID: the value in `ids` wins, 0 stands for unknown, and
    // UniqueChipID is read only then.
    std::uint64_t ecid = ids.ecid;
    if (ecid == 0)
        ecid = manifest_number(plist_dict_get_item(identifiers, "UniqueChipID")).value_or(0);
    if (ecid == 0)
        throw DeviceError(MOUNT_ERROR_KIND, "iPhone'un ECID değeri (UniqueChipID) bilinmiyor");

    // May download hundreds of megabytes, so it waits until the phone has passed the checks above.
    const PersonalizedImageFiles files = source(progress);
    const PlistPtr manifest = parse_build_manifest(files.build_manifest);
    const plist_t identity = pick_build_identity(manifest.get(), *board_id, *chip_id);

    // A ticket the phone already holds saves both the nonce query and the signing request. The
    // digest ties it to exactly these image bytes, so a changed image asks anew.
    std::optional<std::string> ticket = held_ticket(session, sha384(files.image));
    if (!ticket) ticket = signed_ticket(session, identity, identifiers, ecid, tss);

    if (const auto outcome = upload(session, files.image, *ticket, progress)) return *outcome;
    return mount(session, *ticket, files.trust_cache, progress);
}

}  // namespace yolvara::ios
