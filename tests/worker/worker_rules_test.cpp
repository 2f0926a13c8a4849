// The worker's rules as tables: the carrier name, the failure classification,
// the error codes' texts and the reading of the iOS version.
#include "yolvara/system/json_lines.hpp"
#include "yolvara/worker/detail/device_facts.hpp"
#include "yolvara/worker/device_facts.hpp"
#include "yolvara/worker/error_code.hpp"

#include <gtest/gtest.h>

#include <string>

namespace yolvara::worker {
namespace {

using detail::_carrier_name;
using detail::_classify;

// Both members are JSON text, so an expected name carries its own quotes while a missing name is
// the bare word null. That keeps "no carrier" apart from a carrier whose name would be an empty
// string.
struct CarrierCase {
    const char* values;   // the device's general values
    const char* carrier;  // as written in the "info" line
};

// The rows fix an order: a known MCC and MNC pair decides first, and only then is the bundle
// identifier read. From the identifier a leading "com.apple." and an ending such as "_tr" are cut
// and hyphens become spaces, so "com.apple.Example-Mobile_xx" gives "Example Mobile". If nothing
// is left, as with "com.apple._tr", the answer is null.
TEST(CarrierName, Table) {
    // The first row holds both a known code and the identifier "x", which shows that the code
    // wins. The last rows leave out the array or give it the wrong type; these must answer null
    // and not throw.
    const CarrierCase cases[] = {
        {R"({"CarrierBundleInfoArray": [{"MCC": "286", "MNC": "01", "CFBundleIdentifier": "x"}]})",
         R"("Turkcell")"},
        {R"({"CarrierBundleInfoArray": [{"MCC": "286", "MNC": "02"}]})", R"("Vodafone")"},
        {R"({"CarrierBundleInfoArray": [{"MCC": "286", "MNC": "03"}]})", R"("Türk Telekom")"},
        {R"({"CarrierBundleInfoArray": [{"MCC": "286", "MNC": "04"}]})", R"("Türk Telekom")"},
        // An unknown code, or one without its leading zero, falls through.
        {R"({"CarrierBundleInfoArray": [{"MCC": "286", "MNC": "05", "CFBundleIdentifier": "com.apple.Pttcell_tr"}]})",
         R"("Pttcell")"},
        {R"({"CarrierBundleInfoArray": [{"MCC": "286", "MNC": "1", "CFBundleIdentifier": "Sample_tr"}]})",
         R"("Sample")"},
        // Codes are texts: numbers do not match.
        {R"({"CarrierBundleInfoArray": [{"MCC": 286, "MNC": "01", "CFBundleIdentifier": "Other"}]})",
         R"("Other")"},
        {R"({"CarrierBundleInfoArray": [{"MCC": "310", "MNC": "01", "CFBundleIdentifier": "com.apple.Example-Mobile_xx"}]})",
         R"("Example Mobile")"},
        // Only the first entry counts.
        {R"({"CarrierBundleInfoArray": [{"CFBundleIdentifier": "First"}, {"MCC": "286", "MNC": "01"}]})",
         R"("First")"},
        // Only one leading "com.apple." goes.
        {R"({"CarrierBundleInfoArray": [{"CFBundleIdentifier": "com.apple.com.apple.A-B-C"}]})",
         R"("com.apple.A B C")"},
        {R"({"CarrierBundleInfoArray": [{"CFBundleIdentifier": "net.com.apple.X"}]})",
         R"("net.com.apple.X")"},
        {R"({"CarrierBundleInfoArray": [{"CFBundleIdentifier": "com.apple."}]})", "null"},
        {R"({"CarrierBundleInfoArray": [{"CFBundleIdentifier": "_tr"}]})", "null"},
        {R"({"CarrierBundleInfoArray": [{"CFBundleIdentifier": "com.apple._tr"}]})", "null"},
        {R"({"CarrierBundleInfoArray": [{"MCC": "286", "MNC": "09"}]})", "null"},
        {R"({"CarrierBundleInfoArray": [{"CFBundleIdentifier": null}]})", "null"},
        {R"({"CarrierBundleInfoArray": [{}]})", "null"},
        {R"({"CarrierBundleInfoArray": []})", "null"},
        {R"({"CarrierBundleInfoArray": "x"})", "null"},
        {R"({"DeviceName": "x"})", "null"},
        {R"({})", "null"},
    };
    // The raw dump keeps "ü" as it is, so "Türk Telekom" compares equal without escapes. The input
    // is printed on failure because the rows have no names.
    for (const auto& c : cases) {
        EXPECT_EQ(json::dump(_carrier_name(Json::parse(c.values)), json::NonAscii::raw), c.carrier)
            << c.values;
    }
}

// The rows with two fragments pin the order of the rules. "MuxPairingError" is pairing and
// "DeveloperModeMuxError" is developer_mode, so both rules come before the "Mux" one, while
// "MuxNoDiskImageSourceError" is disconnected, so the image rule comes after it. Reordering the
// rules changes these answers.
TEST(Classify, FirstMatchingRuleByFragmentWithCase) {
    const std::pair<const char*, ErrorCode> cases[] = {
        {"PairingDialogResponsePendingError", ErrorCode::pairing},
        {"NotPairedError", ErrorCode::pairing},
        {"PasswordRequiredError", ErrorCode::pairing},
        {"UserDeniedPairingError", ErrorCode::pairing},
        {"DeveloperModeIsNotEnabledError", ErrorCode::developer_mode},
        {"MuxException", ErrorCode::disconnected},
        {"UsbmuxConnectionError", ErrorCode::unknown},  // "mux" in lower case does not match
        {"ConnectionFailedError", ErrorCode::disconnected},
        {"NoDeviceConnectedError", ErrorCode::disconnected},
        {"DeveloperModeMuxError", ErrorCode::developer_mode},  // the earlier rule wins
        {"NoDiskImageSourceError", ErrorCode::image_source},
        {"MuxNoDiskImageSourceError", ErrorCode::disconnected},
        {"DiskImageSourceError", ErrorCode::unknown},
        {"MuxPairingError", ErrorCode::pairing},
        {"pairingError", ErrorCode::unknown},
        {"InvalidVersionError", ErrorCode::unknown},
        {"", ErrorCode::unknown},
    };
    for (const auto& [kind, code] : cases) EXPECT_EQ(_classify(kind), code) << kind;
}

// The texts are the worker protocol's: the application reads them back, and
// the page tells the user what to do by them.
TEST(ErrorCodeText, EachCodeReadsBackAndNoOtherTextDoes) {
    // Only codes with a row here are checked, so a new ErrorCode needs its own row.
    const std::pair<ErrorCode, const char*> codes[] = {
        {ErrorCode::pairing, "pairing"},           {ErrorCode::developer_mode, "developer_mode"},
        {ErrorCode::disconnected, "disconnected"}, {ErrorCode::image_source, "image_source"},
        {ErrorCode::unknown, "unknown"},           {ErrorCode::command_failed, "command_failed"},
    };
    for (const auto& [code, text] : codes) {
        EXPECT_EQ(to_string(code), text);
        EXPECT_EQ(parse_error_code(text), code) << text;
    }
    // Near misses: empty, another case, a trailing space, a hyphen for the underscore and a mere
    // prefix of "command_failed". They read as nullopt and not as ErrorCode::unknown, which has a
    // text of its own.
    for (const char* other : {"", "Pairing", "pairing ", "developer-mode", "command"}) {
        EXPECT_EQ(parse_error_code(other), std::nullopt) << other;
    }
}

TEST(IosMajor, DottedWholeNumbers) {
    // "026.1" must give 26: the leading zero is dropped and the digits are read as decimal, since
    // octal would give 22. A version without a dot is accepted too.
    const std::pair<const char*, int> good[] = {{"17.4.1", 17}, {"17.0", 17}, {"16", 16},
                                                {"15.8", 15},   {"9.3.5", 9}, {"026.1", 26}};
    for (const auto& [text, major] : good) EXPECT_EQ(ios_major(text), major) << text;

    // The whole text has to be well formed, not just the part that is returned: "17.x" and "17.4b"
    // throw although 17 could be read from them. The long number does not fit an int and must
    // throw, not wrap around.
    for (const char* bad : {"", "17.x", "x.17", "17.", ".17", "17..1", " 17.0", "17.0 ", "-17.0",
                            "17.4b", "99999999999999999999.1"}) {
        EXPECT_THROW(ios_major(bad), DeviceError) << bad;
    }
}

}  // namespace
}  // namespace yolvara::worker
