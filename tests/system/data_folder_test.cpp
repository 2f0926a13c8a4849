#include "yolvara/system/data_folder.hpp"
#include "yolvara/system/platform.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/portable.hpp"

namespace yolvara::system {
namespace {

namespace fs = std::filesystem;

using yolvara::testing::ScopedEnv;

const char* shown(const char* value) {
    return value ? value : "(unset)";
}

// The home folder is HOME, else USERPROFILE, else ".". Linux follows the XDG
// rules (an empty or relative XDG folder is ignored) and never reads APPDATA;
// on Windows a set APPDATA (even an empty one) takes the home folder's place;
// Windows and macOS keep the cache in the data folder. The old folder is where
// earlier versions kept their data on Linux.
TEST(DataFolder, FoldersByEnvironment) {
    struct Row {
        const char* home;
        const char* userprofile;
        const char* appdata;
        const char* xdg_data;
        const char* xdg_cache;
        fs::path linux_data;
        fs::path linux_cache;
        fs::path windows;  // data and cache alike
        fs::path mac;      // data and cache alike
        fs::path old;
    };
    const fs::path share = fs::path(".local") / "share" / "yolvara";
    const fs::path cache = fs::path(".cache") / "yolvara";
    const fs::path mac_tail = fs::path("Library") / "Application Support" / "Yolvara";
    const Row rows[] = {
        {"/h", nullptr, nullptr, nullptr, nullptr, "/h" / share, "/h" / cache, "/h/Yolvara",
         "/h" / mac_tail, "/h/Yolvara"},
        {"/h", "/u", nullptr, nullptr, nullptr, "/h" / share, "/h" / cache, "/h/Yolvara",
         "/h" / mac_tail, "/h/Yolvara"},
        {nullptr, "/u", nullptr, nullptr, nullptr, "/u" / share, "/u" / cache, "/u/Yolvara",
         "/u" / mac_tail, "/u/Yolvara"},
        {nullptr, nullptr, nullptr, nullptr, nullptr, "." / share, "." / cache, "./Yolvara",
         "." / mac_tail, "./Yolvara"},
        {"/h", nullptr, "/a", nullptr, nullptr, "/h" / share, "/h" / cache, "/a/Yolvara",
         "/h" / mac_tail, "/a/Yolvara"},
        {nullptr, nullptr, "/a", nullptr, nullptr, "." / share, "." / cache, "/a/Yolvara",
         "." / mac_tail, "/a/Yolvara"},
        {"/h", nullptr, "", nullptr, nullptr, "/h" / share, "/h" / cache, "Yolvara",
         "/h" / mac_tail, "Yolvara"},
        {"/h", nullptr, nullptr, "/x/data", "/x/cache", "/x/data/yolvara", "/x/cache/yolvara",
         "/h/Yolvara", "/h" / mac_tail, "/h/Yolvara"},
        {"/h", nullptr, nullptr, "/x/data", nullptr, "/x/data/yolvara", "/h" / cache, "/h/Yolvara",
         "/h" / mac_tail, "/h/Yolvara"},
        {"/h", nullptr, nullptr, "", "", "/h" / share, "/h" / cache, "/h/Yolvara", "/h" / mac_tail,
         "/h/Yolvara"},
        {"/h", nullptr, nullptr, "data", "./cache", "/h" / share, "/h" / cache, "/h/Yolvara",
         "/h" / mac_tail, "/h/Yolvara"},
    };
    for (const Row& r : rows) {
        const bool empty_value = (r.appdata != nullptr && *r.appdata == '\0') ||
                                 (r.xdg_data != nullptr && *r.xdg_data == '\0');
        if (empty_value && !yolvara::testing::EMPTY_ENV_VALUES) {
            continue;  // an empty variable cannot be set up here
        }
        const ScopedEnv home("HOME", r.home);
        const ScopedEnv userprofile("USERPROFILE", r.userprofile);
        const ScopedEnv appdata("APPDATA", r.appdata);
        const ScopedEnv xdg_data("XDG_DATA_HOME", r.xdg_data);
        const ScopedEnv xdg_cache("XDG_CACHE_HOME", r.xdg_cache);
        const fs::path data = IS_MAC ? r.mac : IS_WINDOWS ? r.windows : r.linux_data;
        const fs::path cache_folder = IS_MAC ? r.mac : IS_WINDOWS ? r.windows : r.linux_cache;
        SCOPED_TRACE(std::string("HOME=") + shown(r.home) + " USERPROFILE=" + shown(r.userprofile) +
                     " APPDATA=" + shown(r.appdata) + " XDG_DATA_HOME=" + shown(r.xdg_data) +
                     " XDG_CACHE_HOME=" + shown(r.xdg_cache));
        EXPECT_EQ(data_dir(), data);
        EXPECT_EQ(cache_dir(), cache_folder);
        EXPECT_EQ(image_cache_dir(), cache_folder / "images");
        EXPECT_EQ(old_data_dir(), r.old);
    }
}

}  // namespace
}  // namespace yolvara::system
