#include "yolvara/system/data_folder.hpp"
#include "yolvara/system/platform.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/portable.hpp"

namespace yolvara::system {
namespace {

namespace fs = std::filesystem;

using yolvara::testing::ScopedEnv;

// The home folder is HOME, else USERPROFILE, else "."; outside macOS a set
// APPDATA (even an empty one) takes the home folder's place.
TEST(DataFolder, HomeAndAppDataByEnvironment) {
    struct Row {
        const char* home;
        const char* userprofile;
        const char* appdata;
        fs::path elsewhere;  // every system but macOS
        fs::path mac;
    };
    const fs::path mac_tail = fs::path("Library") / "Application Support" / "Yolvara";
    const Row rows[] = {
        {"/h", nullptr, nullptr, "/h/Yolvara", "/h" / mac_tail},
        {"/h", "/u", nullptr, "/h/Yolvara", "/h" / mac_tail},
        {nullptr, "/u", nullptr, "/u/Yolvara", "/u" / mac_tail},
        {nullptr, nullptr, nullptr, "./Yolvara", "." / mac_tail},
        {"/h", nullptr, "/a", "/a/Yolvara", "/h" / mac_tail},
        {nullptr, nullptr, "/a", "/a/Yolvara", "." / mac_tail},
        {"/h", nullptr, "", "Yolvara", "/h" / mac_tail},
    };
    for (const Row& r : rows) {
        if (r.appdata != nullptr && *r.appdata == '\0' && !yolvara::testing::EMPTY_ENV_VALUES) {
            continue;  // an empty APPDATA cannot be set up here
        }
        const ScopedEnv home("HOME", r.home);
        const ScopedEnv userprofile("USERPROFILE", r.userprofile);
        const ScopedEnv appdata("APPDATA", r.appdata);
        EXPECT_EQ(data_dir(), IS_MAC ? r.mac : r.elsewhere)
            << "HOME=" << (r.home ? r.home : "(unset)")
            << " USERPROFILE=" << (r.userprofile ? r.userprofile : "(unset)")
            << " APPDATA=" << (r.appdata ? r.appdata : "(unset)");
    }
}

}  // namespace
}  // namespace yolvara::system
