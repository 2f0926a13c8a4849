/*
 * Tests the manager that polls a device listing and keeps one session per device. Each test hands
 * it a fake lister, a launcher for fake workers and short timings, changes the listing while the
 * manager polls, and watches the outcome through the events in a `Recorder` and through the
 * manager's own getters. The polling runs on another thread, so a test waits for a condition
 * before it checks; where nothing may happen, it lets further polls or some time pass instead.
 * State used by listers is held by shared pointers because a poll may outlast the test.
 */
#include "yolvara/devices/device_manager.hpp"

#include "recorder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace yolvara::devices {
namespace {

using namespace std::chrono_literals;
using testing::Recorder;
using worker::ListedDevice;

// A listing the test changes while the manager polls; nothing set means the
// listing fails. Its state is shared with the lister, which the poll thread
// may still call after the test has ended.
class FakeLister {
  public:
    void set(std::optional<std::vector<ListedDevice>> devices) {
        std::lock_guard lock(_s->lock);
        _s->devices = std::move(devices);
    }
    int calls() const { return _s->calls; }
    DeviceLister lister() {
        return [s = _s] {
            // Counted on entry and before the lock, so a listing that fails counts too, and a test
            // can see that a call has begun but not that its result has been handled.
            ++s->calls;
            std::lock_guard lock(s->lock);
            if (!s->devices) throw worker::DeviceError("MuxConnectionError", "usbmuxd unreachable");
            return *s->devices;
        };
    }

  private:
    struct Shared {
        std::mutex lock;
        std::optional<std::vector<ListedDevice>> devices = std::vector<ListedDevice>{};
        std::atomic<int> calls = 0;
    };
    std::shared_ptr<Shared> _s = std::make_shared<Shared>();
};

// A worker that is ready at once and leaves on "quit" (or at the end of its input).
WorkerLauncher ready_worker() {
    return testing::fake_worker(
        {"print", R"({"event": "ready"})", "wait-line", "quit", "print", R"({"event": "closed"})"});
}

// A worker that never says anything: its session stays "connecting".
WorkerLauncher silent_worker() {
    // With no worker events to move the session on, its status holds still while a test changes
    // the listing.
    return testing::fake_worker({"echo"});
}

ManagerOptions fast() {
    ManagerOptions o;
    o.poll_interval = 20ms;
    o.session_timing = testing::fast_timing();
    return o;
}

std::vector<std::pair<std::string, std::string>> udids_and_connections(const DeviceManager& m) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : m.snapshot()) out.emplace_back(r["udid"], r["connection"]);
    return out;
}

TEST(DeviceManager, ServiceEventsReportChangesOnly) {
    // Listing results: answers, answers, fails twice alike, fails otherwise,
    // then answers from there on ("" answers).
    const std::vector<std::string> answers = {"", "", "down", "down", "gone", ""};
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    Recorder rec;
    DeviceManager m(
        rec.sink(),
        [answers, next]() -> std::vector<ListedDevice> {
            // The index stops at the last entry: calls 0 to 5 take the answers in turn, and call 6
            // and later repeat the final "".
            const std::size_t i = std::min(next->fetch_add(1), answers.size() - 1);
            if (!answers[i].empty()) throw worker::DeviceError("MuxError", answers[i]);
            return {};
        },
        silent_worker(), fast());
    // When the eighth call has begun, the seventh has been handled, so the last answer has come at
    // least twice and a repeated event would show up below.
    ASSERT_TRUE(rec.wait([&](const auto&) { return *next >= 8; }));
    std::vector<std::string> seen;
    for (const auto& e : rec.events()) {
        ASSERT_EQ(e.kind, "service");
        seen.push_back(json::dump(e.data, json::NonAscii::raw));
    }
    // Six different polls give four events: the second success and the second "down" are silent,
    // while "gone" is reported because the message changed even though the service was already
    // failing.
    EXPECT_EQ(seen,
              (std::vector<std::string>{
                  R"({"ok": true, "message": null})", R"({"ok": false, "message": "down"})",
                  R"({"ok": false, "message": "gone"})", R"({"ok": true, "message": null})"}));
    EXPECT_EQ(m.service_ok(), true);
    EXPECT_EQ(m.service(), (ServiceState{true, ""}));
    EXPECT_TRUE(m.snapshot().empty());
    m.shutdown();
}

TEST(DeviceManager, ServiceDownFromTheStartThenDevicesAppear) {
    FakeLister lister;
    lister.set(std::nullopt);
    Recorder rec;
    DeviceManager m(rec.sink(), lister.lister(), silent_worker(), fast());
    ASSERT_TRUE(rec.wait([](const auto& ev) { return !ev.empty(); }));
    EXPECT_EQ(m.service_ok(), false);
    EXPECT_EQ(m.service(), (ServiceState{false, "usbmuxd unreachable"}));
    EXPECT_TRUE(m.snapshot().empty());
    lister.set(std::vector<ListedDevice>{{"A", "USB"}});
    ASSERT_TRUE(rec.wait_record("A", [](const Json& r) { return r["status"] == "connecting"; }));
    EXPECT_EQ(m.service_ok(), true);
    m.shutdown();
}

TEST(DeviceManager, CableWinsOverNetworkInEitherOrder) {
    FakeLister lister;
    // X is listed first over the network and Y first by cable; both must come out as USB. Z has no
    // cable entry and stays WiFi.
    lister.set(std::vector<ListedDevice>{
        {"X", "Network"}, {"Y", "USB"}, {"X", "USB"}, {"Y", "Network"}, {"Z", "Network"}});
    Recorder rec;
    DeviceManager m(rec.sink(), lister.lister(), silent_worker(), fast());
    ASSERT_TRUE(rec.wait([&](const auto&) { return m.snapshot().size() == 3; }));
    EXPECT_EQ(udids_and_connections(m), (std::vector<std::pair<std::string, std::string>>{
                                            {"X", "USB"}, {"Y", "USB"}, {"Z", "WiFi"}}));
    // A session that is connecting keeps its connection when the listing changes.
    lister.set(std::vector<ListedDevice>{{"X", "Network"}, {"Y", "USB"}, {"Z", "USB"}});
    const int calls = lister.calls();
    // A call in progress may still carry the old listing. If the count was 7, the wait ends at 10,
    // when calls 8 and 9, both made with the new listing, are over.
    ASSERT_TRUE(rec.wait([&](const auto&) { return lister.calls() > calls + 2; }));
    EXPECT_EQ(m.get("X")->connection(), Connection::usb);
    m.shutdown();
}

TEST(DeviceManager, UnplugAndPlugAgain) {
    FakeLister lister;
    lister.set(std::vector<ListedDevice>{{"A", "USB"}, {"B", "USB"}});
    Recorder rec;
    DeviceManager m(rec.sink(), lister.lister(), silent_worker(), fast());
    // B is listed after A, so its record is taken as the sign that A has been started as well.
    ASSERT_TRUE(rec.wait_record("B", [](const Json& r) { return r["status"] == "connecting"; }));
    auto a = m.get("A");
    // Kept apart from the session, which gets another process later; the old one can still be
    // checked for its end and compared with the new one.
    const auto worker = a->proc();
    ASSERT_TRUE(worker && worker->running());

    lister.set(std::vector<ListedDevice>{{"B", "USB"}});
    ASSERT_TRUE(rec.wait_record("A", [](const Json& r) { return r["status"] == "offline"; }));
    EXPECT_TRUE(worker->wait_for(5s));  // killed
    const int calls = lister.calls();
    // Gives the manager more polls without A: going offline must be reported once, not on each
    // poll that misses the device.
    ASSERT_TRUE(rec.wait([&](const auto&) { return lister.calls() > calls + 2; }));
    int offline_events = 0;
    for (const auto& e : rec.events()) {
        offline_events +=
            e.kind == "device" && e.data["udid"] == "A" && e.data["status"] == "offline";
    }
    EXPECT_EQ(offline_events, 1);
    // An unplugged device keeps its place in the snapshot as an offline record.
    EXPECT_EQ(m.snapshot().size(), 2u);

    lister.set(std::vector<ListedDevice>{{"B", "USB"}, {"A", "Network"}});
    ASSERT_TRUE(rec.wait([&](const auto&) { return a->status() == SessionStatus::connecting; }));
    EXPECT_EQ(m.get("A"), a);  // the same session, restarted
    // An offline session takes the connection of the new listing, unlike one that is still
    // connecting.
    EXPECT_EQ(a->connection(), Connection::wifi);
    EXPECT_NE(a->proc(), worker);
    // The order does not follow the latest listing, which names B first.
    EXPECT_EQ(udids_and_connections(m),
              (std::vector<std::pair<std::string, std::string>>{{"A", "WiFi"}, {"B", "USB"}}));
    m.shutdown();
}

TEST(DeviceManager, UnpluggedDuringBackOffIsNotRestarted) {
    FakeLister lister;
    lister.set(std::vector<ListedDevice>{{"E", "USB"}});
    auto starts = std::make_shared<std::atomic<int>>(0);
    auto failing = testing::scripted_worker(
        {R"({"event": "error", "code": "disconnected", "message": "gone"})",
         R"({"event": "closed"})"});
    ManagerOptions o = fast();
    // Long enough for a poll, every 20 ms, to notice the unplugging before the restart is due.
    o.session_timing.backoff_unit = 600ms;
    Recorder rec;
    DeviceManager m(
        rec.sink(), lister.lister(),
        [starts, failing](const std::string& u) {
            ++*starts;
            return failing(u);
        },
        o);
    ASSERT_TRUE(rec.wait_record(
        "E", [](const Json& r) { return r["stage"] == "Bağlantı yenileniyor (1/3)"; }));
    lister.set(std::vector<ListedDevice>{});
    ASSERT_TRUE(rec.wait_record("E", [](const Json& r) { return r["status"] == "offline"; }));
    // Past the back-off: the restart that must not come would have come by now.
    std::this_thread::sleep_for(900ms);
    EXPECT_EQ(*starts, 1);
    const Json r = m.get("E")->to_dict();
    EXPECT_EQ(r["status"], "offline");
    EXPECT_EQ(r["errorCode"], "disconnected");  // kept while offline
    lister.set(std::vector<ListedDevice>{{"E", "USB"}});
    // This worker fails like the first, so the count stays at 2 only until the next back-off ends.
    ASSERT_TRUE(rec.wait([&](const auto&) { return *starts == 2; }));
    ASSERT_TRUE(rec.wait_record("E", [](const Json& r) {
        return r["status"] == "connecting" && r["errorCode"] == nullptr;
    }));
    m.shutdown();
}

// The shut-down comes while a listing is on its way: what it lists
// afterwards is not started, and no worker outlives the shut-down.
TEST(DeviceManager, AListingThatReturnsAfterTheShutDownStartsNothing) {
    struct Listing {
        std::atomic<int> calls = 0;
        std::promise<void> entered;
        std::promise<void> release;
    };
    auto listing = std::make_shared<Listing>();
    // A plain future cannot be copied into the lister's closure; a shared one can.
    auto release = listing->release.get_future().share();
    auto starts = std::make_shared<std::atomic<int>>(0);
    auto worker = silent_worker();
    Recorder rec;
    DeviceManager m(
        rec.sink(),
        [listing, release] {
            // Only the second call blocks. The first lets one ordinary poll pass, and a promise
            // accepts its value just once, so `entered` must not be set again.
            if (++listing->calls == 2) {
                listing->entered.set_value();
                release.wait();
                return std::vector<ListedDevice>{{"N", "USB"}};
            }
            return std::vector<ListedDevice>{};
        },
        [starts, worker](const std::string& u) {
            ++*starts;
            return worker(u);
        },
        fast());
    ASSERT_EQ(listing->entered.get_future().wait_for(5s), std::future_status::ready);
    // The listing is still blocked here and is released only afterwards, so a shut-down that
    // waited for it to return would hang the test.
    m.shutdown();
    listing->release.set_value();
    // Meant to show that nothing happens: the cycle that listed "N" has
    // long run to its end.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(*starts, 0);
    EXPECT_EQ(m.get("N"), nullptr);
}

TEST(DeviceManager, ReadySessionsInRequestOrderWithRepeats) {
    FakeLister lister;
    lister.set(std::vector<ListedDevice>{{"A", "USB"}, {"B", "USB"}, {"C", "USB"}});
    Recorder rec;
    auto ready = ready_worker();
    auto silent = silent_worker();
    DeviceManager m(
        rec.sink(), lister.lister(),
        [ready, silent](const std::string& u) { return u == "C" ? silent(u) : ready(u); }, fast());
    // `get` gives null for an unknown device, so the size check must come first to guard the calls
    // after it.
    ASSERT_TRUE(rec.wait([&](const auto&) {
        return m.snapshot().size() == 3 && m.get("A")->status() == SessionStatus::ready &&
               m.get("B")->status() == SessionStatus::ready;
    }));
    std::vector<std::string> got;
    for (const auto& s : m.ready_sessions({"B", "A", "B", "Z", "C"})) got.push_back(s->udid);
    // C is known but not ready and Z is unknown, so both are dropped without an error; B is asked
    // for twice and comes twice.
    EXPECT_EQ(got, (std::vector<std::string>{"B", "A", "B"}));
    EXPECT_TRUE(m.ready_sessions({}).empty());
    EXPECT_EQ(m.get("Z"), nullptr);
    m.shutdown();
}

TEST(DeviceManager, AWorkerThatCannotStartDoesNotStopThePolling) {
    FakeLister lister;
    lister.set(std::vector<ListedDevice>{{"BAD", "USB"}, {"GOOD", "USB"}});
    Recorder rec;
    auto silent = silent_worker();
    DeviceManager m(
        rec.sink(), lister.lister(),
        [silent](const std::string& u) {
            // BAD is listed first, so its failed start comes before GOOD is reached in the same
            // listing.
            if (u == "BAD") return system::Subprocess::start("/nonexistent/worker", {});
            return silent(u);
        },
        fast());
    ASSERT_TRUE(rec.wait_record("GOOD", [](const Json& r) { return r["status"] == "connecting"; }));
    const int calls = lister.calls();
    ASSERT_TRUE(rec.wait([&](const auto&) { return lister.calls() > calls + 2; }));
    // The session stays "connecting" with no process, even after further polls have listed the
    // device again.
    EXPECT_EQ(m.get("BAD")->status(), SessionStatus::connecting);
    EXPECT_EQ(m.get("BAD")->proc(), nullptr);
    m.shutdown();
}

TEST(DeviceManager, ConcurrentShutdownsStopEverySession) {
    FakeLister lister;
    lister.set(std::vector<ListedDevice>{{"A", "USB"}, {"B", "Network"}});
    Recorder rec;
    DeviceManager m(rec.sink(), lister.lister(), ready_worker(), fast());
    ASSERT_TRUE(rec.wait([&](const auto&) { return m.ready_sessions({"A", "B"}).size() == 2; }));
    const auto a = m.get("A")->proc();
    const auto b = m.get("B")->proc();
    std::thread t1([&] { m.shutdown(); });
    std::thread t2([&] { m.shutdown(); });
    t1.join();
    t2.join();
    // Checked without a wait: once both calls have returned, the workers must already have ended,
    // whichever thread did the stopping.
    EXPECT_FALSE(a->running());
    EXPECT_FALSE(b->running());
    // The offline status may arrive a little after the process has ended, so this one is waited
    // for.
    ASSERT_TRUE(rec.wait([&](const auto&) {
        return m.get("A")->status() == SessionStatus::offline &&
               m.get("B")->status() == SessionStatus::offline;
    }));
    m.shutdown();  // once more, quickly
}

}  // namespace
}  // namespace yolvara::devices
