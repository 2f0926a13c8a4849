#pragma once
// Base URLs of outside services. Each is a built-in default that an
// environment variable of the same name overrides (tests point them at local
// servers; users may point them at self-hosted services).
#include <string>
#include <vector>

namespace yolvara::settings {

std::string photon_url();     // YOLVARA_PHOTON_URL, place search
std::string nominatim_url();  // YOLVARA_NOMINATIM_URL, reverse geocoding
std::string osrm_url();       // YOLVARA_OSRM_URL, road routing
std::string ddi_url();  // YOLVARA_DDI_URL, developer disk images; empty when none is configured
std::string tss_url();  // YOLVARA_TSS_URL, signing service for personalized images

// Hosts whose https links the page may open: the messaging service's short
// links, the product's web site and that host with "www." in front. An empty
// host matches nothing; the product has no web site yet.
inline constexpr const char* MESSAGING_LINK_HOST = "t.me";
inline constexpr const char* SITE_HOST = "";
std::vector<std::string> allowed_link_hosts();

// The value of environment variable `name` when it is set, else `fallback`.
std::string env_or(const char* name, const std::string& fallback);

}  // namespace yolvara::settings
