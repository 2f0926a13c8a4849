// What a failed listing means: the decision from its facts, and the facts as
// this system shows them.
#include "yolvara/ios/lockdown/mux_presence.hpp"
#include "yolvara/system/utf8_path.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/portable.hpp"
#include "tests/support/temp_folder.hpp"

namespace yolvara::ios {
namespace {

using yolvara::testing::ScopedEnv;

// Covers all four pairs of flags with a failed listing, and two answered rows. A missing error
// decides alone, whatever the flags say; with an error, no_phone needs the socket absent and the
// daemon installed, and the other three pairs are down.
TEST(MuxPresence, AFailureIsCalmOnlyWithTheDaemonInstalledAndNoSocket) {
    const struct {
        const char* label;
        std::optional<std::string> error;
        bool socket_present;
        bool daemon_installed;
        MuxState expected;
    } rows[] = {
        {"answered", std::nullopt, true, true, MuxState::answered},
        {"answered without a daemon of its own", std::nullopt, false, false, MuxState::answered},
        {"no phone plugged in", "refused", false, true, MuxState::no_phone},
        {"a socket that does not answer", "refused", true, true, MuxState::down},
        {"no daemon installed", "refused", false, false, MuxState::down},
        {"no daemon installed, a socket left", "refused", true, false, MuxState::down},
    };
    for (const auto& r : rows) {
        // The braces fill the facts by position and the last two are both bool, so a swap would
        // still compile. The no_phone row would catch it: false, true would arrive as true, false,
        // which is down.
        EXPECT_EQ(judge_mux({r.error, r.socket_present, r.daemon_installed}), r.expected)
            << r.label;
    }
}

TEST(MuxPresence, TheSocketIsTheOneTheAddressVariableNames) {
    const yolvara::testing::TempFolder folder("mux-presence");
    const auto there = folder.path() / "mux.sock";
    // A plain file is enough to count as present, so nothing has to listen. The temporary stream
    // closes at the end of the statement, before the path is looked at.
    std::ofstream(there).put('\n');
    const auto missing = folder.path() / "gone.sock";
    const struct {
        std::string address;  // USBMUXD_SOCKET_ADDRESS
        std::filesystem::path socket;
        bool present;
    } rows[] = {
        {"UNIX:" + system::utf8_from_path(there), there, true},
        {"UNIX:" + system::utf8_from_path(missing), missing, false},
        {"127.0.0.1:27015", {}, true},  // no file to look for: the service is expected
    };
    for (const auto& r : rows) {
        const ScopedEnv address("USBMUXD_SOCKET_ADDRESS", r.address.c_str());
        EXPECT_EQ(mux_socket_path(), r.socket) << r.address;
        // The caller's error text must come back unchanged beside the looked-up socket.
        const MuxFacts facts = observe_mux("refused");
        EXPECT_EQ(facts.listing_error, "refused");
        EXPECT_EQ(facts.socket_present, r.present) << r.address;
    }
    const ScopedEnv unset("USBMUXD_SOCKET_ADDRESS", nullptr);
    EXPECT_EQ(mux_socket_path(), std::filesystem::path(MUX_DEFAULT_SOCKET));
}

}  // namespace
}  // namespace yolvara::ios
