#pragma once
// The signing side of the personalized developer disk image: choosing the
// build identity that fits the phone, the signing request for it, and the
// signing service's answer. Pure functions over plists, no I/O except
// request_ticket.
//
// Failures are worker::DeviceErrors: "DeveloperDiskImageError" for a build
// manifest that does not serve the phone, "TssError" for the signing
// service's refusals and unreadable answers.
#include "yolvara/ios/base/plist_json.hpp"
#include "yolvara/system/platform.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace yolvara::ios {

inline constexpr const char* TSS_ERROR_KIND = "TssError";
inline constexpr const char* IMAGE_ERROR_KIND = "DeveloperDiskImageError";
// The host the signing request names: the service knows "mac" and "windows"
// only, so every system but macOS goes as Windows.
inline constexpr std::string_view SIGNING_HOST_PLATFORM = IS_MAC ? "mac" : "windows";

// The manifest parsed, its root a dictionary; DeveloperDiskImageError otherwise.
PlistPtr parse_build_manifest(std::string_view bytes);

// A number as the build manifest writes it ("0x0C", "12") or as an integer
// node; nothing for anything else.
std::optional<std::uint64_t> manifest_number(plist_t node);

// The entry of `BuildIdentities` whose ApBoardID and ApChipID equal the
// phone's; borrowed from `manifest`. No such entry is a DeveloperDiskImageError
// naming the board and the chip.
plist_t pick_build_identity(plist_t manifest, std::uint64_t board_id, std::uint64_t chip_id);

// What the rules' conditions are tested against; absent values match no
// condition.
struct RuleParameters {
    std::optional<bool> ap_production_mode = true;
    std::optional<bool> ap_security_mode = true;
    std::optional<bool> ap_supports_img4 = true;
    std::optional<bool> demotion_policy;
    std::optional<bool> ap_in_rom_dfu;
};

// Applies a `RestoreRequestRules` array to a request entry: each rule whose
// every condition holds (an unknown condition does not) sets its actions'
// values on `entry`, except an action of 255, which leaves the key alone.
void apply_restore_request_rules(plist_t entry, plist_t rules, const RuleParameters& parameters);

struct SigningInputs {
    plist_t identity = nullptr;     // the picked build identity (borrowed)
    plist_t identifiers = nullptr;  // the phone's PersonalizationIdentifiers (borrowed)
    std::uint64_t ecid = 0;
    std::span<const std::uint8_t> nonce;  // the phone's PersonalizationNonce
    std::string uuid;                     // "@UUID"; system::random_uuid() outside tests
    std::string host_platform;            // "@HostPlatformInfo": SIGNING_HOST_PLATFORM
};

// The signing request's plist dictionary: the host and ticket flags, the
// phone's Ap* values and every "Ap," identifier, the identity's build values,
// and one entry per trusted manifest component with EPRO/ESEC from the rules
// (the LoadableTrustCache's rules apply to every component, as the service
// expects; a component's own rules are used only when the trust cache has none).
PlistPtr build_signing_request(const SigningInputs& inputs);

// The service's text answer, "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<plist>".
struct TssResponse {
    long status = -1;
    std::string message;
    std::optional<std::string> request_string;  // the plist text, when it came last
};

// Reads the fields of an answer. REQUEST_STRING runs to the end of the text;
// a field after it, or no STATUS, is a TssError.
TssResponse parse_tss_response(std::string_view body);

// The ticket (`ApImg4Ticket`) of an answer: a non-zero status is a TssError
// naming the status and message (94 explained as the phone not being
// eligible), as is a success without a ticket.
std::string ticket_from_tss_response(std::string_view body);

struct TssOptions {
    std::string url;  // empty: settings::tss_url()
    std::chrono::milliseconds connect_timeout{30000};
    std::chrono::milliseconds total_timeout{120000};
};

// POSTs the request as an XML plist and returns the ticket; no answer, or
// one other than HTTP 200, is a TssError.
std::string request_ticket(plist_t request, const TssOptions& options);

}  // namespace yolvara::ios
