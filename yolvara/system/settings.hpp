#pragma once
// Base URLs of outside services. Each has a built-in default; the user may
// save another in the settings file (settings_file.hpp), and an environment
// variable of the same name overrides both (tests point them at local
// servers; users may point them at self-hosted services).
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yolvara::settings {

// One address that the page's settings panel edits.
struct ServiceSetting {
    const char* key;       // in settings.json and in the page's calls ("photonUrl")
    const char* variable;  // the environment variable that overrides it
    const char* fallback;  // the built-in default; "" when there is none
    const char* label;     // its name in the page, for messages ("Yer arama hizmeti")
};

// The editable addresses in the panel's order: the disk image repository,
// place search, reverse geocoding, road routing.
const std::array<ServiceSetting, 4>& service_settings();
// The setting saved under `key`, or nullptr for any other key.
const ServiceSetting* find_service_setting(std::string_view key);

// The value in force: the environment variable when it is set, else the
// saved value when there is one, else the built-in default.
std::string effective_value(const ServiceSetting& setting);

std::string photon_url();     // YOLVARA_PHOTON_URL, place search
std::string nominatim_url();  // YOLVARA_NOMINATIM_URL, reverse geocoding
std::string osrm_url();       // YOLVARA_OSRM_URL, road routing
std::string ddi_url();  // YOLVARA_DDI_URL, developer disk images; empty when none is configured
std::string tss_url();  // YOLVARA_TSS_URL, signing service for personalized images (no saved value)

// Why `address` cannot serve as a service's base address, in Turkish for the
// user; nothing when it can. An address is an absolute http or https URL with
// a host, an optional numeric port and no white space or control characters.
std::optional<std::string> address_problem(std::string_view address);

// Hosts whose https links the page may open: the messaging service's short
// links, the product's web site and that host with "www." in front. An empty
// host matches nothing; the product has no web site yet.
inline constexpr const char* MESSAGING_LINK_HOST = "t.me";
inline constexpr const char* SITE_HOST = "";
std::vector<std::string> allowed_link_hosts();

// The value of environment variable `name` when it is set, else `fallback`.
std::string env_or(const char* name, const std::string& fallback);

}  // namespace yolvara::settings
