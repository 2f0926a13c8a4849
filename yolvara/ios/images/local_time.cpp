#include "yolvara/ios/images/local_time.hpp"

#include <cstdio>
#include <ctime>
#include <limits>

namespace yolvara::disk_images {
namespace {

// The moment in the process's time zone, and that zone's offset from UTC then.
bool to_local(std::time_t moment, std::tm& local, long& offset_s) {
#ifdef _WIN32
    // The C runtime's own zone (TZ, else the system's); its broken-down time
    // carries no offset, which is the local time read back as UTC.
    _tzset();
    if (localtime_s(&local, &moment) != 0) return false;
    std::tm copy = local;
    const std::time_t as_utc = _mkgmtime(&copy);
    if (as_utc == static_cast<std::time_t>(-1)) return false;
    offset_s = static_cast<long>(as_utc - moment);
#else
    // localtime_r need not look at TZ again; tzset makes a changed zone count.
    tzset();
    if (localtime_r(&moment, &local) == nullptr) return false;
    offset_s = local.tm_gmtoff;
#endif
    return true;
}

}  // namespace

std::optional<std::string> format_local_time(std::int64_t seconds_since_epoch) {
    if (seconds_since_epoch < std::numeric_limits<std::time_t>::min() ||
        seconds_since_epoch > std::numeric_limits<std::time_t>::max()) {
        return std::nullopt;
    }
    const auto moment = static_cast<std::time_t>(seconds_since_epoch);
    std::tm local{};
    long offset_s = 0;
    if (!to_local(moment, local, offset_s)) return std::nullopt;
    const long year = static_cast<long>(local.tm_year) + 1900;
    if (year < 1 || year > 9999) return std::nullopt;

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
