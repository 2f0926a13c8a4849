#include "yolvara/system/data_folder.hpp"
#include "yolvara/system/platform.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace yolvara::system {
namespace {

namespace fs = std::filesystem;

// Sets or unsets one environment variable and puts the old value back at the
// end of the scope.
class EnvVar {
  public:
    EnvVar(const char* name, const char* value) : _name(name) {
        if (const char* old = std::getenv(name)) _old = old;
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvVar() {
        if (_old) {
            ::setenv(_name, _old->c_str(), 1);
        } else {
            ::unsetenv(_name);
        }
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

  private:
    const char* _name;
    std::optional<std::string> _old;
};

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
        const EnvVar home("HOME", r.home);
        const EnvVar userprofile("USERPROFILE", r.userprofile);
        const EnvVar appdata("APPDATA", r.appdata);
        EXPECT_EQ(data_dir(), IS_MAC ? r.mac : r.elsewhere)
            << "HOME=" << (r.home ? r.home : "(unset)")
            << " USERPROFILE=" << (r.userprofile ? r.userprofile : "(unset)")
            << " APPDATA=" << (r.appdata ? r.appdata : "(unset)");
    }
}

}  // namespace
}  // namespace yolvara::system
