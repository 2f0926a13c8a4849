// The settings panel's calls: what they answer, what they refuse, and that a
// saved address reaches the map services and the workers started afterwards.
#include "yolvara/api/api.hpp"
#include "yolvara/system/settings.hpp"
#include "yolvara/system/settings_file.hpp"

#include "../devices/recorder.hpp"
#include "tests/support/fake_process.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/portable.hpp"
#include "tests/support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>

namespace yolvara::api {
namespace {

namespace fs = std::filesystem;
using yolvara::testing::ScopedEnv;

// Comparing text and not values makes the order of the keys count, and raw output lets the Turkish
// messages be written as they read.
std::string dump(const Json& value) {
    return json::dump(value, json::NonAscii::raw);
}

// A bridge with no phones and a settings file of its own in a fresh folder,
// installed for the test's life; no service variable is set unless a test
// sets one.
class BridgeSettings : public ::testing::Test {
  protected:
    void SetUp() override { install(); }
    // A test that ends before start() has no api. The device manager is shut down while the
    // settings are still installed, and these are removed last.
    void TearDown() override {
        if (api) api->device_manager().shutdown();
        settings::install(nullptr);
    }

    // Makes a new object over the same path, so a test that writes the file itself calls this
    // again to have it read.
    void install() { settings::install(std::make_shared<settings::SettingsFile>(file)); }

    // Without arguments the bridge sees no phones. The lister holds its own copy of the list,
    // because it is called after start() has returned and the parameter is gone.
    void start(devices::WorkerLauncher launcher = devices::testing::real_worker(),
               std::vector<worker::ListedDevice> devices = {}) {
        ApiOptions options;
        options.lister = [devices] { return devices; };
        options.launcher = std::move(launcher);
        options.manager.poll_interval = std::chrono::milliseconds(50);
        // The parameter named devices does not get in the way: before "::" a name is looked up
        // among namespaces and types, not variables.
        options.manager.session_timing = devices::testing::fast_timing();
        api = std::make_unique<Api>(std::move(options));
    }

    // args is the JSON array of the call's arguments: "[]" passes none, "[{...}]" one object.
    Json call(const char* name, const char* args) { return api->call(name, Json::parse(args)); }

    // The order of the members matters: file is built from folder, and since members are destroyed
    // in reverse, api goes first and the folder after it.
    yolvara::testing::TempFolder folder{"yolvara-api-settings"};
    fs::path file = folder.path() / "settings.json";
    ScopedEnv ddi{"YOLVARA_DDI_URL", nullptr};
    ScopedEnv photon{"YOLVARA_PHOTON_URL", nullptr};
    ScopedEnv nominatim{"YOLVARA_NOMINATIM_URL", nullptr};
    ScopedEnv osrm{"YOLVARA_OSRM_URL", nullptr};
    std::unique_ptr<Api> api;
};

TEST_F(BridgeSettings, GetShowsSavedValuesDefaultsAndOverrides) {
    yolvara::testing::set_env("YOLVARA_OSRM_URL", "http://127.0.0.1:9");
    start();
    // This default is taken from the product's own table; the other three are spelled out below,
    // so a change to one of them fails the test.
    const std::string ddi_default = settings::find_service_setting("ddiUrl")->fallback;
    const std::string defaults = R"({"ddiUrl": ")" + ddi_default +
                                 R"(", "photonUrl": "https://photon.komoot.io", )"
                                 R"("nominatimUrl": "https://nominatim.openstreetmap.org", )"
                                 R"("osrmUrl": "https://routing.openstreetmap.de"})";
    // null stands for a service whose variable is not set; a set one is shown with its name and
    // value.
    const std::string overrides =
        R"({"ddiUrl": null, "photonUrl": null, "nominatimUrl": null, )"
        R"("osrmUrl": {"variable": "YOLVARA_OSRM_URL", "value": "http://127.0.0.1:9"}})";
    EXPECT_EQ(dump(call("settings_get", "[]")),
              R"({"values": {"ddiUrl": "", "photonUrl": "", "nominatimUrl": "", "osrmUrl": ""}, )"
              R"("defaults": )" +
                  defaults + R"(, "overrides": )" + overrides + "}");

    EXPECT_EQ(call("settings_save",
                   R"([{"ddiUrl": "https://depo.example/raw/", "osrmUrl": "http://yol.example"}])"),
              Json::parse(R"({"ok": true})"));
    // The slash at the end of the saved ddiUrl is gone, the two addresses left out of the save
    // stay empty, and neither defaults nor overrides change with it.
    EXPECT_EQ(dump(call("settings_get", "[]")),
              R"({"values": {"ddiUrl": "https://depo.example/raw", "photonUrl": "", )"
              R"("nominatimUrl": "", "osrmUrl": "http://yol.example"}, "defaults": )" +
                  defaults + R"(, "overrides": )" + overrides + "}");
    // The variable still wins over what was saved.
    EXPECT_EQ(settings::osrm_url(), "http://127.0.0.1:9");
    // No variable is set for this one, so the saved address is used.
    EXPECT_EQ(settings::ddi_url(), "https://depo.example/raw");
}

TEST_F(BridgeSettings, SaveRefusesBadAddressesAndMalformedArguments) {
    start();
    // The ddiUrl here is valid but comes with a bad photonUrl, so the checks at the end also show
    // that a save is taken whole or not at all.
    EXPECT_EQ(
        dump(call("settings_save", R"([{"ddiUrl": "https://depo.example", "photonUrl": "ara"}])")),
        R"({"ok": false, "message": "Yer arama hizmeti: Adres http:// ya da https:// ile başlamalı."})");
    EXPECT_EQ(
        dump(call("settings_save", R"([{"osrmUrl": "http://yol.example:99999"}])")),
        R"({"ok": false, "message": "Yol tarifi hizmeti: Bağlantı noktası 1 ile 65535 arasında bir sayı olmalı."})");
    // Arguments of the wrong shape throw and get no message for the user: no argument, null, a
    // string in place of the object, a number as an address, and an unknown key.
    for (const char* args : {"[]", "[null]", R"(["https://depo.example"])", R"([{"ddiUrl": 5}])",
                             R"([{"tssUrl": "https://imza.example"}])"}) {
        EXPECT_THROW(call("settings_save", args), std::invalid_argument) << args;
    }
    EXPECT_EQ(settings::installed()->value("ddiUrl"), "");  // nothing of the refused saves
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(BridgeSettings, AFileThatCannotBeWrittenIsAnsweredInWords) {
    fs::create_directory(folder.path() / "engel");
    // "x" is an ordinary file, so a path below it cannot be created, whatever rights the test runs
    // with. The temporary stream closes at the end of the statement.
    std::ofstream(folder.path() / "engel" / "x") << "x";
    settings::install(
        std::make_shared<settings::SettingsFile>(folder.path() / "engel" / "x" / "settings.json"));
    start();
    const Json answer = call("settings_save", R"([{"ddiUrl": "https://depo.example"}])");
    EXPECT_EQ(answer["ok"], false);
    // rfind() from position 0 tests for the prefix; what follows it is not compared.
    EXPECT_EQ(answer["message"].get<std::string>().rfind("Ayarlar kaydedilemedi: ", 0), 0u)
        << answer;
}

TEST_F(BridgeSettings, AKeptAsideFileIsToldToTheFirstPageOnly) {
    // A number where a text is expected makes the file unreadable as settings. SetUp installed the
    // settings before this file existed, hence the second install().
    std::ofstream(file) << R"({"ddiUrl": 42})";
    install();
    start();
    const Json first = api->ui_ready();
    ASSERT_TRUE(first["settingsNotice"].is_string()) << first;
    EXPECT_EQ(first["settingsNotice"].get<std::string>().rfind(
                  "Ayarlar dosyası okunamadı (“ddiUrl” bir metin değil). Dosya “", 0),
              0u);
    // The new key comes after every key the record had.
    std::vector<std::string> keys;
    for (const auto& [key, value] : first.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "platform", "service", "devices", "demo",
                                              "serviceMessage", "settingsNotice"}));
    // The first ui_ready() has used up the notice, so a page loaded later does not repeat it.
    EXPECT_EQ(api->ui_ready()["settingsNotice"], nullptr);
}

TEST_F(BridgeSettings, MapServicesTakeASavedAddressAtOnce) {
    yolvara::testing::LoopbackServer photon([](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"type": "FeatureCollection", "features": []})", "application/json");
    });
    start();
    // Saved with a slash at the end, while the request seen below has a single one before "api":
    // the address is trimmed before the path is joined to it.
    ASSERT_EQ(call("settings_save", ("[{\"photonUrl\": \"" + photon.url() + "/\"}]").c_str()),
              Json::parse(R"({"ok": true})"));
    EXPECT_EQ(call("suggest", R"(["Moda"])"), Json::array());
    const auto seen = photon.requests();
    // One request in total, made by the bridge that was already running at the time of the save.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/api/?q=Moda&limit=7");
}

// The worker is the fake process started by the product's launcher: it
// reports the image address its environment holds as its error's message.
TEST_F(BridgeSettings, AWorkerStartedAfterASaveGetsTheNewImageAddress) {
    ScopedEnv steps("YOLVARA_FAKE_WORKER_STEPS",
                    "write\n{\"event\": \"error\", \"code\": \"image_source\", \"message\": \"\n"
                    "env\nYOLVARA_DDI_URL\nprint\n\"}");
    start(devices::worker_launcher(yolvara::testing::fake_process()), {{"TELEFON-1", "USB"}});
    // Empty while the phone is not listed yet or its session is in any state but error, so the
    // waits below can poll it from the beginning.
    const auto message = [&]() -> std::optional<std::string> {
        const auto session = api->device_manager().get("TELEFON-1");
        if (!session || session->status() != devices::SessionStatus::error) return std::nullopt;
        return session->to_dict()["errorMessage"].get<std::string>();
    };
    // A retry starts a worker only once the last one has exited.
    const auto exited = [&] {
        // The error is reported while the process may still be running, so both the message and
        // the exit are waited for.
        const auto session = api->device_manager().get("TELEFON-1");
        return message().has_value() && session->proc() && !session->proc()->running();
    };
    ASSERT_TRUE(yolvara::testing::wait_until(exited));
    // Nothing is saved yet and no variable is set, so the worker was given the built-in address.
    EXPECT_EQ(message(), settings::find_service_setting("ddiUrl")->fallback);

    ASSERT_EQ(call("settings_save", R"([{"ddiUrl": "https://depo.example/raw"}])"),
              Json::parse(R"({"ok": true})"));
    ASSERT_EQ(call("retry", R"(["TELEFON-1"])"), Json::parse(R"({"ok": true})"));
    // Waits for the new text and not just for an error, since the session may still show the
    // previous worker's message right after the retry.
    EXPECT_TRUE(yolvara::testing::wait_until([&] {
        return message() == std::optional<std::string>("https://depo.example/raw");
    })) << message().value_or("(not in error)");
    // The second worker must be gone too before the next retry.
    ASSERT_TRUE(yolvara::testing::wait_until(exited));

    // An address from the environment is the one the worker gets.
    yolvara::testing::set_env("YOLVARA_DDI_URL", "http://127.0.0.1:9/imajlar");
    ASSERT_EQ(call("retry", R"(["TELEFON-1"])"), Json::parse(R"({"ok": true})"));
    EXPECT_TRUE(yolvara::testing::wait_until([&] {
        return message() == std::optional<std::string>("http://127.0.0.1:9/imajlar");
    })) << message().value_or("(not in error)");
}

}  // namespace
}  // namespace yolvara::api
