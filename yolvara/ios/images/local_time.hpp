#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace yolvara::disk_images {

// `seconds_since_epoch` (UTC) as "YYYY-MM-DD HH:MM:SS+HH:MM" in the computer's
// current local zone (TZ is read anew on each call), the offset being the one
// in force at that moment. std::nullopt when the moment has no such form
// (outside the years 1 to 9999).
std::optional<std::string> format_local_time(std::int64_t seconds_since_epoch);

}  // namespace yolvara::disk_images
