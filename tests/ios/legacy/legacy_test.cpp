// Below iOS 17: which image folders a version tries, and the location
// messages' bytes whatever the process's locale.
#include "yolvara/ios/legacy/legacy_image.hpp"
#include "yolvara/ios/legacy/legacy_location.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/portable.hpp"

namespace yolvara::ios {
namespace {

using namespace std::string_literals;

TEST(ImageVersions, ExactThenLowerOfTheSameMajor) {
    using V = std::vector<std::string>;
    // The given version leads, then lower patches, then lower minors: 16.7.2, 16.7.1, 16.7, 16.6
    // and on to 16.0, without crossing into 15.
    EXPECT_EQ(image_version_candidates("16.7.2"), (V{"16.7.2", "16.7.1", "16.7", "16.6", "16.5",
                                                     "16.4", "16.3", "16.2", "16.1", "16.0"}));
    EXPECT_EQ(image_version_candidates("15.0"), (V{"15.0"}));
    EXPECT_EQ(image_version_candidates("12.5.7").front(), "12.5.7");
    EXPECT_EQ(image_version_candidates("12.5.7").back(), "12.0");
    // A bare major is tried as written and then as "14.0".
    EXPECT_EQ(image_version_candidates("14"), (V{"14", "14.0"}));
    // Missing, empty or non-numeric parts and a sign each reject the whole text.
    for (const char* bad : {"", "abc", "16.", ".7", "16..1", "16.x", "-1.2"}) {
        EXPECT_TRUE(image_version_candidates(bad).empty()) << bad;
    }
}

TEST(LegacyLocation, MessagesByteForByte) {
    // The lengths follow the texts, which are not padded: 7 for "37.7749" and 9 for "-122.4194".
    EXPECT_EQ(encode_location_set(37.7749, -122.4194),
              "\0\0\0\0\0\0\0\x07"s
              "37.7749"
              "\0\0\0\x09"s
              "-122.4194");
    EXPECT_EQ(encode_location_clear(), "\0\0\0\x01"s);
}

// The phone gets the very double it was given: the shortest decimal text
// that reads back to it, in plain digits.
TEST(LegacyLocation, CoordinateTextReadsBackExactly) {
    // The nextafter rows are the closest neighbours of a round value, where one digit too few
    // would read back as the round value itself. The small ones, such as 1e-7, would come out with
    // an exponent in the usual shortest form, and the whole numbers must have no decimal point.
    const struct {
        double degrees;
        const char* text;
    } rows[] = {
        {41.01234449, "41.01234449"},
        {std::nextafter(41.01234449, 90.0), "41.012344490000004"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-122.4194, "-122.4194"},
        {std::nextafter(-180.0, 0.0), "-179.99999999999997"},
        {37.0, "37"},
        {0.0, "0"},
        {-0.0, "-0"},
        {1e-7, "0.0000001"},
        {-5e-5, "-0.00005"},
    };
    for (const auto& row : rows) {
        const std::string text = coordinate_text(row.degrees);
        EXPECT_EQ(text, row.text) << row.degrees;
        // Starts at 1.0, a value no row has, so a failed read cannot pass for a right one.
        double back = 1.0;
        const auto read = std::from_chars(text.data(), text.data() + text.size(), back);
        // The read has to use up the text; from_chars would otherwise stop quietly at a character
        // it does not know.
        EXPECT_EQ(read.ptr, text.data() + text.size()) << text;
        // -0.0 == 0.0 holds, so the comparison below would miss a lost minus sign.
        EXPECT_EQ(std::signbit(back), std::signbit(row.degrees)) << text;
        EXPECT_EQ(back, row.degrees) << text;
    }
}

// Locales with a decimal comma, by the C library's names: POSIX's, or Windows' own.
#ifdef _WIN32
constexpr const char* COMMA_LOCALES[] = {"Turkish_Turkey.1254", "German_Germany.1252",
                                         "French_France.1252"};
#else
constexpr const char* COMMA_LOCALES[] = {"tr_TR.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8"};
#endif

TEST(LegacyLocation, DecimalPointWhateverTheLocale) {
    // Kept as a copy, since the setlocale calls that follow may overwrite the returned text.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    const char* comma_locale = nullptr;
    const auto find_comma_locale = [&] {
        for (const char* name : COMMA_LOCALES) {
            // A successful call already switches the process, so the search ends with that locale
            // in force.
            if (std::setlocale(LC_ALL, name)) {
                comma_locale = name;
                return;
            }
        }
    };
#ifdef YOLVARA_TEST_LOCPATH
    // The build's own Turkish locale; the system's are looked up only without it.
    yolvara::testing::set_env("LOCPATH", YOLVARA_TEST_LOCPATH);
    find_comma_locale();
    yolvara::testing::unset_env("LOCPATH");
#endif
    // Reached without a result if the build has no locale of its own or it did not load.
    if (!comma_locale) find_comma_locale();
    if (!comma_locale) GTEST_SKIP() << "no locale with a decimal comma on this machine";
    const std::string text = coordinate_text(40.5);
    char printed[16];
    std::snprintf(printed, sizeof printed, "%.1f", 40.5);
    // Restored before the checks, after both texts were made under the comma locale.
    std::setlocale(LC_ALL, before.c_str());
    // Shows that the C library really writes a comma here, which gives the next check its meaning.
    EXPECT_STREQ(printed, "40,5") << "the locale in force has a decimal comma";
    EXPECT_EQ(text, "40.5") << comma_locale;
}

}  // namespace
}  // namespace yolvara::ios
