/*
 * Checks which address each settings function returns and which addresses count as valid. An
 * environment variable wins over a value saved in the installed SettingsFile, and that wins over
 * the built-in default. Both the environment and the installed file belong to the whole process,
 * so the tests clear the variables they depend on first and uninstall the file afterwards.
 */
#include "yolvara/system/settings.hpp"
#include "yolvara/system/settings_file.hpp"

#include <gtest/gtest.h>

#include "tests/support/portable.hpp"
#include "tests/support/temp_folder.hpp"

namespace yolvara {
namespace {

using testing::EMPTY_ENV_VALUES;
using testing::ScopedEnv;
using testing::set_env;
using testing::unset_env;

TEST(Settings, EnvironmentOverridesDefaults) {
    // A variable set in the shell that runs the tests would hide the default, so it is removed
    // before the default is checked.
    unset_env("YOLVARA_PHOTON_URL");
    EXPECT_EQ(settings::photon_url(), "https://photon.komoot.io");
    set_env("YOLVARA_PHOTON_URL", "http://127.0.0.1:9");
    EXPECT_EQ(settings::photon_url(), "http://127.0.0.1:9");
    unset_env("YOLVARA_PHOTON_URL");

    unset_env("YOLVARA_OSRM_URL");
    EXPECT_EQ(settings::osrm_url(), "https://routing.openstreetmap.de");
    unset_env("YOLVARA_NOMINATIM_URL");
    EXPECT_EQ(settings::nominatim_url(), "https://nominatim.openstreetmap.org");
    unset_env("YOLVARA_TSS_URL");
    EXPECT_EQ(settings::tss_url(), "https://gs.apple.com/TSS/controller?action=2");
    // An empty override is a value of its own (it switches the source off);
    // only where the system can hold an empty variable.
    if (EMPTY_ENV_VALUES) {
        set_env("YOLVARA_DDI_URL", "");
        EXPECT_EQ(settings::ddi_url(), "");
        unset_env("YOLVARA_DDI_URL");
    }
}

// The order of precedence with a saved file: variable, saved value, default.
TEST(Settings, SavedValueStandsBetweenTheVariableAndTheDefault) {
    testing::TempFolder folder("yolvara-settings");
    auto file = std::make_shared<settings::SettingsFile>(folder.path() / "settings.json");
    file->save({{"photonUrl", "http://127.0.0.1:7/ara"}, {"ddiUrl", "https://depo.example/raw"}});
    settings::install(file);
    {
        // A null value means the variable is absent in this scope; without that, an outer override
        // would hide the saved values.
        ScopedEnv photon("YOLVARA_PHOTON_URL", nullptr);
        ScopedEnv ddi("YOLVARA_DDI_URL", nullptr);
        ScopedEnv osrm("YOLVARA_OSRM_URL", nullptr);
        EXPECT_EQ(settings::photon_url(), "http://127.0.0.1:7/ara");
        EXPECT_EQ(settings::ddi_url(), "https://depo.example/raw");
        EXPECT_EQ(settings::osrm_url(), "https://routing.openstreetmap.de");  // nothing saved
        set_env("YOLVARA_PHOTON_URL", "http://127.0.0.1:9");
        // The saved address ending in :7/ara is still in the file, but the variable takes
        // precedence.
        EXPECT_EQ(settings::photon_url(), "http://127.0.0.1:9");
        // A save takes effect at once, for the next reader.
        file->save({{"photonUrl", ""}, {"osrmUrl", "http://127.0.0.1:8"}});
        EXPECT_EQ(settings::osrm_url(), "http://127.0.0.1:8");
        unset_env("YOLVARA_PHOTON_URL");
        // Saving an empty address removed the stored one, so with the variable gone too the lookup
        // falls through to the default.
        EXPECT_EQ(settings::photon_url(), "https://photon.komoot.io");
    }
    settings::install(nullptr);
    ScopedEnv osrm("YOLVARA_OSRM_URL", nullptr);
    // The address saved with port 8 must no longer be seen once the file is uninstalled.
    EXPECT_EQ(settings::osrm_url(), "https://routing.openstreetmap.de");
}

TEST(Settings, AddressesAreAbsoluteHttpUrls) {
    const char* const SCHEME = "Adres http:// ya da https:// ile başlamalı.";
    const char* const HOST = "Adreste sunucu adı eksik.";
    // Both ends of the range are tested: 65535 passes, while 0 and 65536 fail. Anything after a
    // closing bracket is read as a port, so "[::1]x" lands here too.
    const char* const PORT = "Bağlantı noktası 1 ile 65535 arasında bir sayı olmalı.";
    const char* const SPACE = "Adreste boşluk ya da denetim karakteri olamaz.";
    const std::pair<const char*, const char*> rows[] = {
        {"https://photon.komoot.io", nullptr},
        {"http://127.0.0.1:2322", nullptr},
        {"HTTPS://Depo.Example/raw/refs?x=1#y", nullptr},
        {"http://kullanıcı:şifre@örnek.com.tr:65535/yol", nullptr},
        {"http://[::1]:8080/", nullptr},
        {"http://[::1]", nullptr},
        {"", SCHEME},
        {"photon.komoot.io", SCHEME},
        {"ftp://depo.example", SCHEME},
        {"https:/depo.example", SCHEME},
        {"file:///etc/passwd", SCHEME},
        {"https://", HOST},
        {"https:///yol", HOST},
        {"https://:80", HOST},
        {"https://kullanıcı@/", HOST},
        {"http://[]:80", HOST},
        {"http://[::1", HOST},
        {"http://ornek.com:0", PORT},
        {"http://ornek.com:65536", PORT},
        {"http://ornek.com:", PORT},
        {"http://ornek.com:8o", PORT},
        {"http://[::1]x", PORT},
        {"https://ornek.com/a b", SPACE},
        {" https://ornek.com", SPACE},
        {"https://ornek.com\t", SPACE},
        {"https://ornek.com/\x7f", SPACE},
    };
    for (const auto& [address, problem] : rows) {
        const auto found = settings::address_problem(address);
        if (problem == nullptr) {
            EXPECT_FALSE(found.has_value()) << address << ": " << found.value_or("");
        } else {
            // If no problem is found, "(none)" takes its place, so the mismatch is printed and an
            // empty optional is not read.
            EXPECT_EQ(found.value_or("(none)"), problem) << address;
        }
    }
}

}  // namespace
}  // namespace yolvara
