#include "yolvara/ios/images/local_time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tests/support/portable.hpp"

namespace yolvara::disk_images {
namespace {

struct Row {
    const char* zone;  // POSIX TZ rules, so no zone database is needed
    std::int64_t seconds;
    std::optional<std::string> text;
};

TEST(disk_images_local_time, UsesTheOffsetInForceAtThatMoment) {
    const Row rows[] = {
        {"UTC0", 1700000000, "2023-11-14 22:13:20+00:00"},
        {"XST-3", 0, "1970-01-01 03:00:00+03:00"},
        {"XST+5:30", 1700000000, "2023-11-14 16:43:20-05:30"},
        {"EST5EDT,M3.2.0,M11.1.0", 1690000000, "2023-07-22 00:26:40-04:00"},
        {"EST5EDT,M3.2.0,M11.1.0", 1700000000, "2023-11-14 17:13:20-05:00"},
#ifdef _WIN32
        // Windows' C runtime knows local time from 1970 to the year 3000 only.
        {"UTC0", -1, std::nullopt},
        {"UTC0", 32535215999, "3000-12-31 23:59:59+00:00"},
        {"UTC0", 253402300799, std::nullopt},
#else
        {"UTC0", -1, "1969-12-31 23:59:59+00:00"},
        {"UTC0", 253402300799, "9999-12-31 23:59:59+00:00"},
#endif
        {"UTC0", 253402300800, std::nullopt},
        {"UTC0", INT64_MAX, std::nullopt},
    };
    for (const Row& row : rows) {
        // The zone is changed between calls on purpose: each call must see it.
        yolvara::testing::set_env("TZ", row.zone);
        EXPECT_EQ(format_local_time(row.seconds), row.text) << row.zone << " " << row.seconds;
    }
    yolvara::testing::unset_env("TZ");
    tzset();
}

}  // namespace
}  // namespace yolvara::disk_images
