#include "yolvara/ios/images/local_time.hpp"

#include <cstdio>
#include <ctime>
#include <limits>

namespace yolvara::disk_images {

std::optional<std::string> format_local_time(std::int64_t seconds_since_epoch) {
    if (seconds_since_epoch < std::numeric_limits<std::time_t>::min() ||
        seconds_since_epoch > std::numeric_limits<std::time_t>::max()) {
        return std::nullopt;
    }
    const auto moment = static_cast<std::time_t>(seconds_since_epoch);
    // localtime_r need not look at TZ again; tzset makes a changed zone count.
    tzset();
    std::tm local{};
    if (localtime_r(&moment, &local) == nullptr) return std::nullopt;
    const long year = static_cast<long>(local.tm_year) + 1900;
    if (year < 1 || year > 9999) return std::nullopt;

    long offset_s = local.tm_gmtoff;
    const char sign = offset_s < 0 ? '-' : '+';
    if (offset_s < 0) offset_s = -offset_s;
    // Zones with an offset in seconds (old local mean times) lose the seconds.
    char text[64];
    std::snprintf(text, sizeof text, "%04ld-%02d-%02d %02d:%02d:%02d%c%02ld:%02ld", year,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, sign,
                  offset_s / 3600, offset_s % 3600 / 60);
    return std::string(text);
}

}  // namespace yolvara::disk_images
