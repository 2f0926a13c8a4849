#include "yolvara/api/api.hpp"
#include "yolvara/api/link_filter.hpp"
#include "yolvara/api/map_services.hpp"

#include "../devices/recorder.hpp"
#include "fake_window.hpp"
#include "tests/support/portable.hpp"
#include "tests/support/scenario_folder.hpp"
#include "tests/support/wait_until.hpp"
#include "yolvara/simulator/simulated_services.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <system_error>
#include <thread>

namespace yolvara::api {
namespace {

using namespace std::chrono_literals;
using testing::FakeWindow;
using yolvara::testing::wait_until;

// A bridge on the simulated phone with real workers; quick polls.
class Bridge : public ::testing::Test {
  protected:
    void SetUp() override { yolvara::testing::set_env("YOLVARA_DEVICE_SIMULATOR", folder.path()); }
    void TearDown() override {
        if (api) api->device_manager().shutdown();
        yolvara::testing::unset_env("YOLVARA_DEVICE_SIMULATOR");
    }

    void start(bool demo = false) {
        auto services = std::make_shared<simulator::SimulatedDeviceServices>(folder.path());
        ApiOptions options;
        options.demo = demo;
        options.lister = [services] { return services->list_devices(); };
        options.launcher = devices::testing::real_worker();
        options.manager.poll_interval = 50ms;
        options.manager.session_timing = devices::testing::fast_timing();
        api = std::make_unique<Api>(std::move(options));
    }

    bool ready(const std::string& udid) {
        return wait_until([&] { return !api->device_manager().ready_sessions({udid}).empty(); });
    }

    yolvara::testing::ScenarioFolder folder;
    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
    std::unique_ptr<Api> api;
};

TEST_F(Bridge, EventsFlowOnlyAfterUiReady) {
    folder.write({{"devices", {{{"udid", "SIM-1"}}}}});
    start();
    api->attach(window);
    ASSERT_TRUE(ready("SIM-1"));
    EXPECT_TRUE(window->scripts().empty());  // the service and device events so far are dropped

    const Json state = api->call("ui_ready", Json::array());
    EXPECT_EQ(state["service"], true);
    ASSERT_EQ(state["devices"].size(), 1u);
    EXPECT_EQ(state["devices"][0]["status"], "ready");
    EXPECT_EQ(state["demo"], false);

    EXPECT_EQ(api->call("teleport", Json::parse(R"([["SIM-1"], 41.5, 29.25, false])")),
              Json::parse(R"({"ok": true})"));
    // The teleport's device event; a status or service event of the poll may come before it.
    std::string first;
    ASSERT_TRUE(wait_until([&] {
        for (const auto& script : window->scripts()) {
            if (script.find(R"("position": [41.5, 29.25])") != std::string::npos) {
                first = script;
                return true;
            }
        }
        return false;
    }));
    const std::string prefix =
        R"(window.yv && window.yv.onEvent({"type": "device", "data": {"udid": "SIM-1", "name": "iPhone", )";
    EXPECT_EQ(first.substr(0, prefix.size()), prefix);
    EXPECT_NE(first.find(R"("stage": "Hazır", )"), std::string::npos);  // raw, not escaped
    EXPECT_NE(first.find(R"("position": [41.5, 29.25])"), std::string::npos);
    EXPECT_EQ(first.substr(first.size() - 3), "}})");
    // The worker's set lands in the simulated phone's log a moment later.
    EXPECT_TRUE(wait_until([&] {
        const auto log = folder.log("SIM-1");
        return !log.empty() && log.back() == R"({"op": "set", "lat": 41.5, "lon": 29.25})";
    }));
}

TEST_F(Bridge, TheListingsFailureReachesThePageWithTheServiceState) {
    folder.write({{"list_error", {{"kind", "MuxConnectionError"}, {"message", "usbmuxd yok"}}}});
    start();
    api->attach(window);
    ASSERT_TRUE(wait_until([&] { return api->state()["service"] == false; }));
    const Json record = api->ui_ready();
    EXPECT_EQ(record["service"], false);
    EXPECT_EQ(record["serviceMessage"], "usbmuxd yok");

    // A new failure text is news of its own; the service coming back clears it.
    folder.write({{"list_error", {{"kind", "MuxConnectionError"}, {"message", "başka bir hata"}}}});
    const auto has = [&](const std::string& text) {
        const auto scripts = window->scripts();
        return std::any_of(scripts.begin(), scripts.end(), [&](const std::string& script) {
            return script.find(text) != std::string::npos;
        });
    };
    ASSERT_TRUE(wait_until([&] {
        return has(R"({"type": "service", "data": {"ok": false, "message": "başka bir hata"}})");
    }));
    folder.write({{"devices", Json::array()}});
    ASSERT_TRUE(wait_until(
        [&] { return has(R"({"type": "service", "data": {"ok": true, "message": null}})"); }));
    EXPECT_EQ(api->state()["serviceMessage"], nullptr);
}

TEST_F(Bridge, EventsWithoutAWindowAreDropped) {
    folder.write({{"devices", {{{"udid", "SIM-1"}}}}});
    start();
    api->ui_ready();
    ASSERT_TRUE(ready("SIM-1"));
    api->teleport({"SIM-1"}, 1.0, 2.0, false);
    api->attach(window);
    EXPECT_TRUE(window->scripts().empty());
}

// What the state record calls each system.
#if defined(__APPLE__)
constexpr const char* PLATFORM_NAME = "mac";
#elif defined(__linux__)
constexpr const char* PLATFORM_NAME = "linux";
#else
constexpr const char* PLATFORM_NAME = "windows";
#endif

TEST(BridgeState, ServiceIsNullUntilTheFirstPollAndDemoFollowsTheFlag) {
    for (bool demo : {false, true}) {
        std::promise<void> release;
        auto gate = release.get_future().share();
        ApiOptions options;
        options.demo = demo;
        options.lister = [gate] {
            gate.wait();
            return std::vector<worker::ListedDevice>{};
        };
        options.launcher = devices::testing::real_worker();
        Api api(std::move(options));
        const Json record = api.ui_ready();
        EXPECT_EQ(json::dump(record, json::NonAscii::raw),
                  std::string(R"({"version": "1.0.0", "platform": ")") + PLATFORM_NAME +
                      R"(", "service": null, "devices": [], "demo": )" + (demo ? "true" : "false") +
                      R"(, "serviceMessage": null, "settingsNotice": null})");
        EXPECT_EQ(json::dump(api.state(), json::NonAscii::raw),
                  std::string(R"({"version": "1.0.0", "platform": ")") + PLATFORM_NAME +
                      R"(", "service": null, "devices": [], "serviceMessage": null})");
        release.set_value();
        ASSERT_TRUE(wait_until([&] { return api.state()["service"] == true; }));
        api.device_manager().shutdown();
    }
}

TEST_F(Bridge, DeviceCallsAndTheirResults) {
    folder.write(
        {{"devices", {{{"udid", "SIM-1"}}, {{"udid", "SIM-2"}, {"developer_mode", false}}}}});
    start();
    ASSERT_TRUE(ready("SIM-1"));
    ASSERT_TRUE(wait_until([&] {
        return api->device_manager().get("SIM-2") &&
               api->device_manager().get("SIM-2")->status() == devices::SessionStatus::error;
    }));
    struct Case {
        const char* call;
        const char* args;
        const char* result;
    };
    const Case cases[] = {
        {"teleport", R"([[], 1, 2])", R"({"ok": false})"},
        {"teleport", R"([["SIM-2", "NOPE"], 1, 2])", R"({"ok": false})"},
        {"route_start", R"([["SIM-1"], [[1, 2]], 5, "once", true])",
         R"({"ok": false, "message": "Rota için en az 2 nokta gerekli."})"},
        {"route_start", R"([[], [], "x"])",
         R"({"ok": false, "message": "Rota için en az 2 nokta gerekli."})"},
        {"route_start", R"([["SIM-2"], [[1, 2], [1, 2.001]], 5, "once", true])",
         R"({"ok": false})"},
        {"route_pause", R"([[], true])", R"({"ok": true})"},
        {"set_speed", R"([["SIM-2"], 10])", R"({"ok": true})"},
        {"joystick", R"([["NOPE"], 90, true, 5])", R"({"ok": true})"},
        {"stop", R"([[]])", R"({"ok": true})"},
        {"reset", R"([["SIM-2"]])", R"({"ok": true})"},
        {"retry", R"(["NEVER-SEEN"])", R"({"ok": false})"},
        {"retry", R"(["SIM-1"])", R"({"ok": true})"},  // its worker runs: nothing changes
        {"open_url", R"(["http://t.me/x"])", "null"},
        {"open_apple_devices", "[]", "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::dump(api->call(c.call, Json::parse(c.args)), json::NonAscii::raw), c.result)
            << c.call << " " << c.args;
    }
    EXPECT_EQ(api->device_manager().get("SIM-1")->status(), devices::SessionStatus::ready);

    // Three-element points: the first two are the position.
    EXPECT_EQ(
        api->call(
            "route_start",
            Json::parse(
                R"([["SIM-1", "SIM-2"], [[41.0, 29.0, 12.5], [41.001, 29.0, 13]], 5, "loop", false, null])")),
        Json::parse(R"({"ok": true})"));
    const Json motion = api->device_manager().get("SIM-1")->to_dict()["motion"];
    EXPECT_EQ(motion["mode"], "route");
    EXPECT_EQ(motion["position"], Json::parse("[41.0, 29.0]"));
}

TEST(BridgeCalls, MalformedArgumentsFailTheCall) {
    ApiOptions options;
    options.lister = [] { return std::vector<worker::ListedDevice>{}; };
    options.launcher = devices::testing::real_worker();
    Api api(std::move(options));
    const char* bad[][2] = {
        {"teleport", R"(["SIM-1", 1, 2])"},
        {"teleport", R"([["SIM-1"], "41", 2])"},
        {"teleport", R"([["SIM-1"], 41])"},
        {"teleport", R"({"udids": []})"},
        {"route_start", R"([["A"], [[1, 2], [3]], 5, "once", true])"},
        {"route_start", R"([["A"], [[1, 2], ["x", 4]], 5, "once", true])"},
        {"route_start", R"([["A"], "points", 5, "once", true])"},
        {"route_start", R"([["A"], [[1, 2], [3, 4]], 5, "once", true, [1, "x"]])"},
        {"joystick", R"([["A"], 90, "yes", 5])"},
        {"retry", R"([7])"},
        {"no_such_call", "[]"},
    };
    for (const auto& [call, args] : bad) {
        EXPECT_THROW(api.call(call, Json::parse(args)), std::invalid_argument)
            << call << " " << args;
    }
    api.device_manager().shutdown();
}

TEST(BridgeLinks, OnlyHttpsToAllowedHosts) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://t.me/yolvara", true},
        {"https://T.ME/yolvara", true},
        {"https://user@t.me:443/x", true},
        {"https://t.me/a link?q=two words", true},
        {"http://t.me/yolvara", false},
        {"HTTPS://t.me/yolvara", false},
        {"https://t.me.example.com/", false},
        {"https://example.com/t.me", false},
        {"https:///nohost", false},
        {"https://www./", false},  // the empty site settings match nothing
        {"https://", false},
        {"t.me/yolvara", false},
        // What a browser reads as the host: '@' inside a query or fragment is
        // no user information; '\' is a path separator, tabs and line feeds
        // vanish; other readers differ, so such links are refused.
        {"https://t.me?@evil.com/", true},
        {"https://t.me#@evil.com/", true},
        {"https://t.me:/x", true},
        {"https://evil.com?@t.me/", false},
        {"https://evil.com#@t.me/", false},
        {"https://t.me@evil.com/", false},
        {"https://t.me:443@evil.com/", false},
        {"https://evil.com\\@t.me/x", false},
        {"https://evil.com\\\\@t.me/x", false},
        {"https://t.me\\@evil.com/", false},
        {"https://a@evil.com@t.me/", false},
        {"https://evil.com @t.me/", false},
        {"https://t.me\t/x", false},
        {"https://evil.com\n@t.me/", false},
        {"https://t.m\re/x", false},
        {"https://t.me:99999/x", false},
        {"https://t.me:4a3/x", false},
        // Names a browser would rewrite are refused, not guessed at.
        {"https://t%2Eme/x", false},
        {"https://\xEF\xBD\x94.\xEF\xBD\x8D\xEF\xBD\x85/x", false},  // full-width letters
        {"https://t.me./x", false},
        {"https://[::1]/x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(link_allowed(c.url), c.allowed) << c.url;
}

TEST(BridgeWindow, MaximizeToggleAndClose) {
    ApiOptions options;
    options.lister = [] { return std::vector<worker::ListedDevice>{}; };
    options.launcher = devices::testing::real_worker();
    Api api(std::move(options));
    auto window = std::make_shared<FakeWindow>();
    api.call("toggle_maximize", Json::array());  // no window: nothing, and the flag stays
    api.call("minimize", Json::array());
    api.attach(window);
    api.call("toggle_maximize", Json::array());
    api.call("toggle_maximize", Json::array());
    api.call("minimize", Json::array());
    EXPECT_EQ(window->log(), (std::vector<std::string>{"maximize", "restore", "minimize"}));
    EXPECT_EQ(api.call("close", Json::array()), nullptr);  // answers at once
    ASSERT_TRUE(wait_until([&] { return window->log().size() == 4; }));
    EXPECT_EQ(window->log().back(), "close_window");
}

}  // namespace
}  // namespace yolvara::api

namespace yolvara::api {
namespace {

TEST(BridgeCalls, ARetryWhoseWorkerCannotStartSaysWhyInTurkish) {
    ApiOptions options;
    options.lister = [] { return std::vector<worker::ListedDevice>{{"A", "USB"}}; };
    options.launcher = [](const std::string&) -> std::shared_ptr<system::Subprocess> {
        throw std::system_error(ENOENT, std::generic_category(), "cannot start /yok/yolvara");
    };
    options.manager.poll_interval = 50ms;
    Api api(std::move(options));
    ASSERT_TRUE(wait_until([&] { return api.device_manager().get("A") != nullptr; }));
    try {
        api.call("retry", Json::parse(R"(["A"])"));
        ADD_FAILURE() << "the retry answered";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Cihaz bağlantısı başlatılamadı: dosya ya da klasör bulunamadı (" +
                      std::generic_category().message(ENOENT) + ")");
    }
    api.device_manager().shutdown();
}

TEST(BridgeCalls, MapAndGpxCallsAreReachableByName) {
    // Nothing listens on port 9 of loopback: each call fails, saying so.
    yolvara::testing::set_env("YOLVARA_PHOTON_URL", "http://127.0.0.1:9");
    yolvara::testing::set_env("YOLVARA_NOMINATIM_URL", "http://127.0.0.1:9");
    yolvara::testing::set_env("YOLVARA_OSRM_URL", "http://127.0.0.1:9");
    ApiOptions options;
    options.lister = [] { return std::vector<worker::ListedDevice>{}; };
    options.launcher = devices::testing::real_worker();
    Api api(std::move(options));
    EXPECT_THROW(api.call("suggest", Json::parse(R"(["Kadıköy"])")), ServiceUnreachable);
    EXPECT_THROW(api.call("suggest", Json::parse(R"(["Kadıköy", 41.0, null])")),
                 ServiceUnreachable);
    EXPECT_THROW(api.call("reverse", Json::parse("[41.0, 29.0]")), ServiceUnreachable);
    EXPECT_THROW(api.call("plan_route", Json::parse(R"([[[41.0, 29.0], [41.1, 29.1]], "car"])")),
                 ServiceUnreachable);
    EXPECT_THROW(api.call("reverse", Json::parse(R"(["41", 29.0])")), std::invalid_argument);
    EXPECT_THROW(api.call("gpx_import", Json::array()), std::runtime_error);  // no window yet

    auto window = std::make_shared<FakeWindow>();
    api.attach(window);
    EXPECT_EQ(api.call("gpx_import", Json::array()), Json::parse(R"({"ok": false})"));
    EXPECT_EQ(api.call("gpx_export", Json::parse("[[[41.0, 29.0], [41.1, 29.1]]]")),
              Json::parse(R"({"ok": false})"));
    EXPECT_EQ(window->log(),
              (std::vector<std::string>{"ask_open_file GPX dosyası (*.gpx)",
                                        "ask_save_file yolvara-rota.gpx GPX dosyası (*.gpx)"}));
    yolvara::testing::unset_env("YOLVARA_PHOTON_URL");
    yolvara::testing::unset_env("YOLVARA_NOMINATIM_URL");
    yolvara::testing::unset_env("YOLVARA_OSRM_URL");
    api.device_manager().shutdown();
}

}  // namespace
}  // namespace yolvara::api
