// The real backend's listing when the multiplexer is not there.
#include "yolvara/ios/ios_services.hpp"
#include "yolvara/ios/lockdown/mux_presence.hpp"
#include "yolvara/system/utf8_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/portable.hpp"
#include "tests/support/temp_folder.hpp"

namespace yolvara::ios {
namespace {

using yolvara::testing::ScopedEnv;

TEST(IosListing, NoSocketIsNoPhoneWhereTheDaemonIsInstalledAndADeadOneIsAFault) {
    const yolvara::testing::TempFolder folder("ios-listing");
    IosDeviceServices services;
    {
        const std::string address = "UNIX:" + system::utf8_from_path(folder.path() / "none");
        const ScopedEnv env("USBMUXD_SOCKET_ADDRESS", address.c_str());
        if (std::filesystem::exists(MUX_DAEMON_PROGRAM)) {
            EXPECT_TRUE(services.list_devices().empty());
        } else {
            EXPECT_THROW(services.list_devices(), worker::DeviceError);
        }
    }
    // A file where the socket should be, with nothing listening behind it.
    const auto dead = folder.path() / "dead.sock";
    std::ofstream(dead).put('\n');
    const std::string address = "UNIX:" + system::utf8_from_path(dead);
    const ScopedEnv env("USBMUXD_SOCKET_ADDRESS", address.c_str());
    EXPECT_THROW(services.list_devices(), worker::DeviceError);
}

}  // namespace
}  // namespace yolvara::ios
