// The application's side on the real phone backend: the device manager lists
// the peer's phones (a cable and a Wi-Fi entry), starts a real worker for the
// cabled one, and drives it along a route whose positions reach the phone,
// below iOS 17 and through the iOS 17.4 tunnel.
// POSIX only: the peer plays the multiplexer on a UNIX socket.
#ifndef _WIN32
#include "yolvara/devices/device_manager.hpp"
#include "yolvara/ios/ios_services.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "tests/ios/phone_peer.hpp"
#include "tests/support/portable.hpp"
#include "tests/support/wait_until.hpp"
#include "tests/support/yolvara_exe.hpp"

namespace yolvara::ios {
namespace {

using namespace std::chrono_literals;
using testing::PhonePeer;
using yolvara::testing::wait_until;

// Each phone step runs a worker through its whole start; sanitizer builds are slow.
constexpr std::chrono::seconds PHONE_STEP = 90s;

constexpr const char* USB_UDID = "00008030-001A2B3C4D5E6F70";
constexpr const char* WIFI_UDID = "00008110-000A1B2C3D4E5F60";

// The application's device manager on the real backend, listing the peer's
// phones and starting real workers for them.
std::unique_ptr<devices::DeviceManager> manager_on(const PhonePeer& peer) {
    // Set before any thread starts; the workers inherit it.
    yolvara::testing::set_env("USBMUXD_SOCKET_ADDRESS", peer.mux());
    yolvara::testing::set_env("YOLVARA_DDI_URL", "http://127.0.0.1:9");
    yolvara::testing::unset_env("YOLVARA_DEVICE_SIMULATOR");
    auto services = std::make_shared<IosDeviceServices>();
    devices::ManagerOptions options;
    options.poll_interval = 200ms;
    return std::make_unique<devices::DeviceManager>(
        [](const std::string&, const devices::Json&) {},
        [services] { return services->list_devices(); },
        devices::worker_launcher(yolvara::testing::yolvara_exe()), options);
}

TEST(ManagerOnRealPhones, ListsCableAndWifiAndDrivesARoute) {
    PhonePeer peer({{"udid", USB_UDID},
                    {"version", "16.7"},
                    {"paired", true},
                    {"image_mounted", true},
                    {"values", {{"DeviceName", "Test iPhone"}, {"ProductType", "iPhone15,2"}}},
                    {"extra_devices",
                     devices::Json::array({{{"udid", WIFI_UDID}, {"connection", "Network"}}})}});
    auto owned = manager_on(peer);
    devices::DeviceManager& manager = *owned;

    auto record_of = [&](const std::string& udid) {
        for (const auto& r : manager.snapshot()) {
            if (r["udid"] == udid) return r;
        }
        return devices::Json();
    };
    ASSERT_TRUE(wait_until([&] { return manager.snapshot().size() == 2; }, PHONE_STEP));
    EXPECT_EQ(record_of(USB_UDID)["connection"], "USB");
    EXPECT_EQ(record_of(WIFI_UDID)["connection"], "WiFi");
    EXPECT_EQ(manager.service_ok(), std::optional<bool>(true));

    ASSERT_TRUE(wait_until([&] { return record_of(USB_UDID)["status"] == "ready"; }, PHONE_STEP))
        << record_of(USB_UDID).dump();
    EXPECT_EQ(record_of(USB_UDID)["model"], "iPhone 14 Pro");

    auto session = manager.get(USB_UDID);
    ASSERT_TRUE(session);
    session->mover().start_route({{41.0, 29.0}, {41.001, 29.0}, {41.001, 29.002}}, 60, "once",
                                 false);
    ASSERT_TRUE(wait_until([&] { return peer.events("location_set").size() >= 3; }, PHONE_STEP));
    // The positions move along the route: northward first.
    const auto sets = peer.events("location_set");
    EXPECT_LT(std::stod(sets.front()["lat"].get<std::string>()),
              std::stod(sets.back()["lat"].get<std::string>()));

    manager.shutdown();
    // Stopping the session gives the phone its real location back.
    EXPECT_TRUE(wait_until([&] { return !peer.events("location_clear").empty(); }, 30s));
}

TEST(ManagerOnRealPhones, DrivesAnIos17PhoneThroughItsTunnel) {
    PhonePeer peer({{"udid", USB_UDID},
                    {"version", "17.4"},
                    {"paired", true},
                    {"image_mounted", true},
                    {"values", {{"DeviceName", "Test iPhone"}, {"ProductType", "iPhone16,2"}}}});
    auto owned = manager_on(peer);
    devices::DeviceManager& manager = *owned;
    auto status = [&] {
        const auto records = manager.snapshot();
        return records.empty() ? devices::Json() : records.front()["status"];
    };
    ASSERT_TRUE(wait_until([&] { return status() == "ready"; }, PHONE_STEP))
        << manager.snapshot().size();
    EXPECT_EQ(manager.snapshot().front()["model"], "iPhone 15 Pro Max");

    manager.get(USB_UDID)->mover().start_route({{41.0, 29.0}, {41.001, 29.0}}, 60, "once", false);
    ASSERT_TRUE(wait_until([&] { return peer.events("instrument_set").size() >= 3; }, PHONE_STEP));
    const auto sets = peer.events("instrument_set");
    EXPECT_LT(sets.front()["lat"].get<double>(), sets.back()["lat"].get<double>());

    manager.shutdown();
    EXPECT_TRUE(wait_until([&] { return !peer.events("instrument_clear").empty(); }, 30s));
}

}  // namespace
}  // namespace yolvara::ios

#endif
