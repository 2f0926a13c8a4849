#include "yolvara/system/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace yolvara {
namespace {

TEST(Settings, EnvironmentOverridesDefaults) {
    unsetenv("YOLVARA_PHOTON_URL");
    EXPECT_EQ(settings::photon_url(), "https://photon.komoot.io");
    setenv("YOLVARA_PHOTON_URL", "http://127.0.0.1:9", 1);
    EXPECT_EQ(settings::photon_url(), "http://127.0.0.1:9");
    unsetenv("YOLVARA_PHOTON_URL");

    unsetenv("YOLVARA_OSRM_URL");
    EXPECT_EQ(settings::osrm_url(), "https://routing.openstreetmap.de");
    unsetenv("YOLVARA_NOMINATIM_URL");
    EXPECT_EQ(settings::nominatim_url(), "https://nominatim.openstreetmap.org");
    unsetenv("YOLVARA_TSS_URL");
    EXPECT_EQ(settings::tss_url(), "https://gs.apple.com/TSS/controller?action=2");
    // An empty override is a value of its own (it switches the source off).
    setenv("YOLVARA_DDI_URL", "", 1);
    EXPECT_EQ(settings::ddi_url(), "");
    unsetenv("YOLVARA_DDI_URL");
}

}  // namespace
}  // namespace yolvara
