/*
 * Checks the self-test at three levels: the report for made-up components, the built-in component
 * list, and the output of the real executable. The first test feeds run_selftest probes that
 * return or throw and compares text and status exactly. The last cannot know which components load
 * on the machine running it, so it accepts success or failure per line and derives the expected
 * summary and exit status from those lines.
 */
#include "yolvara/entry/selftest.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/yolvara_exe.hpp"

namespace yolvara {
namespace {

void ok() {}
void fails() {
    throw std::runtime_error("libfoo.so: cannot open shared object file");
}

TEST(Selftest, LinesAndStatus) {
    struct Case {
        std::vector<SelftestComponent> components;
        std::string output;
        int status;
    };
    // A failed optional component gives an "uyari" line and leaves the status at 0; a failed
    // required one gives "HATA" and status 1. The second case also shows that components after a
    // failure still run.
    const Case cases[] = {
        {{{"device-mux", true, ok}, {"tls-psk", false, fails}},
         "ok    device-mux\n"
         "uyari tls-psk -> libfoo.so: cannot open shared object file\n"
         "selftest ok\n",
         0},
        {{{"device-lockdown", true, fails},
          {"device-mux", true, ok},
          {"web-view", true, fails},
          {"tls-psk", false, ok}},
         "HATA  device-lockdown -> libfoo.so: cannot open shared object file\n"
         "ok    device-mux\n"
         "HATA  web-view -> libfoo.so: cannot open shared object file\n"
         "ok    tls-psk\n"
         "selftest BASARISIZ\n",
         1},
        {{{"ui-bridge", true, [] { throw 42; }}},
         "HATA  ui-bridge -> unknown failure\nselftest BASARISIZ\n",
         1},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        EXPECT_EQ(run_selftest(c.components, out), c.status);
        EXPECT_EQ(out.str(), c.output);
    }
}

TEST(Selftest, ComponentsInFixedOrder) {
    const auto components = selftest_components();
    const std::vector<std::string> expected = {"device-lockdown",
                                               "device-mux",
                                               "userspace-tunnel",
                                               "image-mounter",
                                               "instruments-location",
                                               "legacy-location",
                                               "web-view",
                                               "ui-bridge",
                                               "tls-psk"};
    ASSERT_EQ(components.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(components[i].id, expected[i]);
        // Only the last entry is optional: with nine names, i + 1 < 9 is false just for i = 8,
        // "tls-psk".
        EXPECT_EQ(components[i].required, i + 1 < expected.size());
    }
}

// The executable itself: every line in one of the three forms, the summary and
// the exit status agreeing with the lines.
TEST(Selftest, ExecutableOutput) {
    // The extra arguments must not matter, because the first one alone selects the self-test.
    yolvara::testing::ChildProcess selftest(yolvara::testing::yolvara_exe(),
                                            {"--selftest", "--worker", "X"});
    selftest.close_input();
    std::vector<std::string> all = selftest.read_all();
#ifdef _WIN32
    // Text for a console: the C runtime ends each line with CR LF there.
    for (auto& line : all) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
    }
#endif
    const yolvara::testing::ExitStatus status = selftest.wait();
    // The code is dereferenced at the end, so a run without one has to stop here.
    ASSERT_TRUE(status.code) << ::testing::PrintToString(status);
    std::string output;
    for (const auto& line : all) output += line + "\n";
    // Nine component lines plus the summary; asserting the count first keeps all[i] and all[9]
    // within bounds.
    ASSERT_EQ(all.size(), 10u) << output;
    const auto ids = selftest_components();
    bool required_failed = false;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string id(ids[i].id);
        const bool is_ok = all[i] == "ok    " + id;
        // The ids hold only letters and hyphens, so they match literally inside the pattern.
        const bool is_error = std::regex_match(all[i], std::regex("HATA  " + id + " -> .+"));
        const bool is_warning = std::regex_match(all[i], std::regex("uyari " + id + " -> .+"));
        // The failure form must fit the component: "HATA" for an optional one is rejected, as is
        // "uyari" for a required one.
        EXPECT_TRUE(is_ok || (ids[i].required ? is_error : is_warning)) << all[i];
        required_failed = required_failed || is_error;
    }
    EXPECT_EQ(all[9], required_failed ? "selftest BASARISIZ" : "selftest ok");
    EXPECT_EQ(*status.code, required_failed ? 1 : 0);
}

}  // namespace
}  // namespace yolvara
