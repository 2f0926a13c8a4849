// The signing side of the personalized image on its own: identity choice,
// restore request rules, the signing request, the service's answer.
#include "yolvara/ios/images/personalized_signing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/ios/images/pimage_fixture.hpp"
#include "tests/ios/utf16_bplist.hpp"
#include "yolvara/worker/device_services.hpp"

namespace yolvara::ios {
namespace {

using namespace yolvara::ios::testing;
using ::testing::HasSubstr;
using worker::DeviceError;

// A string counts only when the whole of it is a number, so "12abc" gives nullopt and not 12, and
// a bool is refused even though it could be read as 1. 33056 is 0x8120 in decimal, the form the
// fixture's third identity uses for its chip.
TEST(ManifestNumber, ReadsHexDecimalAndIntegerForms) {
    struct Row {
        plist_t node;
        std::optional<std::uint64_t> want;
    };
    const Row rows[] = {
        {plist_new_string("0x0C"), 12},
        {plist_new_string("0x0c"), 12},
        {plist_new_string("0X8120"), 0x8120},
        {plist_new_string("33056"), 33056},
        {plist_new_uint(4), 4},
        {plist_new_string("0x"), std::nullopt},
        {plist_new_string(""), std::nullopt},
        {plist_new_string("12abc"), std::nullopt},
        {plist_new_string("-1"), std::nullopt},
        {plist_new_bool(1), std::nullopt},
    };
    for (const Row& row : rows) {
        // Takes over the row's bare node and frees it at the end of the pass, after the failure
        // text has been made from it.
        const PlistPtr owned(row.node);
        EXPECT_EQ(manifest_number(row.node), row.want) << to_xml(row.node);
    }
}

TEST(PickBuildIdentity, MatchesBoardAndChipWhateverTheirForm) {
    const PlistPtr manifest = parse_build_manifest(MANIFEST_XML);
    const plist_t identities = plist_dict_get_item(manifest.get(), "BuildIdentities");
    // The result is compared by address: it has to be the node inside the manifest, not a copy, so
    // it is valid no longer than manifest is. The indexes tie this test to the order of the
    // identities in the fixture.
    EXPECT_EQ(pick_build_identity(manifest.get(), 0x0C, 0x8120),
              plist_array_get_item(identities, 1));
    EXPECT_EQ(pick_build_identity(manifest.get(), 0x0E, 0x8120),
              plist_array_get_item(identities, 0));
    // Integer board, decimal chip.
    EXPECT_EQ(pick_build_identity(manifest.get(), 4, 0x8120), plist_array_get_item(identities, 2));
}

TEST(PickBuildIdentity, NoMatchNamesBoardAndChip) {
    const PlistPtr manifest = parse_build_manifest(MANIFEST_XML);
    try {
        // Board 0x0C does exist in the manifest and chip 0x8101 does not, so a match on the board
        // alone would return an identity instead of throwing.
        pick_build_identity(manifest.get(), 0x0C, 0x8101);
        FAIL() << "no identity should match";
    } catch (const DeviceError& e) {
        EXPECT_EQ(e.kind(), "DeveloperDiskImageError");
        EXPECT_THAT(e.message(), HasSubstr("BoardId 0xC"));
        EXPECT_THAT(e.message(), HasSubstr("ChipID 0x8101"));
    }
    EXPECT_THROW(parse_build_manifest("not a plist"), DeviceError);
    EXPECT_THROW(parse_build_manifest("<plist><array/></plist>"), DeviceError);
}

TEST(RestoreRequestRules, OnlyRulesWhoseEveryConditionHoldsAct) {
    const PlistPtr manifest = parse_build_manifest(MANIFEST_XML);
    const plist_t identity = pick_build_identity(manifest.get(), BOARD_ID, CHIP_ID);
    // item gives nullptr for a null or non-dict node, so a missing level anywhere in this chain
    // ends as a null rules pointer, which the assertion catches. The node belongs to manifest.
    const plist_t rules = item(item(item(item(identity, "Manifest"), "LoadableTrustCache"), "Info"),
                               "RestoreRequestRules");
    ASSERT_NE(rules, nullptr);

    struct Row {
        const char* name;
        RuleParameters parameters;
        int epro, esec;  // -1: absent
    };
    RuleParameters no_security;
    no_security.ap_security_mode = false;
    RuleParameters no_img4;
    no_img4.ap_supports_img4 = std::nullopt;
    RuleParameters in_rom_dfu;
    in_rom_dfu.ap_in_rom_dfu = true;
    // With the defaults the first rule sets EPRO and the second ESEC. The fourth asks for
    // ApSomethingNew, which no parameter here answers; if it acted, ESEC would be 0. Unknown
    // image4 support leaves the first rule with one of its two conditions unmet, so EPRO stays
    // absent. In-ROM DFU lets the first rule set EPRO to true and the third then set it to false,
    // so the rules have to run in array order.
    const Row rows[] = {
        {"defaults", RuleParameters{}, 1, 1},
        {"security mode off", no_security, 1, -1},
        {"image4 unknown", no_img4, -1, 1},
        {"in-ROM DFU: the later rule overrides", in_rom_dfu, 0, 1},
    };
    for (const Row& row : rows) {
        const PlistPtr entry(plist_new_dict());
        apply_restore_request_rules(entry.get(), rules, row.parameters);
        EXPECT_EQ(bool_of(item(entry.get(), "EPRO")), row.epro) << row.name;
        EXPECT_EQ(bool_of(item(entry.get(), "ESEC")), row.esec) << row.name;
        // An action of 255 leaves its key out.
        EXPECT_EQ(item(entry.get(), "EKEY"), nullptr) << row.name;
    }
}

TEST(SigningRequest, CarriesThePhoneTheBuildAndTheTrustedComponents) {
    const PlistPtr manifest = parse_build_manifest(MANIFEST_XML);
    const PlistPtr ids = identifiers_plist();
    const std::string nonce = "0123456789abcdefghij0123456789ab";
    SigningInputs in;
    // The inputs hold bare pointers into manifest and ids, and the nonce is a pointer and a length
    // into the string, so all three have to outlive the build_signing_request call.
    in.identity = pick_build_identity(manifest.get(), BOARD_ID, CHIP_ID);
    in.identifiers = ids.get();
    in.ecid = ECID;
    in.nonce = {reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size()};
    in.uuid = "5E3B2C1A-0000-4000-8000-000000000001";
    in.host_platform = "windows";
    const PlistPtr request = build_signing_request(in);
    const plist_t r = request.get();

    EXPECT_EQ(string_of(item(r, "@HostPlatformInfo")), "windows");
    EXPECT_EQ(string_of(item(r, "@VersionInfo")), "libauthinstall-1104.0.9");
    EXPECT_EQ(string_of(item(r, "@UUID")), in.uuid);
    EXPECT_EQ(bool_of(item(r, "@ApImg4Ticket")), 1);
    EXPECT_EQ(bool_of(item(r, "@BBTicket")), 1);
    EXPECT_EQ(uint_of(item(r, "ApBoardID")), BOARD_ID);
    EXPECT_EQ(uint_of(item(r, "ApChipID")), CHIP_ID);
    EXPECT_EQ(uint_of(item(r, "ApECID")), ECID);
    EXPECT_EQ(uint_of(item(r, "ApSecurityDomain")), 1u);
    EXPECT_EQ(data_of(item(r, "ApNonce")), nonce);
    EXPECT_EQ(bool_of(item(r, "ApProductionMode")), 1);
    EXPECT_EQ(bool_of(item(r, "ApSecurityMode")), 1);
    EXPECT_EQ(data_of(item(r, "SepNonce")), std::string(20, '\0'));
    EXPECT_EQ(bool_of(item(r, "UID_MODE")), 0);
    // The build's values, then the phone's "Ap," identifiers over them.
    EXPECT_EQ(data_of(item(r, "UniqueBuildID")), "UBID");
    EXPECT_EQ(string_of(item(r, "Ap,ProductType")), "iPhone15,2");
    EXPECT_EQ(string_of(item(r, "Ap,OSLongVersion")), "21.5.1");
    EXPECT_EQ(string_of(item(r, "Ap,Target")), "D73AP-PHONE");
    // uint_of gives 0xDEAD for a missing node, so 0 here proves that the key was copied from the
    // phone; the manifest has no such key.
    EXPECT_EQ(uint_of(item(r, "Ap,SikaFuse")), 0u);
    EXPECT_EQ(item(r, "ProductMarketingVersion"), nullptr);

    const plist_t trust = item(r, "LoadableTrustCache");
    EXPECT_EQ(data_of(item(trust, "Digest")), "TCDIGEST");
    EXPECT_EQ(bool_of(item(trust, "Trusted")), 1);
    EXPECT_EQ(bool_of(item(trust, "EPRO")), 1);
    EXPECT_EQ(bool_of(item(trust, "ESEC")), 1);
    EXPECT_EQ(item(trust, "Info"), nullptr);
    EXPECT_EQ(item(trust, "EKEY"), nullptr);

    // The trust cache's rules apply to the image too, not the image's own.
    const plist_t dmg = item(r, "PersonalizedDMG");
    EXPECT_EQ(data_of(item(dmg, "Digest")), "DMGDIGEST");
    EXPECT_EQ(string_of(item(dmg, "Name")), "DeveloperDiskImage");
    // The image's own rule acts only when production mode is false, so with the values used here
    // it would set neither key and both checks would read -1.
    EXPECT_EQ(bool_of(item(dmg, "EPRO")), 1);
    EXPECT_EQ(bool_of(item(dmg, "ESEC")), 1);

    // Trusted set to false and a missing Trusted key count the same: neither component goes into
    // the request.
    EXPECT_EQ(item(r, "Untrusted"), nullptr);
    EXPECT_EQ(item(r, "Unmarked"), nullptr);
}

// A U+0000 cannot travel in the request's XML: identifiers of the phone that
// carry one are refused, in a value or in a key.
TEST(SigningRequest, PhoneTextWithU0000IsRefused) {
    using namespace std::string_literals;
    const PlistPtr manifest = parse_build_manifest(MANIFEST_XML);
    // The s suffix keeps the full length of each literal; without it the text would end at its
    // U+0000 and the row would test nothing. U+015F is outside ASCII, so the string has to be
    // stored as UTF-16 in the binary plist.
    const std::pair<std::u16string, std::u16string> rows[] = {
        {u"Ap,Target", u"D73AP\0\u015F"s},
        {u"Ap,Tar\0\u015F"s, u"D73AP"},
    };
    for (const auto& [key, value] : rows) {
        // The phone's answer is built as binary plist bytes because plist_new_string takes a C
        // string and could not carry the U+0000.
        const auto bytes = bplist(bdict({{u"BoardId", bint(BOARD_ID)},
                                         {u"ChipID", bint(CHIP_ID)},
                                         {u"SecurityDomain", bint(1)},
                                         {key, btext(value)}}));
        plist_t raw = nullptr;
        plist_from_bin(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::uint32_t>(bytes.size()), &raw);
        const PlistPtr ids(raw);
        // Without this check a plist that failed to parse would leave the identifiers null, and a
        // refusal might come from that and not from the text.
        ASSERT_TRUE(ids);
        SigningInputs in;
        in.identity = pick_build_identity(manifest.get(), BOARD_ID, CHIP_ID);
        in.identifiers = ids.get();
        in.ecid = ECID;
        in.uuid = "5E3B2C1A-0000-4000-8000-000000000002";
        in.host_platform = "mac";
        try {
            build_signing_request(in);
            ADD_FAILURE() << "a request was built";
        } catch (const DeviceError& e) {
            EXPECT_EQ(e.kind(), IMAGE_ERROR_KIND);
            // The part of the key before any U+0000 begins with Ap,Tar in both rows, so one check
            // covers the bad value and the bad key.
            EXPECT_THAT(e.message(), HasSubstr("Ap,Tar"));
        }
    }
}

std::string ticket_answer(const std::string& ticket) {
    const PlistPtr answer(plist_new_dict());
    plist_dict_set_item(answer.get(), "ApImg4Ticket", plist_new_data(ticket.data(), ticket.size()));
    return to_xml(answer.get());
}

TEST(TssResponse, SuccessGivesTheTicketEvenWithAmpersandsInThePlist) {
    const std::string ticket = "TICKET&STATUS=1";  // bytes, base64 in the plist
    const PlistPtr answer(plist_new_dict());
    plist_dict_set_item(answer.get(), "ApImg4Ticket", plist_new_data(ticket.data(), ticket.size()));
    plist_dict_set_item(answer.get(), "Note", plist_new_string("a & b"));
    // The fields are separated by ampersands, but the plist has one of its own, since XML escapes
    // the one in the note with an entity that starts with an ampersand. REQUEST_STRING therefore
    // comes last, and everything after its equals sign belongs to it.
    const std::string body = "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + to_xml(answer.get());

    const TssResponse parsed = parse_tss_response(body);
    EXPECT_EQ(parsed.status, 0);
    EXPECT_EQ(parsed.message, "SUCCESS");
    EXPECT_EQ(parsed.request_string, to_xml(answer.get()));
    EXPECT_EQ(ticket_from_tss_response(body), ticket);
}

TEST(TssResponse, FailuresAreTssErrorsNamingWhatWentWrong) {
    struct Row {
        const char* name;
        std::string body;
        std::vector<std::string> texts;
    };
    const std::string plist = ticket_answer("T");
    // A nonzero STATUS is reported together with the service's own message, and 94 also gets a
    // Turkish explanation, "uygun değil" (not eligible). In the other texts "yok" means missing
    // and "sonda değil" means not last. A body that is no answer at all, such as an HTML page, is
    // caught as a missing STATUS.
    const Row rows[] = {
        {"not eligible",
         "STATUS=94&MESSAGE=This device isn't eligible for the requested build.",
         {"STATUS=94", "This device isn't eligible", "uygun değil"}},
        {"server error",
         "STATUS=8&MESSAGE=Internal error&REQUEST_STRING=",
         {"STATUS=8", "Internal error"}},
        {"no request string", "STATUS=0&MESSAGE=SUCCESS", {"REQUEST_STRING yok"}},
        {"request string not last",
         "STATUS=0&REQUEST_STRING=" + plist + "&MESSAGE=SUCCESS",
         {"REQUEST_STRING sonda değil"}},
        {"no status", "MESSAGE=SUCCESS&REQUEST_STRING=" + plist, {"STATUS yok"}},
        {"status not a number", "STATUS=abc&MESSAGE=x", {"STATUS \"abc\""}},
        {"no ticket",
         "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<plist><dict/></plist>",
         {"ApImg4Ticket yok"}},
        {"html error page", "<html>503</html>", {"STATUS yok"}},
    };
    for (const Row& row : rows) {
        try {
            ticket_from_tss_response(row.body);
            ADD_FAILURE() << row.name << ": no failure";
        } catch (const DeviceError& e) {
            EXPECT_EQ(e.kind(), "TssError") << row.name;
            for (const auto& text : row.texts)
                EXPECT_THAT(e.message(), HasSubstr(text)) << row.name;
        }
    }
}

}  // namespace
}  // namespace yolvara::ios
