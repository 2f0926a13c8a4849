// Below iOS 17: which image folders a version tries, and the location
// messages' bytes whatever the process's locale.
#include "yolvara/ios/legacy/legacy_image.hpp"
#include "yolvara/ios/legacy/legacy_location.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace yolvara::ios {
namespace {

using namespace std::string_literals;

TEST(ImageVersions, ExactThenLowerOfTheSameMajor) {
    using V = std::vector<std::string>;
    EXPECT_EQ(image_version_candidates("16.7.2"), (V{"16.7.2", "16.7.1", "16.7", "16.6", "16.5",
                                                     "16.4", "16.3", "16.2", "16.1", "16.0"}));
    EXPECT_EQ(image_version_candidates("15.0"), (V{"15.0"}));
    EXPECT_EQ(image_version_candidates("12.5.7").front(), "12.5.7");
    EXPECT_EQ(image_version_candidates("12.5.7").back(), "12.0");
    EXPECT_EQ(image_version_candidates("14"), (V{"14", "14.0"}));
    for (const char* bad : {"", "abc", "16.", ".7", "16..1", "16.x", "-1.2"}) {
        EXPECT_TRUE(image_version_candidates(bad).empty()) << bad;
    }
}

TEST(LegacyLocation, MessagesByteForByte) {
    EXPECT_EQ(encode_location_set(37.7749, -122.4194),
              "\0\0\0\0\0\0\0\x09"s
              "37.774900"
              "\0\0\0\x0b"s
              "-122.419400");
    EXPECT_EQ(encode_location_clear(), "\0\0\0\x01"s);
    // Six decimals: about a decimetre, rounded rather than cut.
    EXPECT_EQ(coordinate_text(41.01234449), "41.012344");
    EXPECT_EQ(coordinate_text(41.01234451), "41.012345");
    EXPECT_EQ(coordinate_text(-0.0000001), "-0.000000");
    EXPECT_EQ(coordinate_text(0), "0.000000");
}

TEST(LegacyLocation, DecimalPointWhateverTheLocale) {
    const std::string before = std::setlocale(LC_ALL, nullptr);
    const char* comma_locale = nullptr;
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
    find_comma_locale();
    ::unsetenv("LOCPATH");
#endif
    if (!comma_locale) find_comma_locale();
    if (!comma_locale) GTEST_SKIP() << "no locale with a decimal comma on this machine";
    const std::string text = coordinate_text(40.5);
    char printed[16];
    std::snprintf(printed, sizeof printed, "%.1f", 40.5);
    std::setlocale(LC_ALL, before.c_str());
    EXPECT_STREQ(printed, "40,5") << "the locale in force has a decimal comma";
    EXPECT_EQ(text, "40.500000") << comma_locale;
}

}  // namespace
}  // namespace yolvara::ios
