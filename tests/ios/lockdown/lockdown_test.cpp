// The lockdown layer's pure parts: the model name table, plist records as
// JSON, and the kind names that the worker classifies failures by.
#include "tests/ios/utf16_bplist.hpp"
#include "yolvara/ios/base/plist_json.hpp"
#include "yolvara/ios/lockdown/errors.hpp"
#include "yolvara/ios/lockdown/marketing_names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace yolvara::ios {
namespace {

TEST(MarketingNames, KnownAndUnknownTypes) {
    // Names hang on the whole type, digits after the comma included: "iPhone8,1" and "iPhone8,4"
    // are different models, while "iPhone15," with nothing after the comma has no name.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"iPhone8,1", "iPhone 6s"},          {"iPhone8,4", "iPhone SE (1st generation)"},
        {"iPhone10,6", "iPhone X"},          {"iPhone12,1", "iPhone 11"},
        {"iPhone14,2", "iPhone 13 Pro"},     {"iPhone15,2", "iPhone 14 Pro"},
        {"iPhone16,2", "iPhone 15 Pro Max"}, {"iPhone17,3", "iPhone 16"},
        {"iPhone7,2", std::nullopt},         {"iPad13,1", std::nullopt},
        {"iPhone15,", std::nullopt},         {"", std::nullopt},
    };
    // Printing the type tells which row failed, as the loop goes through the rest.
    for (const auto& [type, name] : cases) EXPECT_EQ(marketing_name_for(type), name) << type;
}

TEST(Plist, RecordsKeepOrderAndTypes) {
    // The keys are in no sorted order, so a conversion that sorted them would change the dumped
    // text below.
    static constexpr char XML[] =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
        "<key>DeviceName</key><string>Ayşe'nin iPhone'u</string>"
        "<key>BatteryCurrentCapacity</key><integer>80</integer>"
        "<key>BatteryIsCharging</key><true/>"
        "<key>Offset</key><integer>-5</integer>"
        "<key>Ratio</key><real>0.5</real>"
        "<key>Blob</key><data>AAEC</data>"
        "<key>CarrierBundleInfoArray</key><array><dict>"
        "<key>CFBundleIdentifier</key><string>com.apple.Turkcell_tr</string>"
        "<key>MCC</key><string>286</string><key>MNC</key><string>01</string>"
        "</dict></array></dict></plist>";
    plist_t raw = nullptr;
    plist_from_xml(XML, sizeof XML - 1, &raw);
    // Owns the tree from here on, also when the assertion returns early; a parse that failed shows
    // up as a null pointer.
    PlistPtr p(raw);
    ASSERT_TRUE(p);
    const Json j = plist_to_json(p.get());
    // Checks order and types in one string: 80 and -5 without quotes, true as a boolean, data as
    // base64 text, and digits given as strings still strings.
    EXPECT_EQ(
        j.dump(),
        R"({"DeviceName":"Ayşe'nin iPhone'u","BatteryCurrentCapacity":80,"BatteryIsCharging":true,)"
        R"("Offset":-5,"Ratio":0.5,"Blob":"AAEC","CarrierBundleInfoArray":[{"CFBundleIdentifier":)"
        R"("com.apple.Turkcell_tr","MCC":"286","MNC":"01"}]})");
    EXPECT_EQ(dict_string(p.get(), "DeviceName"), "Ayşe'nin iPhone'u");
    // The key exists but holds an integer, so the string lookup gives nothing and does not
    // convert.
    EXPECT_EQ(dict_string(p.get(), "BatteryCurrentCapacity"), std::nullopt);
    // Null in, JSON null out, with no error.
    EXPECT_EQ(plist_to_json(nullptr), nullptr);
}

// Text with U+0000 in it, as a phone may send it in a binary plist, is read
// whole: values, keys (those with characters that XML escapes too) and
// strings inside arrays.
TEST(Plist, TextWithU0000KeepsEveryByte) {
    using namespace std::string_literals;
    using namespace yolvara::ios::testing;
    // The `s` suffix matters for texts with a zero inside, as a plain literal would end there; in
    // `\0x` the zero is an octal escape and x an ordinary letter. One key contains "&amp;"
    // literally and must come back unchanged, neither unescaped to "&" nor escaped again.
    const auto bytes = bplist(bdict({{u"Name", btext(u"Ay\u015Fe\0x"s)},
                                     {u"K\0\u015F"s, barray({btext(u"\u015F\0"s)})},
                                     {u"<a&amp;b>\0"s, btext(u"v")},
                                     {u"Plain", btext(u"iPhone")}}));
    plist_t raw = nullptr;
    // The binary form is passed with its size, so zero bytes within it do not cut it short.
    plist_from_bin(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::uint32_t>(bytes.size()), &raw);
    const PlistPtr p(raw);
    ASSERT_TRUE(p);
    // Seven bytes are expected: five for "Ayşe", whose ş takes two in UTF-8, then the zero and the
    // x. Reading up to the first zero would give "Ayşe".
    EXPECT_EQ(dict_string(p.get(), "Name"), "Ayşe\0x"s);
    EXPECT_EQ(dict_string(p.get(), "Plain"), "iPhone");
    std::vector<std::string> keys;
    // Collects the keys as the walk hands them out, to check their order and their bytes after a
    // zero.
    for_each_member(p.get(), [&](const std::string& key, plist_t) { keys.push_back(key); });
    EXPECT_EQ(keys, (std::vector<std::string>{"Name", "K\0ş"s, "<a&amp;b>\0"s, "Plain"}));
    const Json j = plist_to_json(p.get());
    EXPECT_EQ(j, Json::parse(R"({"Name": "Ayşe\u0000x", "K\u0000ş": ["ş\u0000"],)"
                             R"( "<a&amp;b>\u0000": "v", "Plain": "iPhone"})"));
}

TEST(Errors, KindNamesCarryTheClassificationFragments) {
    // Pairs each lockdown code with the fragment its kind has to contain. A receive timeout
    // belongs with the lost connections here, together with mux and SSL errors.
    const std::pair<lockdownd_error_t, const char*> cases[] = {
        {LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING, "Pairing"},
        {LOCKDOWN_E_USER_DENIED_PAIRING, "Pairing"},
        {LOCKDOWN_E_PAIRING_PROHIBITED_OVER_THIS_CONNECTION, "Pairing"},
        {LOCKDOWN_E_PAIRING_FAILED, "Pairing"},
        {LOCKDOWN_E_PASSWORD_PROTECTED, "PasswordRequired"},
        {LOCKDOWN_E_INVALID_HOST_ID, "NotPaired"},
        {LOCKDOWN_E_INVALID_CONF, "NotPaired"},
        {LOCKDOWN_E_MISSING_PAIR_RECORD, "NotPaired"},
        {LOCKDOWN_E_MUX_ERROR, "ConnectionFailed"},
        {LOCKDOWN_E_SSL_ERROR, "ConnectionFailed"},
        {LOCKDOWN_E_RECEIVE_TIMEOUT, "ConnectionFailed"},
    };
    for (const auto& [code, fragment] : cases) {
        const auto e = lockdown_error(code, "Oturum açma");
        // A search, not an equality, so kinds may carry more than the fragment; the code and kind
        // are printed to tell which row failed.
        EXPECT_NE(e.kind().find(fragment), std::string::npos) << code << " " << e.kind();
        EXPECT_FALSE(e.message().empty());
    }
    // Failures of no known sort match no fragment, and say what failed.
    const auto other = lockdown_error(LOCKDOWN_E_GET_PROHIBITED, "Değer okuma");
    // A code outside the table must not contain a fragment by accident, or the worker would report
    // the wrong cause.
    for (const char* f : {"Pairing", "NotPaired", "PasswordRequired", "DeveloperMode", "Mux",
                          "ConnectionFailed", "NoDevice"}) {
        EXPECT_EQ(other.kind().find(f), std::string::npos) << f;
    }
    // The label given by the caller has to reach the message, since the kind says little about
    // such a failure.
    EXPECT_NE(other.message().find("Değer okuma"), std::string::npos);
    // Errors from the service layer go through another function and must still carry the same
    // fragment.
    EXPECT_NE(service_error(SERVICE_E_MUX_ERROR, "Konum gönderme").kind().find("ConnectionFailed"),
              std::string::npos);
}

}  // namespace
}  // namespace yolvara::ios
