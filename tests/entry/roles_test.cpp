/*
 * Checks how choose_role turns a command line into an Invocation. A table pairs argument lists
 * with the expected role, udid, debug and demo values, and two passes over it compare the results.
 * Role words count only in first place, while the application's flags are found at any position.
 */
#include "yolvara/entry/roles.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace yolvara {
namespace {

TEST(ChooseRole, FirstArgumentDecides) {
    struct Case {
        std::vector<std::string_view> args;
        Role role;
        std::string_view udid;
        bool debug;
        bool demo;
    };
    // A lone "--worker" has no id after it and falls back to the application. In {"--worker",
    // "--debug"} the second argument is taken verbatim as the udid, so debug stays false.
    const Case cases[] = {
        {{}, Role::application, "", false, false},
        {{"--selftest"}, Role::selftest, "", false, false},
        {{"--selftest", "--worker", "X"}, Role::selftest, "", false, false},
        {{"--debug", "--selftest"}, Role::application, "", true, false},
        {{"--worker"}, Role::application, "", false, false},
        {{"--worker", "X"}, Role::worker, "X", false, false},
        {{"--worker", "X", "--selftest"}, Role::worker, "X", false, false},
        {{"--worker", ""}, Role::worker, "", false, false},
        {{"--worker", "--debug"}, Role::worker, "--debug", false, false},
        {{"--demo"}, Role::application, "", false, true},
        {{"x", "--demo", "--debug"}, Role::application, "", true, true},
        {{"--DEBUG"}, Role::application, "", false, false},
    };
    for (const auto& c : cases) {
        const Invocation inv = choose_role(c.args);
        EXPECT_FALSE(inv.browser_window);
    }
    EXPECT_TRUE(
        choose_role(std::vector<std::string_view>{"--demo", "--browser-window"}).browser_window);
    // A worker ignores the flag that the application accepts just above.
    EXPECT_FALSE(choose_role(std::vector<std::string_view>{"--worker", "X", "--browser-window"})
                     .browser_window);
    for (const auto& c : cases) {
        const Invocation inv = choose_role(c.args);
        EXPECT_EQ(inv.role, c.role) << c.args.size();
        EXPECT_EQ(inv.udid, c.udid);
        EXPECT_EQ(inv.debug, c.debug);
        EXPECT_EQ(inv.demo, c.demo);
    }
}

}  // namespace
}  // namespace yolvara
