// Random UUIDs from the system's generator, in the form the signing request sends.
#include "yolvara/system/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace yolvara::system {
namespace {

TEST(Uuid, RandomVersionFourInUpperCaseAndNeverRepeated) {
    // std::regex: GoogleTest's own regular expressions on Windows have no
    // classes or counts.
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = random_uuid();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        EXPECT_TRUE(seen.insert(id).second) << id;
    }
}

}  // namespace
}  // namespace yolvara::system
