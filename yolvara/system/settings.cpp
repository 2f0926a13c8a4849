/*
 * Resolves the address of each outside service and checks addresses before they are used as
 * settings. The getters look up their row in one constant table and pass it to effective_value(),
 * which asks the environment, then the installed settings file, then the row's fallback. tss_url()
 * bypasses the table and the file. The settings file uses the same table and address_problem() to
 * check what it loads and saves.
 */
#include "yolvara/system/settings.hpp"

#include "yolvara/system/environment.hpp"
#include "yolvara/system/settings_file.hpp"

#include <algorithm>
#include <cctype>

#ifndef YOLVARA_DDI_URL_DEFAULT
#define YOLVARA_DDI_URL_DEFAULT ""
#endif

namespace yolvara::settings {
namespace {

// Lives as long as the program, so find_service_setting() can hand out pointers into it.
constexpr std::array<ServiceSetting, 4> SERVICE_SETTINGS{{
    {"ddiUrl", "YOLVARA_DDI_URL", YOLVARA_DDI_URL_DEFAULT, "Geliştirici disk imajı deposu"},
    {"photonUrl", "YOLVARA_PHOTON_URL", "https://photon.komoot.io", "Yer arama hizmeti"},
    {"nominatimUrl", "YOLVARA_NOMINATIM_URL", "https://nominatim.openstreetmap.org",
     "Adres bulma hizmeti"},
    {"osrmUrl", "YOLVARA_OSRM_URL", "https://routing.openstreetmap.de", "Yol tarifi hizmeti"},
}};

const ServiceSetting& setting_named(std::string_view key) {
    // Dereferenced without a null check: a key missing from the table would be undefined
    // behaviour.
    return *find_service_setting(key);  // only called with the keys above
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               // std::tolower is undefined for negative values other than EOF, which a plain char
               // above 0x7F can be.
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

}  // namespace

const std::array<ServiceSetting, 4>& service_settings() {
    return SERVICE_SETTINGS;
}

const ServiceSetting* find_service_setting(std::string_view key) {
    for (const auto& setting : SERVICE_SETTINGS) {
        if (key == setting.key) return &setting;
    }
    return nullptr;
}

std::string env_or(const char* name, const std::string& fallback) {
    return system::environment_value(name).value_or(fallback);
}

std::string effective_value(const ServiceSetting& setting) {
    if (auto value = system::environment_value(setting.variable)) return *value;
    // The shared pointer keeps this file alive while it is read, even if install() replaces it
    // meanwhile.
    if (const auto file = installed()) {
        std::string saved = file->value(setting.key);
        if (!saved.empty()) return saved;
    }
    return setting.fallback;
}

std::string photon_url() {
    return effective_value(setting_named("photonUrl"));
}

std::string nominatim_url() {
    return effective_value(setting_named("nominatimUrl"));
}

std::string osrm_url() {
    return effective_value(setting_named("osrmUrl"));
}

std::string ddi_url() {
    return effective_value(setting_named("ddiUrl"));
}

std::optional<std::string> address_problem(std::string_view address) {
    for (const char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return "Adreste boşluk ya da denetim karakteri olamaz.";
    }
    std::string_view rest;
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (starts_with_ignoring_case(address, scheme)) rest = address.substr(scheme.size());
    }
    if (rest.data() == nullptr) return "Adres http:// ya da https:// ile başlamalı.";

    std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    // Drops user information first, or its colon would be taken for the port's: "user:pw@host:80"
    // becomes "host:80".
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    std::string_view port;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return "Adreste sunucu adı eksik.";
        // An IPv6 host has colons of its own, so the port starts after the bracket: "[::1]:8080"
        // gives host "[::1]" and port ":8080".
        port = host.substr(close + 1);
        host = host.substr(0, close + 1);
        if (host == "[]") return "Adreste sunucu adı eksik.";
    } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        port = host.substr(colon);
        host = host.substr(0, colon);
    }
    if (host.empty()) return "Adreste sunucu adı eksik.";
    if (!port.empty()) {
        // The port still has its leading colon here, so "host:" arrives as ":" with no digits and
        // is refused.
        const std::string_view digits = port.substr(1);
        const bool numeric =
            port.front() == ':' && !digits.empty() && digits.size() <= 5 &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        // At most five digits get here, so std::stol cannot overflow; 99999 converts and then
        // fails the range check.
        const long number = numeric ? std::stol(std::string(digits)) : 0;
        if (number < 1 || number > 65535) {
            return "Bağlantı noktası 1 ile 65535 arasında bir sayı olmalı.";
        }
    }
    return std::nullopt;
}

std::vector<std::string> allowed_link_hosts() {
    const std::string site = SITE_HOST;
    return {MESSAGING_LINK_HOST, site, site.empty() ? std::string() : "www." + site};
}

std::string tss_url() {
    return env_or("YOLVARA_TSS_URL", "https://gs.apple.com/TSS/controller?action=2");
}

}  // namespace yolvara::settings
