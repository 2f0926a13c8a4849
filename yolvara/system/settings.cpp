#include "yolvara/system/settings.hpp"

#include "yolvara/system/environment.hpp"

#ifndef YOLVARA_DDI_URL_DEFAULT
#define YOLVARA_DDI_URL_DEFAULT ""
#endif

namespace yolvara::settings {

std::string env_or(const char* name, const std::string& fallback) {
    return system::environment_value(name).value_or(fallback);
}

std::string photon_url() {
    return env_or("YOLVARA_PHOTON_URL", "https://photon.komoot.io");
}

std::string nominatim_url() {
    return env_or("YOLVARA_NOMINATIM_URL", "https://nominatim.openstreetmap.org");
}

std::string osrm_url() {
    return env_or("YOLVARA_OSRM_URL", "https://routing.openstreetmap.de");
}

std::string ddi_url() {
    return env_or("YOLVARA_DDI_URL", YOLVARA_DDI_URL_DEFAULT);
}

std::vector<std::string> allowed_link_hosts() {
    const std::string site = SITE_HOST;
    return {MESSAGING_LINK_HOST, site, site.empty() ? std::string() : "www." + site};
}

std::string tss_url() {
    return env_or("YOLVARA_TSS_URL", "https://gs.apple.com/TSS/controller?action=2");
}

}  // namespace yolvara::settings
