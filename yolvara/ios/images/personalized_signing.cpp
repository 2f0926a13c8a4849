/*
 * Takes a build manifest and the phone's identifiers to a signed ticket in four steps.
 * parse_build_manifest owns the parsed tree, pick_build_identity borrows one identity from it,
 * build_signing_request copies what it needs into a new tree, and request_ticket posts that tree
 * and takes the ticket out of the reply. The manifest must therefore outlive the picked identity,
 * but not the finished request. Nodes enter the request through set_item, and those taken from the
 * inputs pass copy_of first, so a U+0000 ends in an error rather than a cut text. No state is kept
 * between calls.
 */
#include "yolvara/ios/images/personalized_signing.hpp"

#include "yolvara/ios/base/plist_json.hpp"
#include "yolvara/system/http_client.hpp"
#include "yolvara/system/settings.hpp"
#include "yolvara/worker/device_services.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace yolvara::ios {
namespace {

using worker::DeviceError;

constexpr const char* VERSION_INFO = "libauthinstall-1104.0.9";
constexpr std::size_t SEP_NONCE_SIZE = 20;

// An absent node, or one of another type, gives nullopt rather than false. rule_holds relies on
// this: a condition that is no boolean must not pass for one that wants false.
std::optional<bool> bool_value(plist_t node) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
    std::uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value != 0;
}

// Does not pad, so 12 reads "0xC" even where the manifest writes "0x0C". A 64-bit value has at
// most 16 hex digits; with the prefix and the terminator that is 19 of the 32 bytes.
std::string hex(std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// substr stops at the end of the text, so a text shorter than the prefix compares unequal instead
// of throwing.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The parameter that a rule condition tests, or nothing for an unknown one.
std::optional<std::optional<bool>> condition_parameter(const std::string& name,
                                                       const RuleParameters& p) {
    // The outer optional tells whether the name is known, the inner one whether its parameter has
    // a value. Both production mode names read the same parameter.
    if (name == "ApRawProductionMode" || name == "ApCurrentProductionMode") {
        return p.ap_production_mode;
    }
    if (name == "ApRawSecurityMode") return p.ap_security_mode;
    if (name == "ApRequiresImage4") return p.ap_supports_img4;
    if (name == "ApDemotionPolicyOverride") return p.demotion_policy;
    if (name == "ApInRomDFU") return p.ap_in_rom_dfu;
    return std::nullopt;
}

// All conditions must hold together, so one mismatch settles it, and an empty dictionary of
// conditions holds.
bool rule_holds(plist_t conditions, const RuleParameters& parameters) {
    bool holds = true;
    for_each_member(conditions, [&](const std::string& name, plist_t wanted) {
        const auto parameter = condition_parameter(name, parameters);
        const auto want = bool_value(wanted);
        // The order guards the two dereferences. With the default parameters, ApSecurityMode-style
        // values are set, but a rule wanting ApInRomDFU to be false still fails: its parameter is
        // unset, and unset does not count as false.
        if (!parameter || !*parameter || !want || **parameter != *want) holds = false;
    });
    return holds;
}

// A U+0000 (which a phone's binary plist can carry) can be neither written
// in the request's XML nor copied by libplist.
DeviceError unwritable(const std::string& key) {
    return {IMAGE_ERROR_KIND, "İmzalama isteği hazırlanamadı: \"" + key +
                                  "\" geçersiz bir karakter (U+0000) içeriyor"};
}

// Takes `value` over, also when the key is refused.
void set_item(plist_t dict, const std::string& key, plist_t value) {
    // Ownership is taken before the key is checked, so the throw below frees the node. On success
    // release() hands it to the dictionary, which replaces any value already under that key.
    PlistPtr owned(value);
    if (key.find('\0') != std::string::npos) throw unwritable(key);
    plist_dict_set_item(dict, key.c_str(), owned.release());
}

// `key` serves only the error text. The copy belongs to the caller, and in practice goes straight
// to set_item; the source tree stays untouched.
plist_t copy_of(plist_t node, const std::string& key) {
    if (holds_nul(node)) throw unwritable(key);
    return plist_copy(node);
}

// The result is borrowed from `component` and may be null or not an array;
// apply_restore_request_rules ignores both.
plist_t rules_of(plist_t component) {
    const plist_t info = component ? plist_dict_get_item(component, "Info") : nullptr;
    return info ? plist_dict_get_item(info, "RestoreRequestRules") : nullptr;
}

// "KEY=value" fields joined by '&'; a field starts only where '&' is followed
// by an upper-case name and '=', which escaped XML text never holds.
std::size_t next_field(std::string_view body, std::size_t from) {
    for (std::size_t at = body.find('&', from); at != std::string_view::npos;
         at = body.find('&', at + 1)) {
        // In "STATUS=0&MESSAGE=SUCCESS" the '&' at index 8 is followed by "MESSAGE" and '=', so 8
        // is returned. For "&amp;" the scan stops at the lower-case 'a' with no name read, and the
        // search moves on to the next '&'.
        std::size_t end = at + 1;
        while (end < body.size() && ((body[end] >= 'A' && body[end] <= 'Z') || body[end] == '_')) {
            ++end;
        }
        if (end > at + 1 && end < body.size() && body[end] == '=') return at;
    }
    return std::string_view::npos;
}

}  // namespace

PlistPtr parse_build_manifest(std::string_view bytes) {
    plist_t raw = nullptr;
    // libplist takes a 32-bit length, so a larger input is left unparsed rather than cut by the
    // cast. `raw` then stays null and ends in the same error as an unreadable manifest.
    if (!bytes.empty() && bytes.size() <= UINT32_MAX) {
        plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
    }
    PlistPtr manifest(raw);
    if (!manifest || plist_get_node_type(manifest.get()) != PLIST_DICT) {
        throw DeviceError(IMAGE_ERROR_KIND, "Geliştirici disk imajının yapı bildirimi okunamadı");
    }
    return manifest;
}

std::optional<std::uint64_t> manifest_number(plist_t node) {
    if (node == nullptr) return std::nullopt;
    if (plist_get_node_type(node) == PLIST_UINT) {
        std::uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return value;
    }
    // Reached by every node that is not an integer; those without a text give nothing.
    const auto text = plist_string(node);
    if (!text || text->empty()) return std::nullopt;
    std::string_view digits = *text;
    int base = 10;
    // from_chars does not accept a "0x" prefix even in base 16, so it is removed here: "0x0C"
    // becomes "0C" and yields 12. Without a prefix the text is decimal, so "10" is ten.
    if (starts_with(digits, "0x") || starts_with(digits, "0X")) {
        digits.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // The whole text has to be used up. "12a" stops early, "0x" leaves no digits, and a value
    // above 64 bits sets an error; each gives nullopt instead of a partial number.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

plist_t pick_build_identity(plist_t manifest, std::uint64_t board_id, std::uint64_t chip_id) {
    const plist_t identities =
        manifest ? plist_dict_get_item(manifest, "BuildIdentities") : nullptr;
    if (identities && plist_get_node_type(identities) == PLIST_ARRAY) {
        for (std::uint32_t i = 0; i < plist_array_get_size(identities); ++i) {
            const plist_t identity = plist_array_get_item(identities, i);
            if (plist_get_node_type(identity) != PLIST_DICT) continue;
            // Numbers are compared, not texts, so "0x0C" matches a board of 12. A missing or
            // malformed field is nullopt and equals no number. The first matching entry wins.
            if (manifest_number(plist_dict_get_item(identity, "ApBoardID")) == board_id &&
                manifest_number(plist_dict_get_item(identity, "ApChipID")) == chip_id) {
                return identity;
            }
        }
    }
    throw DeviceError(
        IMAGE_ERROR_KIND,
        "Geliştirici disk imajı bu iPhone'u desteklemiyor: yapı bildiriminde BoardId " +
            hex(board_id) + ", ChipID " + hex(chip_id) + " için kimlik yok");
}

// Rules run in array order, so when two that hold set the same key, the later value stays. A value
// that `entry` already had, such as "Trusted", can be replaced as well.
void apply_restore_request_rules(plist_t entry, plist_t rules, const RuleParameters& parameters) {
    if (rules == nullptr || plist_get_node_type(rules) != PLIST_ARRAY) return;
    for (std::uint32_t i = 0; i < plist_array_get_size(rules); ++i) {
        const plist_t rule = plist_array_get_item(rules, i);
        if (plist_get_node_type(rule) != PLIST_DICT) continue;
        if (!rule_holds(plist_dict_get_item(rule, "Conditions"), parameters)) continue;
        for_each_member(plist_dict_get_item(rule, "Actions"),
                        [&](const std::string& key, plist_t value) {
                            if (plist_get_node_type(value) == PLIST_UINT) {
                                std::uint64_t number = 0;
                                plist_get_uint_val(value, &number);
                                // Returning leaves only this action; the rule's other actions are
                                // still applied. If EPRO is 255 and ESEC is true, only ESEC is
                                // written.
                                if (number == 255) return;
                            }
                            set_item(entry, key, copy_of(value, key));
                        });
    }
}

// `request` owns the tree throughout and `r` is just a borrowed view of it, so a throw at any step
// frees what was built so far.
PlistPtr build_signing_request(const SigningInputs& in) {
    PlistPtr request(plist_new_dict());
    plist_t r = request.get();
    set_item(r, "@HostPlatformInfo", plist_new_string(in.host_platform.c_str()));
    set_item(r, "@VersionInfo", plist_new_string(VERSION_INFO));
    set_item(r, "@UUID", plist_new_string(in.uuid.c_str()));
    set_item(r, "@ApImg4Ticket", plist_new_bool(1));
    set_item(r, "@BBTicket", plist_new_bool(1));

    const plist_t ids = in.identifiers;
    // Accepts whatever manifest_number can read, an integer or a numeric text. A missing
    // identifier throws here, naming the key, so no request goes out with a made-up number.
    const auto id_number = [&](const char* key) -> std::uint64_t {
        const auto value = manifest_number(ids ? plist_dict_get_item(ids, key) : nullptr);
        if (!value) {
            throw DeviceError(
                IMAGE_ERROR_KIND,
                std::string("iPhone'un kişiselleştirme kimliklerinde ") + key + " yok");
        }
        return *value;
    };
    set_item(r, "ApBoardID", plist_new_uint(id_number("BoardId")));
    set_item(r, "ApChipID", plist_new_uint(id_number("ChipID")));
    set_item(r, "ApECID", plist_new_uint(in.ecid));
    set_item(r, "ApNonce",
             plist_new_data(reinterpret_cast<const char*>(in.nonce.data()), in.nonce.size()));
    set_item(r, "ApProductionMode", plist_new_bool(1));
    set_item(r, "ApSecurityMode", plist_new_bool(1));
    set_item(r, "ApSecurityDomain", plist_new_uint(id_number("SecurityDomain")));
    const std::array<char, SEP_NONCE_SIZE> sep_nonce{};
    set_item(r, "SepNonce", plist_new_data(sep_nonce.data(), sep_nonce.size()));
    set_item(r, "UID_MODE", plist_new_bool(0));

    // The build's own values first; the phone's "Ap," identifiers after, so
    // that what the phone says of itself wins.
    for_each_member(in.identity, [&](const std::string& key, plist_t value) {
        if (key == "UniqueBuildID" || starts_with(key, "Ap,"))
            set_item(r, key, copy_of(value, key));
    });
    // A key present in both sources is replaced by this second pass. The comma in the prefix
    // matters: "ApBoardID" does not start with "Ap,", so the fixed values set above cannot be
    // overwritten here.
    for_each_member(ids, [&](const std::string& key, plist_t value) {
        if (starts_with(key, "Ap,")) set_item(r, key, copy_of(value, key));
    });

    const plist_t manifest = in.identity ? plist_dict_get_item(in.identity, "Manifest") : nullptr;
    // Looked up once, before the loop, because these rules serve every component. An empty array
    // still counts as present and keeps the components' own rules from being used.
    const plist_t trust_cache_rules =
        rules_of(manifest ? plist_dict_get_item(manifest, "LoadableTrustCache") : nullptr);
    const RuleParameters parameters;
    for_each_member(manifest, [&](const std::string& key, plist_t component) {
        if (plist_get_node_type(component) != PLIST_DICT) return;
        // The optional is compared with true, so a component whose "Trusted" is absent or not a
        // boolean is left out, just like one marked false.
        if (bool_value(plist_dict_get_item(component, "Trusted")) != true) return;
        PlistPtr entry(plist_new_dict());
        if (const plist_t digest = plist_dict_get_item(component, "Digest")) {
            // The component's key is passed instead of "Digest", so that an error names the
            // component at fault.
            set_item(entry.get(), "Digest", copy_of(digest, key));
        }
        set_item(entry.get(), "Trusted", plist_new_bool(1));
        if (key == "PersonalizedDMG")
            set_item(entry.get(), "Name", plist_new_string("DeveloperDiskImage"));
        // Must follow the fixed fields, since actions write over them. The default parameters have
        // production mode, security mode and Image4 support all true.
        apply_restore_request_rules(
            entry.get(), trust_cache_rules ? trust_cache_rules : rules_of(component), parameters);
        set_item(r, key, entry.release());
    });
    return request;
}

TssResponse parse_tss_response(std::string_view body) {
    TssResponse response;
    bool has_status = false;
    std::size_t at = 0;
    // `at` can equal the size when the text is empty or ends in a field break; substr accepts that
    // position. An empty body thus makes one pass with an empty field and then fails for lack of a
    // STATUS.
    while (at <= body.size()) {
        const std::size_t next = next_field(body, at);
        const std::string_view field =
            body.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
        const std::size_t eq = field.find('=');
        const std::string_view name = field.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : field.substr(eq + 1);
        if (name == "REQUEST_STRING") {
            // A field start found after this one means the plist text would have been cut there,
            // so it is refused rather than parsed in part.
            if (next != std::string_view::npos) {
                throw DeviceError(
                    TSS_ERROR_KIND,
                    "İmzalama sunucusunun yanıtı okunamadı: REQUEST_STRING sonda değil");
            }
            response.request_string = std::string(value);
        } else if (name == "STATUS") {
            long status = 0;
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), status);
            // "94" is accepted, while "", "94x" and a number too large for long are refused. If
            // STATUS is repeated, the last one counts.
            if (value.empty() || error != std::errc() || end != value.data() + value.size()) {
                throw DeviceError(
                    TSS_ERROR_KIND,
                    "İmzalama sunucusunun yanıtı okunamadı: STATUS \"" + std::string(value) + "\"");
            }
            response.status = status;
            has_status = true;
        } else if (name == "MESSAGE") {
            response.message = std::string(value);
        }
        if (next == std::string_view::npos) break;
        at = next + 1;
    }
    if (!has_status) {
        throw DeviceError(TSS_ERROR_KIND, "İmzalama sunucusunun yanıtı okunamadı: STATUS yok");
    }
    return response;
}

std::string ticket_from_tss_response(std::string_view body) {
    const TssResponse response = parse_tss_response(body);
    // The status is judged before the plist, so a refusal, which may carry no REQUEST_STRING, is
    // reported with the service's own message.
    if (response.status != 0) {
        std::string text =
            "İmzalama sunucusu isteği reddetti (STATUS=" + std::to_string(response.status) +
            ", MESSAGE=" + response.message + ")";
        if (response.status == 94 || response.status == 69) {
            text += ": bu iPhone bu geliştirici disk imajı için imzaya uygun değil";
        }
        throw DeviceError(TSS_ERROR_KIND, text);
    }
    if (!response.request_string) {
        throw DeviceError(TSS_ERROR_KIND, "İmzalama sunucusunun yanıtında REQUEST_STRING yok");
    }
    plist_t raw = nullptr;
    const std::string& xml = *response.request_string;
    if (!xml.empty() && xml.size() <= UINT32_MAX) {
        plist_from_memory(xml.data(), static_cast<std::uint32_t>(xml.size()), &raw);
    }
    const PlistPtr answer(raw);
    const plist_t ticket = answer && plist_get_node_type(answer.get()) == PLIST_DICT
                               ? plist_dict_get_item(answer.get(), "ApImg4Ticket")
                               : nullptr;
    if (ticket == nullptr || plist_get_node_type(ticket) != PLIST_DATA) {
        throw DeviceError(TSS_ERROR_KIND, "İmzalama sunucusunun yanıtında ApImg4Ticket yok");
    }
    // The pointer belongs to `answer`, so the bytes are copied into the returned string before
    // that tree is freed. The length is passed along because a binary ticket may contain zero
    // bytes.
    std::uint64_t length = 0;
    const char* bytes = plist_get_data_ptr(ticket, &length);
    if (bytes == nullptr || length == 0) {
        throw DeviceError(TSS_ERROR_KIND, "İmzalama sunucusunun verdiği ApImg4Ticket boş");
    }
    return std::string(bytes, length);
}

std::string request_ticket(plist_t request, const TssOptions& options) {
    char* raw_xml = nullptr;
    std::uint32_t xml_length = 0;
    plist_to_xml(request, &raw_xml, &xml_length);
    // libplist allocates the XML buffer; owning it at once frees it on every path, including a
    // failed post.
    const CharsPtr xml(raw_xml);
    if (!xml) throw DeviceError(TSS_ERROR_KIND, "İmzalama isteği yazılamadı");

    http::Options http_options;
    http_options.connect_timeout = options.connect_timeout;
    http_options.total_timeout = options.total_timeout;
    const http::Headers headers{{"Accept", "*/*"},
                                {"Cache-Control", "no-cache"},
                                {"Content-type", "text/xml; charset=\"utf-8\""},
                                {"User-Agent", "InetURL/1.0"}};
    const std::string url = options.url.empty() ? settings::tss_url() : options.url;
    http::Response response;
    try {
        response = http::post(url, std::string(xml.get(), xml_length), headers, http_options);
    } catch (const http::HttpError& e) {
        throw DeviceError(TSS_ERROR_KIND,
                          std::string("İmzalama sunucusuna ulaşılamadı: ") + e.what());
    }
    // This is only the transport's verdict. The service's own refusal is a STATUS inside a 200
    // body, which ticket_from_tss_response checks.
    if (response.status != 200) {
        throw DeviceError(TSS_ERROR_KIND, "İmzalama sunucusu HTTP " +
                                              std::to_string(response.status) + " ile yanıt verdi");
    }
    return ticket_from_tss_response(response.body);
}

}  // namespace yolvara::ios
