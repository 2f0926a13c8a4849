#include "recorder.hpp"

#include "tests/support/portable.hpp"
#include "tests/support/scenario_folder.hpp"
#include "yolvara/system/atomic_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace yolvara::devices {
namespace {

using namespace std::chrono_literals;
using testing::Recorder;

bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

std::vector<std::string> keys(const Json& record) {
    std::vector<std::string> out;
    for (const auto& [k, v] : record.items()) out.push_back(k);
    return out;
}

TEST(DeviceSession, NewSessionIsDetectedWithAnIdleMover) {
    Recorder rec;
    auto s =
        DeviceSession::create("SIM-1", Connection::usb, rec.sink(), testing::scripted_worker({}));
    const Json r = s->to_dict();
    EXPECT_EQ(keys(r), (std::vector<std::string>{"udid", "name", "model", "ios", "carrier",
                                                 "battery", "charging", "freeBytes", "connection",
                                                 "status", "stage", "stageKey", "errorCode",
                                                 "errorMessage", "motion", "progress"}));
    EXPECT_EQ(
        json::dump(r, json::NonAscii::raw),
        R"({"udid": "SIM-1", "name": "iPhone", "model": "", "ios": "", "carrier": null, )"
        R"("battery": null, "charging": false, "freeBytes": null, "connection": "USB", )"
        R"("status": "detected", "stage": "", "stageKey": "", "errorCode": null, )"
        R"("errorMessage": "", "motion": {"mode": "idle", "paused": false, "position": null, )"
        R"("speed": 0.0, "heading": 0}, "progress": null})");
    EXPECT_TRUE(rec.events().empty());
    s->stop();  // no worker: writes nothing, waits for nothing
    EXPECT_EQ(s->status(), SessionStatus::detected);
}

// The record's texts, which the page reads: every status reads back, no other
// text does; a listing's "USB" is a cable, any other text a network type.
TEST(RecordTexts, StatusesAndConnections) {
    const std::pair<SessionStatus, const char*> statuses[] = {
        {SessionStatus::detected, "detected"}, {SessionStatus::connecting, "connecting"},
        {SessionStatus::ready, "ready"},       {SessionStatus::error, "error"},
        {SessionStatus::offline, "offline"},
    };
    for (const auto& [status, text] : statuses) {
        EXPECT_EQ(to_string(status), text);
        EXPECT_EQ(parse_session_status(text), status) << text;
    }
    for (const char* other : {"", "Ready", " ready", "online"}) {
        EXPECT_EQ(parse_session_status(other), std::nullopt) << other;
    }

    EXPECT_EQ(to_string(Connection::usb), "USB");
    EXPECT_EQ(to_string(Connection::wifi), "WiFi");
    const std::pair<const char*, Connection> listed[] = {
        {"USB", Connection::usb},  {"WiFi", Connection::wifi}, {"Network", Connection::wifi},
        {"usb", Connection::wifi}, {"", Connection::wifi},
    };
    for (const auto& [text, connection] : listed) {
        EXPECT_EQ(parse_connection(text), connection) << text;
    }
}

// Worker lines and what they do to the record, one "device" event per parsed line.
TEST(DeviceSession, EventLinesUpdateTheRecord) {
    Recorder rec;
    auto s = DeviceSession::create(
        "D1", Connection::wifi, rec.sink(),
        testing::scripted_worker({
            R"({"event": "stage", "stage": "pairing", "message": "eşleşiliyor"})",
            "not json",
            "[1, 2]",
            "",
            R"({"event": "info", "name": "Deniz", "model": null, "ios": "17.4.1", "carrier": "Turkcell"})",
            R"({"event": "info", "model": "skipped: no name or ios"})",
            R"({"event": "status", "battery": 81, "charging": true, "freeBytes": 52000000000})",
            R"({"event": "status", "battery": null, "charging": null})",
            R"({"event": "ok", "cmd": "set", "seq": null})",
            R"({"event": "unheard-of"})",
            R"({"seq": 1})",
            R"({"event": "closed"})",
        }));
    s->start();
    ASSERT_TRUE(rec.wait_record("D1", [](const Json& r) { return r["status"] == "offline"; }));
    // Nothing may follow the end of the output; only letting time pass shows that.
    std::this_thread::sleep_for(100ms);
    const auto events = rec.events();
    ASSERT_EQ(events.size(), 9u);
    EXPECT_EQ(events[0].data["status"], "connecting");
    EXPECT_EQ(events[0].data["stage"], "Bağlanıyor");
    EXPECT_EQ(events[0].data["stageKey"], "starting");
    const Json& last = events.back().data;
    EXPECT_EQ(last["name"], "Deniz");
    EXPECT_EQ(last["model"], "");
    EXPECT_EQ(last["ios"], "17.4.1");
    EXPECT_EQ(last["carrier"], "Turkcell");
    EXPECT_EQ(last["battery"], nullptr);          // null clears
    EXPECT_EQ(last["charging"], nullptr);         // null is taken as sent
    EXPECT_EQ(last["freeBytes"], 52000000000LL);  // absence keeps
    EXPECT_EQ(last["stage"], "eşleşiliyor");
    EXPECT_EQ(last["stageKey"], "pairing");
    EXPECT_EQ(last["connection"], "WiFi");
}

// "progress" lines fill the record's last key; a line without a known stage
// or byte count is skipped; the next stage, "ready", an error and the end of
// the worker each clear it.
TEST(DeviceSession, ProgressLinesFillTheRecordUntilTheWorkerMovesOn) {
    const std::string download =
        R"({"event": "progress", "stage": "download", "done": 12400000, "total": 180000000})";
    const std::vector<std::string> skipped = {
        R"({"event": "progress", "stage": "unzip", "done": 1, "total": 2})",
        R"({"event": "progress", "stage": "upload", "done": -1, "total": 2})",
        R"({"event": "progress", "stage": "upload", "done": 1.5, "total": null})",
        R"({"event": "progress", "stage": "upload", "done": 1})",
        R"({"event": "progress", "done": 1, "total": 2})",
    };
    struct Row {
        const char* name;
        std::string ending;  // the line after the progress
        const char* status;  // the status it leads to
    };
    const Row rows[] = {
        {"stage", R"({"event": "stage", "stage": "mounting", "message": "m"})", "connecting"},
        {"ready", R"({"event": "ready"})", "ready"},
        {"error", R"({"event": "error", "code": "pairing", "message": "m"})", "error"},
        {"closed", R"({"event": "closed"})", "offline"},
        {"end of output", "", "offline"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> lines = {download};
        lines.insert(lines.end(), skipped.begin(), skipped.end());
        lines.push_back(R"({"event": "progress", "stage": "mount", "done": 0, "total": null})");
        if (!row.ending.empty()) lines.push_back(row.ending);
        Recorder rec;
        auto s = DeviceSession::create("P", Connection::usb, rec.sink(),
                                       testing::scripted_worker(lines));
        s->start();
        // The worker's output has ended once the session is offline or in error.
        ASSERT_TRUE(rec.wait_record(
            "P", [](const Json& r) { return r["status"] == "offline" || r["status"] == "error"; }));
        const auto events = rec.events();
        // Start, the two progress lines, then the line (or the end) that clears it.
        ASSERT_GE(events.size(), 4u);
        EXPECT_EQ(events[0].data["progress"], nullptr);
        EXPECT_EQ(json::dump(events[1].data["progress"], json::NonAscii::raw),
                  R"({"stage": "download", "done": 12400000, "total": 180000000})");
        EXPECT_EQ(events[1].data["stage"], "Bağlanıyor");  // progress leaves the stage
        EXPECT_EQ(json::dump(events[2].data["progress"], json::NonAscii::raw),
                  R"({"stage": "mount", "done": 0, "total": null})");
        EXPECT_EQ(events[3].data["status"], row.status);
        for (std::size_t i = 3; i < events.size(); ++i) {
            EXPECT_EQ(events[i].data["progress"], nullptr) << i;
        }
    }
}

// A worker line over the cap is skipped like an unreadable one, even a whole
// event; the line after it is read normally.
TEST(DeviceSession, OverLongWorkerLineIsSkipped) {
    Recorder rec;
    auto s = DeviceSession::create(
        "L", Connection::usb, rec.sink(),
        testing::fake_worker({"write", R"({"event": "stage", "stage": "long", "message": ")",
                              "fill", "2097152", "x", "print", R"("})", "print",
                              R"({"event": "stage", "stage": "tunnel", "message": "t"})", "print",
                              R"({"event": "closed"})"}));
    s->start();
    ASSERT_TRUE(rec.wait_record("L", [](const Json& r) { return r["status"] == "offline"; }));
    EXPECT_EQ(rec.stages("L"), (std::vector<std::string>{"Bağlanıyor", "t"}));
    EXPECT_EQ(rec.events().size(), 3u);  // start, the short stage line, "closed"
}

TEST(DeviceSession, ErrorsThatNeedTheUserAreNotRetried) {
    for (const char* code : {"pairing", "developer_mode", "image_source"}) {
        Recorder rec;
        int starts = 0;
        auto launcher = testing::scripted_worker(
            {std::string(R"({"event": "error", "code": ")") + code + R"(", "message": "m"})",
             R"({"event": "closed"})"});
        auto s = DeviceSession::create(
            "D", Connection::usb, rec.sink(),
            [&](const std::string& u) {
                ++starts;
                return launcher(u);
            },
            testing::fast_timing());
        s->start();
        ASSERT_TRUE(rec.wait_record("D", [](const Json& r) { return r["status"] == "error"; }));
        // Ten back-off units: no restart may come, which only time passing shows.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(starts, 1) << code;
        const Json r = s->to_dict();
        EXPECT_EQ(r["status"], "error");  // "closed" after an error keeps it
        EXPECT_EQ(r["errorCode"], code);
        EXPECT_EQ(r["errorMessage"], "m");
        s->start(true);  // a manual retry clears the error fields
        EXPECT_EQ(starts, 2);
        ASSERT_TRUE(rec.wait_record("D", [](const Json& r) {
            return r["errorCode"] == nullptr && r["stageKey"] == "starting";
        }));
    }
}

// Any other code is retried, a text that is no code of the worker protocol
// included; the record shows the code as the worker wrote it.
TEST(DeviceSession, ThreeAutomaticRestartsThenError) {
    for (const char* code : {"disconnected", "Pairing"}) {
        Recorder rec;
        auto s = DeviceSession::create(
            "D", Connection::usb, rec.sink(),
            testing::scripted_worker(
                {R"({"event": "stage", "stage": "pairing", "message": "p"})",
                 std::string(R"({"event": "error", "code": ")") + code + R"(", "message": ""})",
                 R"({"event": "closed"})"}),
            testing::fast_timing());
        s->start();
        ASSERT_TRUE(rec.wait([&](const auto& events) {
            return has(Recorder::stages_of(events, "D"), "Bağlantı yenileniyor (3/3)") &&
                   s->status() == SessionStatus::error;
        })) << code;
        // A fourth restart would come within ten back-off units; only letting
        // that time pass shows that none does.
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(
            rec.stages("D"),
            (std::vector<std::string>{"Bağlanıyor", "p", "Bağlantı yenileniyor (1/3)", "Bağlanıyor",
                                      "p", "Bağlantı yenileniyor (2/3)", "Bağlanıyor", "p",
                                      "Bağlantı yenileniyor (3/3)", "Bağlanıyor", "p"}))
            << code;
        const Json r = s->to_dict();
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["errorCode"], code);
        EXPECT_EQ(s->auto_retries(), 3);
    }
}

// A process as the system shows it; nothing once it is gone.
struct ProcessEntry {
    char state = '?';
    unsigned long long start_ticks = 0;
};

#ifndef _WIN32
// As /proc shows it, zombies included: gone once reaped.
std::optional<ProcessEntry> process_entry(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(name_end + 1));
    ProcessEntry entry;
    fields >> entry.state;  // field 3
    std::string skipped;
    for (int field = 4; field < 22; ++field) fields >> skipped;
    fields >> entry.start_ticks;  // field 22
    if (!fields) return std::nullopt;
    return entry;
}
#else
// Windows keeps no zombies: a worker is there as long as it runs.
std::optional<ProcessEntry> process_entry(long pid) {
    if (!system::process_running(static_cast<unsigned long>(pid))) return std::nullopt;
    return ProcessEntry{};
}
#endif

// Every worker a session launched, as the system showed it at the launch.
struct Launches {
    std::mutex lock;
    std::vector<std::pair<long, ProcessEntry>> workers;

    WorkerLauncher wrap(WorkerLauncher inner) {
        return [this, inner = std::move(inner)](const std::string& udid) {
            auto proc = inner(udid);
            const auto entry = process_entry(proc->pid());
            std::lock_guard guard(lock);
            workers.emplace_back(proc->pid(), entry.value_or(ProcessEntry{}));
            return proc;
        };
    }
    std::size_t count() {
        std::lock_guard guard(lock);
        return workers.size();
    }
    // The launched workers that the system still shows (on POSIX, zombies included).
    std::vector<long> not_reaped() {
        std::lock_guard guard(lock);
        std::vector<long> left;
        for (const auto& [pid, launched] : workers) {
            const auto now = process_entry(pid);
            if (now && now->start_ticks == launched.start_ticks) left.push_back(pid);
        }
        return left;
    }
};

// However a worker ends, the session reaps it: no zombie is left on any path
// (on Windows, where nothing is left to reap, no worker is left running).
TEST(DeviceSession, EveryWorkerIsReaped) {
    enum class Then { nothing, mark_offline, stop };
    struct Case {
        const char* name;
        std::vector<std::string> steps;  // of the fake process
        std::size_t launches;            // the workers the session starts
        const char* status;              // the status once the session is done with them
        Then then;
    };
    const std::string closed = R"({"event": "closed"})";
    const auto with_code = [&](const std::string& code) {
        return yolvara::testing::print_steps(
            {R"({"event": "error", "code": ")" + code + R"(", "message": "m"})", closed});
    };
    const std::vector<std::string> ready_then_sleep = {"print", R"({"event": "ready"})", "sleep",
                                                       "60000"};
    const Case cases[] = {
        {"an error that needs the user", with_code("pairing"), 1, "error", Then::nothing},
        {"retries used up", with_code("disconnected"), 4, "error", Then::nothing},
        {"output ends without an error", yolvara::testing::print_steps({closed}), 1, "offline",
         Then::nothing},
        {"killed at unplug", ready_then_sleep, 1, "ready", Then::mark_offline},
        {"killed after the quit wait", ready_then_sleep, 1, "ready", Then::stop},
    };
    for (const Case& c : cases) {
        Recorder rec;
        Launches launches;
        auto s = DeviceSession::create("Z", Connection::usb, rec.sink(),
                                       launches.wrap(testing::fake_worker(c.steps)),
                                       testing::fast_timing());
        s->start();
        ASSERT_TRUE(rec.wait([&](const auto&) {
            return launches.count() == c.launches && s->status() == *parse_session_status(c.status);
        })) << c.name;
        if (c.then == Then::mark_offline) s->mark_offline();
        if (c.then == Then::stop) s->stop();
        EXPECT_TRUE(yolvara::testing::wait_until([&] { return launches.not_reaped().empty(); }))
            << c.name;
        EXPECT_EQ(launches.count(), c.launches) << c.name;
    }
}

// A stop during the back-off before a restart: the restart does not come.
TEST(DeviceSession, NoRestartAfterStop) {
    Recorder rec;
    Launches launches;
    auto timing = testing::fast_timing();
    timing.backoff_unit = 300ms;
    auto s =
        DeviceSession::create("R", Connection::usb, rec.sink(),
                              launches.wrap(testing::fake_worker(yolvara::testing::print_steps(
                                  {R"({"event": "error", "code": "disconnected", "message": "m"})",
                                   R"({"event": "closed"})"}))),
                              timing);
    s->start();
    ASSERT_TRUE(rec.wait_record(
        "R", [](const Json& r) { return r["stage"] == "Bağlantı yenileniyor (1/3)"; }));
    s->stop();
    // Meant to show that nothing happens: past the back-off, the restart
    // that must not come would have come.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(launches.count(), 1u);
    s->start(true);
    EXPECT_EQ(launches.count(), 1u);
}

class SimulatedPhone : public ::testing::Test {
  protected:
    void SetUp() override { yolvara::testing::set_env("YOLVARA_DEVICE_SIMULATOR", folder.path()); }
    void TearDown() override { yolvara::testing::unset_env("YOLVARA_DEVICE_SIMULATOR"); }
    yolvara::testing::ScenarioFolder folder;
    Recorder rec;
};

TEST_F(SimulatedPhone, LifecyclePositionsAndReset) {
    folder.write({{"devices",
                   {{{"udid", "SIM-1"},
                     {"marketing_name", "iPhone 15 Pro"},
                     {"values", {{"DeviceName", "Deniz'in iPhone'u"}}},
                     {"domains", {{"com.apple.mobile.battery", {{"BatteryCurrentCapacity", 81}}}}},
                     {"delays_ms", {{"open_lockdown", 400}}}}}}});
    auto s = DeviceSession::create("SIM-1", Connection::usb, rec.sink(), testing::real_worker());
    s->start();
    // While connecting, positions are dropped...
    s->mover().teleport(41.0082, 28.97843099999999, false);
    ASSERT_TRUE(rec.wait_record("SIM-1", [](const Json& r) { return r["status"] == "ready"; }));
    // ...and the last one is re-sent once when the worker is ready.
    ASSERT_TRUE(rec.wait([&](const auto&) { return folder.log("SIM-1").size() == 1; }));
    EXPECT_EQ(folder.log("SIM-1")[0], R"({"op": "set", "lat": 41.0082, "lon": 28.97843099999999})");
    EXPECT_EQ(rec.stages("SIM-1"),
              (std::vector<std::string>{
                  "Bağlanıyor", "iPhone ile eşleşiliyor — telefonda 'Güven'e dokun",
                  "Güvenli bağlantı kuruluyor",
                  "Geliştirici paketi hazırlanıyor (ilk seferde biraz sürebilir)", "Hazır"}));
    const Json ready = s->to_dict();
    EXPECT_EQ(ready["name"], "Deniz'in iPhone'u");
    EXPECT_EQ(ready["model"], "iPhone 15 Pro");
    EXPECT_EQ(ready["battery"], 81);
    EXPECT_EQ(ready["stageKey"], "");

    s->mover().teleport(40.0, 29.5, false);
    ASSERT_TRUE(rec.wait([&](const auto&) { return folder.log("SIM-1").size() == 2; }));
    EXPECT_EQ(folder.log("SIM-1")[1], R"({"op": "set", "lat": 40.0, "lon": 29.5})");

    s->reset_location();
    EXPECT_EQ(s->to_dict()["motion"]["mode"], "idle");
    ASSERT_TRUE(rec.wait([&](const auto&) { return folder.log("SIM-1").size() == 3; }));
    EXPECT_EQ(folder.log("SIM-1")[2], R"({"op": "clear"})");

    s->stop();  // quit: the worker clears, says "closed" and ends
    ASSERT_TRUE(rec.wait_record("SIM-1", [](const Json& r) { return r["status"] == "offline"; }));
    EXPECT_FALSE(s->proc()->running());
    EXPECT_EQ(folder.log("SIM-1").back(), R"({"op": "clear"})");
    s->stop();  // again: harmless
}

TEST_F(SimulatedPhone, AReadyWorkerResetsTheRetryCount) {
    // Every worker run fails its first set: the re-sent position on "ready".
    folder.write({{"devices", {{{"udid", "SIM-2"}, {"ios", "16.7"}, {"fail_set_at", 1}}}}});
    auto s = DeviceSession::create("SIM-2", Connection::usb, rec.sink(), testing::real_worker(),
                                   testing::fast_timing());
    s->mover().teleport(41.0, 29.0, false);
    s->start();
    ASSERT_TRUE(rec.wait([&](const auto& events) {
        const auto st = Recorder::stages_of(events, "SIM-2");
        return std::count(st.begin(), st.end(), "Bağlantı yenileniyor (1/3)") >= 2;
    }));
    EXPECT_FALSE(has(rec.stages("SIM-2"), "Bağlantı yenileniyor (2/3)"));
    s->stop();
}

TEST_F(SimulatedPhone, StartIsAtomicAndIgnoredWhileAWorkerRuns) {
    folder.write({{"devices", {{{"udid", "SIM-3"}}}}});
    int starts = 0;
    std::mutex m;
    auto launcher = testing::real_worker();
    auto s = DeviceSession::create("SIM-3", Connection::usb, rec.sink(), [&](const std::string& u) {
        std::lock_guard lock(m);
        ++starts;
        return launcher(u);
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { s->start(true); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(starts, 1);
    ASSERT_TRUE(rec.wait_record("SIM-3", [](const Json& r) { return r["status"] == "ready"; }));
    s->stop();
}

}  // namespace
}  // namespace yolvara::devices
