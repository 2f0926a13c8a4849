// The simulated phone: the listing, the defaults of a scenario entry, the
// scripted failures and the log of applied locations.
#include "yolvara/simulator/simulated_services.hpp"
#include "tests/support/scenario_folder.hpp"

#include <gtest/gtest.h>

namespace yolvara::simulator {
namespace {

using worker::DeviceError;
using yolvara::testing::ScenarioFolder;

// Drives the simulated services through scenario files written by a ScenarioFolder, and checks
// what a caller sees: listings, session values, mount results, errors and the log of locations.
// The helper reduces a listing to pairs of udid and connection, so that a whole listing can be
// compared at once. The listing test rewrites the file under one services object, while the phone
// tests write it once and then open sessions on it.
std::vector<std::pair<std::string, std::string>> listing(SimulatedDeviceServices& services) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& d : services.list_devices()) out.emplace_back(d.udid, d.connection);
    return out;
}

TEST(SimulatedListing, ReadsTheFileAtEveryListing) {
    ScenarioFolder folder;
    SimulatedDeviceServices services(folder.path());
    EXPECT_THROW(services.list_devices(), DeviceError);  // no file yet

    // The first entry has no connection and is listed as USB. The last two are left out: one has
    // no udid, the other has a number where a string is needed.
    folder.write(Json::parse(R"({"devices": [{"udid": "A"}, {"udid": "B", "connection": "Network"},
                                             {"connection": "USB"}, {"udid": 5}]})"));
    using Listing = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(listing(services), (Listing{{"A", "USB"}, {"B", "Network"}}));

    folder.write(Json::parse(R"({"devices": []})"));
    EXPECT_EQ(listing(services), Listing{});

    // A list_error takes precedence over the devices beside it: A is not listed and the call
    // throws.
    folder.write(Json::parse(
        R"({"list_error": {"kind": "MuxConnectionError", "message": "usbmuxd unreachable"},
            "devices": [{"udid": "A"}]})"));
    // Caught by hand because EXPECT_THROW checks the type alone, and the scripted kind and message
    // must come through too.
    try {
        services.list_devices();
        ADD_FAILURE() << "the listing answered";
    } catch (const DeviceError& e) {
        EXPECT_EQ(e.kind(), "MuxConnectionError");
        EXPECT_EQ(e.message(), "usbmuxd unreachable");
    }
}

TEST(SimulatedPhone, DefaultsOfAnEntryWithOnlyItsUdid) {
    ScenarioFolder folder;
    folder.write(Json::parse(R"({"devices": [{"udid": "A"}]})"));
    SimulatedDeviceServices services(folder.path());
    auto session = services.open_lockdown("A", true);
    EXPECT_EQ(session->ios_version(), "17.4.1");
    EXPECT_EQ(session->marketing_name(), std::nullopt);
    EXPECT_EQ(session->hardware_model(), "iPhone");
    EXPECT_EQ(session->device_values(), Json::object());
    EXPECT_EQ(session->read_domain("com.apple.mobile.battery"), Json::object());
    EXPECT_TRUE(session->developer_mode_enabled());
    auto tunnel = services.open_userspace_tunnel("A");
    EXPECT_EQ(services.mount_disk_image(tunnel->discovery(), {}), worker::MountResult::mounted);
    // A udid that the scenario does not name cannot be opened.
    EXPECT_THROW(services.open_lockdown("B", true), DeviceError);
}

TEST(SimulatedPhone, ScriptedFailuresAndTheLogOfLocations) {
    ScenarioFolder folder;
    // A null hardware_model is not the same as an absent one: null gives no value, absent gives
    // "iPhone". A failure key may carry an argument after a colon, so the battery domain fails
    // while disk_usage still answers.
    folder.write(Json::parse(R"({"devices": [{"udid": "A", "ios": "16.1", "hardware_model": null,
        "image_already_mounted": true, "fail_set_at": 2,
        "domains": {"com.apple.disk_usage": {"AmountDataAvailable": 5}},
        "failures": {"read_domain:com.apple.mobile.battery": {"kind": "LockdownError"},
                     "open_instrument_channel": {"kind": "ConnectionFailedError", "message": "m"}}}]})"));
    SimulatedDeviceServices services(folder.path());
    auto session = services.open_lockdown("A", true);
    EXPECT_EQ(session->hardware_model(), std::nullopt);
    EXPECT_THROW(session->read_domain("com.apple.mobile.battery"), DeviceError);
    EXPECT_EQ(session->read_domain("com.apple.disk_usage"),
              Json::parse(R"({"AmountDataAvailable": 5})"));
    EXPECT_EQ(services.mount_disk_image(*session, {}), worker::MountResult::already_mounted);
    auto tunnel = services.open_userspace_tunnel("A");
    EXPECT_THROW(services.open_instrument_channel(tunnel->discovery()), DeviceError);

    auto location = services.open_legacy_location(*session);
    location->set_location(41.0, 29.5);
    EXPECT_THROW(location->set_location(1.0, 2.0), DeviceError);  // the 2nd set only
    location->set_location(-0.0001, 1e-7);
    location->clear_location();
    // The log holds the calls that succeeded: sets 1 and 3 and the clear, without the failed set
    // of 1.0, 2.0. The text is compared exactly, so 41.0 keeps its decimal and 1e-7 appears as
    // 1e-07.
    EXPECT_EQ(folder.log("A"),
              (std::vector<std::string>{R"({"op": "set", "lat": 41.0, "lon": 29.5})",
                                        R"({"op": "set", "lat": -0.0001, "lon": 1e-07})",
                                        R"({"op": "clear"})"}));
}

}  // namespace
}  // namespace yolvara::simulator
