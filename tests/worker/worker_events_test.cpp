// The worker as the application sees it: the built executable against the
// simulated phone, commands written to its input, whole event lines compared
// byte for byte.
#include "tests/support/scenario_folder.hpp"
#include "worker_process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yolvara::testing {
namespace {

using Json = nlohmann::ordered_json;

// Expected before the outcome of opening the session is known, so every case starts with it, even
// those where open_lockdown fails. The text is compared as raw bytes, so member order, spaces and
// the unescaped Turkish letters all count.
const std::string PAIRING =
    R"({"event": "stage", "stage": "pairing", "message": "iPhone ile eşleşiliyor — telefonda 'Güven'e dokun"})";
// Expected for versions 17.0 and up only; the 15 and 16 cases go from status straight to MOUNTING.
const std::string TUNNEL =
    R"({"event": "stage", "stage": "tunnel", "message": "Güvenli bağlantı kuruluyor"})";
// The message ends in a parenthesis followed by a quote, which would close a plain raw string
// early, so this literal uses the delimiter j.
const std::string MOUNTING =
    R"j({"event": "stage", "stage": "mounting", "message": "Geliştirici paketi hazırlanıyor (ilk seferde biraz sürebilir)"})j";
// The three values come from the battery and disk usage domains of DEFAULT_DEVICE. A case that
// replaces "domains" or makes a reading fail needs its own status line.
const std::string STATUS =
    R"({"event": "status", "battery": 81, "charging": true, "freeBytes": 52000000000})";
const std::string READY = R"({"event": "ready"})";
const std::string CLOSED = R"({"event": "closed"})";
// An entry of the phone's log, not an event: it has "op" where a command has "cmd".
const std::string CLEARED = R"({"op": "clear"})";

// The name is the default phone's DeviceName and the carrier follows from its MCC 286 and MNC 03,
// so only the version varies between cases.
std::string info(const std::string& ios) {
    return R"({"event": "info", "name": "Deniz'in iPhone'u", "model": "iPhone 15 Pro", "ios": ")" +
           ios + R"(", "carrier": "Türk Telekom"})";
}
// The message is pasted in without escaping, so the caller passes it as it stands inside JSON.
// UnreadableVersion therefore hands over backslashes before the quotes around 17.x.
std::string error(const std::string& code, const std::string& message) {
    return R"({"event": "error", "code": ")" + code + R"(", "message": ")" + message + R"("})";
}
// `seq` is JSON text, not a plain value: "7" gives the number 7, a string has to bring its own
// quotes, and "null" is what a command without a seq is answered with.
std::string ok(const std::string& cmd, const std::string& seq) {
    return R"({"event": "ok", "cmd": ")" + cmd + R"(", "seq": )" + seq + "}";
}

// The udid must stay equal to the one LinesInOrder passes on the command line, and the values here
// must agree with STATUS and info().
const char* const DEFAULT_DEVICE = R"({
    "udid": "SIM-1", "ios": "17.4.1", "marketing_name": "iPhone 15 Pro",
    "values": {"DeviceName": "Deniz'in iPhone'u",
               "CarrierBundleInfoArray": [{"MCC": "286", "MNC": "03", "CFBundleIdentifier": "x"}]},
    "domains": {"com.apple.mobile.battery": {"BatteryCurrentCapacity": 81, "BatteryIsCharging": true},
                "com.apple.disk_usage": {"AmountDataAvailable": 52000000000}}})";

// The default phone with the members of `overrides` put in place of its own.
Json device_with(const std::string& overrides) {
    Json device = Json::parse(DEFAULT_DEVICE);
    // An empty string is not valid JSON, so a case that changes nothing must skip the parse.
    if (!overrides.empty()) {
        const Json members = Json::parse(overrides);
        // Replaces whole top-level members and merges nothing below them. StatusOfEmptyDomains
        // gives a "domains" with only a battery entry, so the disk usage domain is gone too and
        // freeBytes is expected as null.
        for (const auto& [key, value] : members.items()) device[key] = value;
    }
    return device;
}

struct EventCase {
    // Also becomes part of the test's name, where GoogleTest takes only letters, digits and
    // underscores; hence Ios17_0 for 17.0.
    std::string name;
    std::string device;  // members that replace the default phone's
    std::string input;   // every command at once; the input then ends
    // The complete output, "closed" included; an extra or missing line fails the case.
    std::vector<std::string> events;
    // Only requests that succeeded appear here: a set or clear that fails leaves no entry.
    std::vector<std::string> applied;  // the phone's log of locations
};

// A 17 phone up to "ready", then `tail`.
std::vector<std::string> ios17(std::vector<std::string> tail, const std::string& status = STATUS) {
    // The status line is a parameter because some cases change the readings yet still reach
    // "ready". The tail has to bring CLOSED itself.
    std::vector<std::string> events{PAIRING, info("17.4.1"), status, TUNNEL, MOUNTING, READY};
    events.insert(events.end(), tail.begin(), tail.end());
    return events;
}

std::vector<EventCase> event_cases() {
    // It has no "seq", so each successful run of it is answered by ok("set", "null").
    const std::string set_1 = R"({"cmd": "set", "lat": 41.0, "lon": 29.0})";
    // A run that gets to "ready" and ends by quit or end of input clears the location once more,
    // so its log ends in CLEARED unless that clear fails. In the first case two sets and one clear
    // therefore give two CLEARED entries. After a failed command nothing more is logged: with
    // fail_set_at 2 the first set is logged, the second writes the error, and the third set and
    // the clear leave no trace. Runs that fail before "ready" expect an empty log.
    return {
        {"Ios17SetsAndClears",
         "",
         R"({"cmd": "set", "lat": 41.0082, "lon": 28.9784, "seq": 7})"
         "\n" +
             set_1 + "\n" + R"({"cmd": "clear"})" + "\n",
         ios17({ok("set", "7"), ok("set", "null"), ok("clear", "null"), CLOSED}),
         {R"({"op": "set", "lat": 41.0082, "lon": 28.9784})",
          R"({"op": "set", "lat": 41.0, "lon": 29.0})", CLEARED, CLEARED}},
        {"Ios17_0TakesTheTunnel",
         R"({"ios": "17.0"})",
         "",
         {PAIRING, info("17.0"), STATUS, TUNNEL, MOUNTING, READY, CLOSED},
         {CLEARED}},
        {"Ios16_0TakesTheLegacyPath",
         R"({"ios": "16.0", "failures": {"open_userspace_tunnel": {"kind": "X", "message": "m"}}})",
         set_1 + "\n",
         {PAIRING, info("16.0"), STATUS, MOUNTING, READY, ok("set", "null"), CLOSED},
         {R"({"op": "set", "lat": 41.0, "lon": 29.0})", CLEARED}},
        {"Ios15_8IsNotAskedForDeveloperMode",
         R"({"ios": "15.8", "developer_mode": false,
             "failures": {"developer_mode_enabled": {"kind": "X", "message": "asked"}}})",
         "",
         {PAIRING, info("15.8"), STATUS, MOUNTING, READY, CLOSED},
         {CLEARED}},
        {"DeveloperModeOffStillReportsInfoAndStatus",
         R"({"developer_mode": false,
             "failures": {"show_developer_mode_option": {"kind": "X", "message": "reveal failed"}}})",
         set_1 + "\n",
         {PAIRING, info("17.4.1"), STATUS, error("developer_mode", "Geliştirici Modu kapalı"),
          CLOSED},
         {}},
        {"DeveloperModeOffOnIos16_0",
         R"({"ios": "16.0", "developer_mode": false})",
         "",
         {PAIRING, info("16.0"), STATUS, error("developer_mode", "Geliştirici Modu kapalı"),
          CLOSED},
         {}},
        {"PairingRefused",
         R"({"failures": {"open_lockdown": {"kind": "PairingDialogResponsePendingError", "message": "user refused"}}})",
         "",
         {PAIRING, error("pairing", "user refused"), CLOSED},
         {}},
        {"PhoneLocked",
         R"({"failures": {"open_lockdown": {"kind": "PasswordRequiredError", "message": "unlock the phone"}}})",
         "",
         {PAIRING, error("pairing", "unlock the phone"), CLOSED},
         {}},
        {"MultiplexerUnreachable",
         R"({"failures": {"open_lockdown": {"kind": "MuxConnectionError", "message": "usbmuxd unreachable"}}})",
         "",
         {PAIRING, error("disconnected", "usbmuxd unreachable"), CLOSED},
         {}},
        {"UnknownFailureWithoutMessageReportsItsKind",
         R"({"failures": {"open_lockdown": {"kind": "LockdownError", "message": ""}}})",
         "",
         {PAIRING, error("unknown", "LockdownError"), CLOSED},
         {}},
        {"UnreadableVersion",
         R"({"ios": "17.x"})",
         "",
         {PAIRING, error("unknown", R"(iOS sürümü okunamadı: \"17.x\")"), CLOSED},
         {}},
        {"TunnelFails",
         R"({"failures": {"open_userspace_tunnel": {"kind": "ConnectionFailedError", "message": "tunnel refused"}}})",
         set_1 + "\n",
         {PAIRING, info("17.4.1"), STATUS, TUNNEL, error("disconnected", "tunnel refused"), CLOSED},
         {}},
        {"MountFails",
         R"({"failures": {"mount_disk_image": {"kind": "MountError", "message": "no image"}}})",
         "",
         {PAIRING, info("17.4.1"), STATUS, TUNNEL, MOUNTING, error("unknown", "no image"), CLOSED},
         {}},
        {"InstrumentChannelFails",
         R"({"failures": {"open_instrument_channel": {"kind": "ConnectionFailedError", "message": "gone"}}})",
         "",
         {PAIRING, info("17.4.1"), STATUS, TUNNEL, MOUNTING, error("disconnected", "gone"), CLOSED},
         {}},
        {"LegacyLocationFails",
         R"({"ios": "16.7", "failures": {"open_legacy_location": {"kind": "InvalidServiceError"}}})",
         "",
         {PAIRING, info("16.7"), STATUS, MOUNTING, error("unknown", "InvalidServiceError"), CLOSED},
         {}},
        {"ImageAlreadyMountedIsSuccess",
         R"({"image_already_mounted": true})",
         "",
         ios17({CLOSED}),
         {CLEARED}},
        {"FailedSetEndsTheRunAndLaterCommandsAreNotRun",
         R"({"fail_set_at": 2})",
         set_1 + "\n" + set_1 + "\n" + set_1 + "\n" + R"({"cmd": "clear"})" + "\n",
         ios17({ok("set", "null"), error("command_failed", "set failed"), CLOSED}),
         {R"({"op": "set", "lat": 41.0, "lon": 29.0})"}},
        {"FailedClear",
         R"({"failures": {"clear_location": {"kind": "LocationSimulationError", "message": "clear failed"}}})",
         R"({"cmd": "clear", "seq": 1})"
         "\n",
         ios17({error("command_failed", "clear failed"), CLOSED}),
         {}},
        {"SetWithoutLon",
         "",
         R"({"cmd": "set", "lat": 41.0})"
         "\n",
         ios17({error("command_failed", "Geçersiz konum: lon eksik"), CLOSED}),
         {}},
        {"SetWithAWordForLat",
         "",
         R"({"cmd": "set", "lat": "kırk", "lon": 29.0})"
         "\n",
         ios17({error("command_failed", "Geçersiz konum: lat bir sayı değil"), CLOSED}),
         {}},
        {"LinesThatAreNotCommandsAreSkipped",
         "",
         "\n   \r\nnot json\n{\"cmd\": \"ping\"}\n{\"seq\": 1}\n[1, 2]\n\"set\"\n{\"cmd\": 5}\n"
         "  {\"cmd\": \"set\", \"lat\": 1.5, \"lon\": 2.5, \"seq\": 7}  \r\n"
         "{\"cmd\": \"set\", \"lat\": -90, \"lon\": 1e-7}",  // a last line without its line feed
         ios17({ok("set", "7"), ok("set", "null"), CLOSED}),
         {R"({"op": "set", "lat": 1.5, "lon": 2.5})",
          R"({"op": "set", "lat": -90.0, "lon": 1e-07})", CLEARED}},
        {"SeqIsEchoedAsGiven",
         "",
         "{\"cmd\": \"clear\", \"seq\": \"a\\u00e7\"}\n"
         "{\"cmd\": \"clear\", \"seq\": {\"k\": [1, true, 2.50]}}\n"
         "{\"cmd\": \"clear\", \"seq\": null}\n"
         "{\"cmd\": \"clear\", \"seq\": -3}\n",
         ios17({ok("clear", R"("aç")"), ok("clear", R"({"k": [1, true, 2.5]})"),
                ok("clear", "null"), ok("clear", "-3"), CLOSED}),
         {CLEARED, CLEARED, CLEARED, CLEARED, CLEARED}},
        {"QuitClearsAndEndsWithoutRunningWhatFollows",
         "",
         set_1 + "\n" + R"({"cmd": "quit"})" + "\n" + set_1 + "\n",
         ios17({ok("set", "null"), CLOSED}),
         {R"({"op": "set", "lat": 41.0, "lon": 29.0})", CLEARED}},
        {"FailedClearOnQuitIsIgnored",
         R"({"failures": {"clear_location": {"kind": "LocationSimulationError", "message": "x"}}})",
         R"({"cmd": "quit"})"
         "\n",
         ios17({CLOSED}),
         {}},
        {"InputEndingDuringSlowPreparationStillReachesReady",
         R"({"delays_ms": {"open_lockdown": 150, "mount_disk_image": 100}})",
         set_1 + "\n",
         ios17({ok("set", "null"), CLOSED}),
         {R"({"op": "set", "lat": 41.0, "lon": 29.0})", CLEARED}},
        {"StatusReadingsThatFailAreLeftOut",
         R"({"failures": {"read_domain:com.apple.disk_usage": {"kind": "LockdownError", "message": ""}}})",
         "",
         {PAIRING, info("17.4.1"), R"({"event": "status", "battery": 81, "charging": true})",
          TUNNEL, MOUNTING, READY, CLOSED},
         {CLEARED}},
        {"FirstStatusWithBothReadingsFailedIsStillWritten",
         R"({"failures": {"read_domain": {"kind": "LockdownError", "message": "no"}}})",
         "",
         ios17({CLOSED}, R"({"event": "status"})"),
         {CLEARED}},
        {"StatusOfEmptyDomains",
         R"({"domains": {"com.apple.mobile.battery": {"BatteryIsCharging": 1}}})",
         "",
         ios17({CLOSED},
               R"({"event": "status", "battery": null, "charging": false, "freeBytes": null})"),
         {CLEARED}},
    };
}

// Keeps the test names short in CTest.
void PrintTo(const EventCase& c, std::ostream* os) {
    *os << c.name;
}

// Needs no fixture state: each case builds its own folder and process, so cases cannot affect one
// another.
class WorkerEvents : public ::testing::TestWithParam<EventCase> {};

TEST_P(WorkerEvents, LinesInOrder) {
    const EventCase& c = GetParam();
    ScenarioFolder folder;
    // The braces around a string and a value make an object, and Json::array keeps the single
    // phone inside a list: {"devices": [phone]}. The file must exist before the worker starts.
    folder.write(Json{{"devices", Json::array({device_with(c.device)})}});

    WorkerProcess worker({"--worker", "SIM-1"}, {folder.env()});
    // The whole input is written before any event is read, which suits the short inputs of this
    // table. Thousands of commands could fill the pipes in both directions and block; such a test
    // needs a writer on its own thread.
    worker.write(c.input);
    // Cases without a quit command end through this end of input, so it has to come before
    // read_all.
    worker.close_input();
    EXPECT_EQ(worker.read_all(), c.events);
    // Holds for the failing cases as well: a failure is told by the "error" line, not by the exit
    // code.
    EXPECT_EQ(worker.wait(), exited(0));
    // Read after wait(), when the process can add nothing more to the log.
    EXPECT_EQ(folder.log("SIM-1"), c.applied);
}

// The lambda names each test after its case instead of its index, so a failure can be found in the
// table directly.
INSTANTIATE_TEST_SUITE_P(Cases, WorkerEvents, ::testing::ValuesIn(event_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace yolvara::testing
