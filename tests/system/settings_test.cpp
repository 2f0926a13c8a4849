#include "yolvara/system/settings.hpp"

#include <gtest/gtest.h>

#include "tests/support/portable.hpp"

namespace yolvara {
namespace {

using testing::EMPTY_ENV_VALUES;
using testing::set_env;
using testing::unset_env;

TEST(Settings, EnvironmentOverridesDefaults) {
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

}  // namespace
}  // namespace yolvara
