// The parts of the phone backend that need no phone: the model name table,
// which image folders a version tries, the location messages' bytes, plist
// records, and the kind names that the worker classifies failures by.
#include "yolvara/ios/errors.hpp"
#include "yolvara/ios/legacy_image.hpp"
#include "yolvara/ios/legacy_location.hpp"
#include "yolvara/ios/marketing_names.hpp"
#include "yolvara/ios/plist_json.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace yolvara::ios {
namespace {

using namespace std::string_literals;

// The rows without a name show that a type has to match whole: "iPhone15," is the beginning of a
// known type and still gives nothing, as do an iPad and the empty string.
TEST(MarketingNames, KnownAndUnknownTypes) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"iPhone8,1", "iPhone 6s"},       {"iPhone8,4", "iPhone SE (1st generation)"},
        {"iPhone10,6", "iPhone X"},       {"iPhone12,1", "iPhone 11"},
        {"iPhone14,2", "iPhone 13 Pro"},  {"iPhone15,2", "iPhone 14 Pro"},
        {"iPhone16,2", "iPhone 15 Pro Max"}, {"iPhone17,3", "iPhone 16"},
        {"iPhone7,2", std::nullopt},      {"iPad13,1", std::nullopt},
        {"iPhone15,", std::nullopt},      {"", std::nullopt},
    };
    for (const auto& [type, name] : cases) EXPECT_EQ(marketing_name_for(type), name) << type;
}

TEST(ImageVersions, ExactThenLowerOfTheSameMajor) {
    using V = std::vector<std::string>;
    // From 16.7.2 the patch number goes down first, with 16.7 written without a ".0", and then the
    // minor number down to 16.0. The major number stays.
    EXPECT_EQ(image_version_candidates("16.7.2"),
              (V{"16.7.2", "16.7.1", "16.7", "16.6", "16.5", "16.4", "16.3", "16.2", "16.1", "16.0"}));
    // Nothing lies below 15.0 within its major, so the list is the version itself.
    EXPECT_EQ(image_version_candidates("15.0"), (V{"15.0"}));
    EXPECT_EQ(image_version_candidates("12.5.7").front(), "12.5.7");
    EXPECT_EQ(image_version_candidates("12.5.7").back(), "12.0");
    // The text as given comes first, then its form with a minor number.
    EXPECT_EQ(image_version_candidates("14"), (V{"14", "14.0"}));
    // Text that is not numbers separated by single dots gives an empty list, not a guess.
    for (const char* bad : {"", "abc", "16.", ".7", "16..1", "16.x", "-1.2"}) {
        EXPECT_TRUE(image_version_candidates(bad).empty()) << bad;
    }
}

TEST(LegacyLocation, MessagesByteForByte) {
    // Four zero bytes mark a set, where a clear sends 1; each text then follows its length as a
    // big-endian 32-bit number, 9 for "37.774900" and 11 for "-122.419400". The `s` suffix keeps
    // the zero bytes, at which a plain C string would end. The literals are split after \x09
    // because a hex escape would swallow the digits that follow.
    EXPECT_EQ(encode_location_set(37.7749, -122.4194),
              "\0\0\0\0\0\0\0\x09"s "37.774900" "\0\0\0\x0b"s "-122.419400");
    EXPECT_EQ(encode_location_clear(), "\0\0\0\x01"s);
    // Six decimals: about a decimetre, rounded rather than cut.
    EXPECT_EQ(coordinate_text(41.01234449), "41.012344");
    EXPECT_EQ(coordinate_text(41.01234451), "41.012345");
    // A value that rounds to zero keeps its minus sign.
    EXPECT_EQ(coordinate_text(-0.0000001), "-0.000000");
    EXPECT_EQ(coordinate_text(0), "0.000000");
}

TEST(LegacyLocation, DecimalPointWhateverTheLocale) {
    // With a null name setlocale only reports the current locale. The answer is copied because
    // later calls may overwrite the library's buffer.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    const char* comma_locale = nullptr;
    // Leaves the first locale it finds in force, which is its purpose: the texts below are made
    // under it.
    const auto find_comma_locale = [&] {
        for (const char* name : {"tr_TR.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8"}) {
            if (std::setlocale(LC_ALL, name)) {
                comma_locale = name;
                return;
            }
        }
    };
#ifdef YOLVARA_TEST_LOCPATH
    // The build's own Turkish locale; the system's are looked up only without it.
    ::setenv("LOCPATH", YOLVARA_TEST_LOCPATH, 1);
    // Looked up while LOCPATH points at the build's folder; the variable is removed right after,
    // so that a second search sees the system's locales.
    find_comma_locale();
    ::unsetenv("LOCPATH");
#endif
    if (!comma_locale) find_comma_locale();
    if (!comma_locale) GTEST_SKIP() << "no locale with a decimal comma on this machine";
    // Both texts are made under the comma locale and compared after the earlier one is back, so
    // later tests do not inherit it.
    const std::string text = coordinate_text(40.5);
    char printed[16];
    std::snprintf(printed, sizeof printed, "%.1f", 40.5);
    std::setlocale(LC_ALL, before.c_str());
    // A control: unless snprintf itself writes "40,5", the check on `text` proves nothing about
    // locales.
    EXPECT_STREQ(printed, "40,5") << "the locale in force has a decimal comma";
    EXPECT_EQ(text, "40.500000") << comma_locale;
}

TEST(Plist, RecordsKeepOrderAndTypes) {
    // One member for each kind of value: text outside ASCII, positive and negative integers, a
    // boolean, a real, data, and a dictionary nested in an array.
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
    // The length leaves out the literal's closing zero byte.
    plist_from_xml(XML, sizeof XML - 1, &raw);
    // Takes over the parsed tree, so it is freed even when the assertion below leaves the test.
    PlistPtr p(raw);
    ASSERT_TRUE(p);
    const Json j = plist_to_json(p.get());
    // Comparing the dumped text checks order as well as values. Numbers and booleans stay
    // unquoted, data appears as its base64 text, and "01" remains a string, so its leading zero
    // survives.
    EXPECT_EQ(j.dump(),
              R"({"DeviceName":"Ayşe'nin iPhone'u","BatteryCurrentCapacity":80,"BatteryIsCharging":true,)"
              R"("Offset":-5,"Ratio":0.5,"Blob":"AAEC","CarrierBundleInfoArray":[{"CFBundleIdentifier":)"
              R"("com.apple.Turkcell_tr","MCC":"286","MNC":"01"}]})");
    EXPECT_EQ(dict_string(p.get(), "DeviceName"), "Ayşe'nin iPhone'u");
    // An integer is not turned into text: asking for a string gives nothing.
    EXPECT_EQ(dict_string(p.get(), "BatteryCurrentCapacity"), std::nullopt);
    // A null node becomes JSON null, so callers may pass on a lookup that found nothing.
    EXPECT_EQ(plist_to_json(nullptr), nullptr);
}

TEST(Errors, KindNamesCarryTheClassificationFragments) {
    // Several codes share a fragment, which is searched for inside the kind, so the kind itself
    // may be longer. Renaming a kind without its fragment breaks the worker's classification.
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
        EXPECT_NE(e.kind().find(fragment), std::string::npos) << code << " " << e.kind();
        EXPECT_FALSE(e.message().empty());
    }
    // Failures of no known sort match no fragment, and say what failed.
    const auto other = lockdown_error(LOCKDOWN_E_GET_PROHIBITED, "Değer okuma");
    // Includes fragments that no row above uses, such as "DeveloperMode" and "NoDevice", so an
    // unrelated error cannot be taken for one of those either.
    for (const char* f : {"Pairing", "NotPaired", "PasswordRequired", "DeveloperMode", "Mux",
                          "ConnectionFailed", "NoDevice"}) {
        EXPECT_EQ(other.kind().find(f), std::string::npos) << f;
    }
    EXPECT_NE(other.message().find("Değer okuma"), std::string::npos);
    // The same fragment has to come out of the service layer's own error codes.
    EXPECT_NE(service_error(SERVICE_E_MUX_ERROR, "Konum gönderme").kind().find("ConnectionFailed"),
              std::string::npos);
}

}  // namespace
}  // namespace yolvara::ios
