// The worker while it runs: commands one at a time with its input kept open,
// the periodic status, an interruption, and the ends without a simulated phone.
#include "tests/support/scenario_folder.hpp"
#include "worker_process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace yolvara::testing {
namespace {

using Json = nlohmann::ordered_json;

const std::string READY = R"({"event": "ready"})";
const std::string CLOSED = R"({"event": "closed"})";
const std::string STATUS =
    R"({"event": "status", "battery": 64, "charging": false, "freeBytes": 1000})";

Json phone(const std::string& extra = "{}") {
    Json device = Json::parse(R"({"udid": "SIM-2", "ios": "16.4",
        "domains": {"com.apple.mobile.battery": {"BatteryCurrentCapacity": 64},
                    "com.apple.disk_usage": {"AmountDataAvailable": 1000}}})");
    const Json members = Json::parse(extra);
    for (const auto& [key, value] : members.items()) device[key] = value;
    return device;
}

class WorkerLive : public ::testing::Test {
  protected:
    // A worker for SIM-2, read up to its "ready" line.
    WorkerProcess& start(const Json& device, std::vector<std::string> env = {}) {
        folder.write(Json{{"devices", Json::array({device})}});
        env.push_back(folder.env());
        worker.emplace(std::vector<std::string>{"--worker", "SIM-2"}, env);
        for (auto line = worker->read_line(); line; line = worker->read_line()) {
            if (*line == READY) return *worker;
        }
        throw std::runtime_error("the worker ended before ready");
    }

    ScenarioFolder folder;
    std::optional<WorkerProcess> worker;
};

TEST_F(WorkerLive, IgnoredCommandsKeepItWaitingAndQuitEndsIt) {
    WorkerProcess& w = start(phone());
    w.write(
        "{\"cmd\": \"ping\"}\n{\"seq\": 1}\n\n{\"cmd\": \"set\", \"lat\": 39.92, \"lon\": 32.85, "
        "\"seq\": 3}\n");
    EXPECT_EQ(w.read_line(), R"({"event": "ok", "cmd": "set", "seq": 3})");
    w.write("{\"cmd\": \"quit\"}\n");
    EXPECT_EQ(w.read_all(), std::vector<std::string>{CLOSED});
    EXPECT_EQ(w.wait(), exited(0));
    EXPECT_EQ(folder.log("SIM-2"),
              (std::vector<std::string>{R"({"op": "set", "lat": 39.92, "lon": 32.85})",
                                        R"({"op": "clear"})"}));
}

// A line over the cap is skipped, even one that is a whole command; the line
// after it is read normally.
TEST_F(WorkerLive, OverLongLineIsSkippedAndTheNextOneRead) {
    WorkerProcess& w = start(phone());
    const std::string pad(std::size_t{2} << 20, 'x');
    w.write(R"({"cmd": "set", "lat": 1.0, "lon": 2.0, "seq": "long", "pad": ")" + pad + "\"}\n" +
            R"({"cmd": "set", "lat": 39.92, "lon": 32.85, "seq": 3})" + "\n");
    EXPECT_EQ(w.read_line(), R"({"event": "ok", "cmd": "set", "seq": 3})");
    w.close_input();
    EXPECT_EQ(w.read_all(), std::vector<std::string>{CLOSED});
    EXPECT_EQ(folder.log("SIM-2"),
              (std::vector<std::string>{R"({"op": "set", "lat": 39.92, "lon": 32.85})",
                                        R"({"op": "clear"})"}));
}

TEST_F(WorkerLive, PeriodicStatusFollowsReady) {
    WorkerProcess& w = start(phone(), {"YOLVARA_STATUS_INTERVAL_MS=20"});
    EXPECT_EQ(w.read_line(), STATUS);
    EXPECT_EQ(w.read_line(), STATUS);
    w.close_input();
    const auto rest = w.read_all();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), CLOSED);
    for (std::size_t i = 0; i + 1 < rest.size(); ++i) EXPECT_EQ(rest[i], STATUS);
}

TEST_F(WorkerLive, PeriodicStatusWithOneReadingFailedLeavesItsMembersOut) {
    WorkerProcess& w = start(
        phone(
            R"({"failures": {"read_domain:com.apple.mobile.battery": {"kind": "E", "message": ""}}})"),
        {"YOLVARA_STATUS_INTERVAL_MS=20"});
    EXPECT_EQ(w.read_line(), R"({"event": "status", "freeBytes": 1000})");
}

// Absence can only be shown by letting time pass: many intervals go by
// before the set, and none may have written a line.
TEST_F(WorkerLive, PeriodicStatusWithBothReadingsFailedWritesNothing) {
    WorkerProcess& w =
        start(phone(R"({"failures": {"read_domain": {"kind": "E", "message": "x"}}})"),
              {"YOLVARA_STATUS_INTERVAL_MS=5"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    w.write("{\"cmd\": \"clear\", \"seq\": 1}\n");
    EXPECT_EQ(w.read_line(), R"({"event": "ok", "cmd": "clear", "seq": 1})");
    w.close_input();
    EXPECT_EQ(w.read_all(), std::vector<std::string>{CLOSED});
}

// Sets racing the status task: every set is answered, in order, and every
// line is whole.
TEST_F(WorkerLive, SetsBesideTheStatusTaskAreAnsweredInOrderWithWholeLines) {
    WorkerProcess& w = start(phone(R"({"ios": "17.2"})"), {"YOLVARA_STATUS_INTERVAL_MS=1"});
    constexpr int SETS = 2000;
    std::string input;
    for (int i = 1; i <= SETS; ++i) {
        input += R"({"cmd": "set", "lat": 41.)" + std::to_string(i) + R"(, "lon": 29.0, "seq": )" +
                 std::to_string(i) + "}\n";
    }
    std::thread writer([&] {
        w.write(input);
        w.close_input();
    });
    const auto lines = w.read_all();
    writer.join();
    int next = 1;
    for (const auto& line : lines) {
        if (line == STATUS || line == CLOSED) continue;
        ASSERT_EQ(line, R"({"event": "ok", "cmd": "set", "seq": )" + std::to_string(next) + "}");
        ++next;
    }
    EXPECT_EQ(next, SETS + 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), CLOSED);
    EXPECT_EQ(folder.log("SIM-2").size(), static_cast<std::size_t>(SETS + 1));
}

// SIGINT on POSIX, Ctrl+Break on Windows: "closed", then the end the
// interruption would have brought without the worker's watcher.
TEST_F(WorkerLive, InterruptionWritesClosedAndEndsByTheSignal) {
    WorkerProcess& w = start(phone());
#ifdef _WIN32
    // Ctrl+Break travels through the console this process shares with the
    // worker; where the console cannot carry it (Wine's), nothing is tested.
    try {
        w.interrupt();
    } catch (const std::system_error& e) {
        GTEST_SKIP() << "the console does not deliver Ctrl+Break here: " << e.what();
    }
#else
    w.interrupt();
#endif
    EXPECT_EQ(w.read_all(), std::vector<std::string>{CLOSED});
    EXPECT_EQ(w.wait(), ended_by_interruption());
}

// A multiplexer address where none answers: a missing socket file, or on
// Windows (which has no such sockets) a loopback port nothing listens on.
#ifdef _WIN32
const std::string NO_MULTIPLEXER = "USBMUXD_SOCKET_ADDRESS=127.0.0.1:1";
#else
const std::string NO_MULTIPLEXER = "USBMUXD_SOCKET_ADDRESS=UNIX:/nonexistent/mux.sock";
#endif

struct EndCase {
    const char* name;
    std::vector<std::string> env;  // "" stands for the simulator of the test's folder
    const char* udid;
    std::string error;
};

// Keeps the test names short in CTest.
void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class WorkerEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(WorkerEnds, WithOneErrorThenClosed) {
    const EndCase& c = GetParam();
    ScenarioFolder folder;
    folder.write(Json{{"devices", Json::array({phone()})}});
    std::vector<std::string> env;
    for (const auto& e : c.env) env.push_back(e.empty() ? folder.env() : e);
    WorkerProcess w({"--worker", c.udid, "--selftest"}, env);
    EXPECT_EQ(
        w.read_all(),
        (std::vector<std::string>{
            R"({"event": "stage", "stage": "pairing", "message": "iPhone ile eşleşiliyor — telefonda 'Güven'e dokun"})",
            c.error, CLOSED}));
    EXPECT_EQ(w.wait(), exited(0));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerEnds,
    ::testing::Values(
        EndCase{
            "WithoutTheSimulatorTheRealBackendFindsNoPhone",
            {NO_MULTIPLEXER},
            "SIM-2",
            R"({"event": "error", "code": "disconnected", "message": "iPhone bulunamadı (SIM-2); bağlantısını denetleyin"})"},
        EndCase{
            "APhoneTheScenarioDoesNotListIsGone",
            {""},
            "SIM-9",
            R"({"event": "error", "code": "disconnected", "message": "no device with udid SIM-9"})"},
        EndCase{
            "AnUnreadableScenario",
            {"YOLVARA_DEVICE_SIMULATOR=/nonexistent/scenario.json"},
            "SIM-2",
            R"({"event": "error", "code": "unknown", "message": "cannot read scenario /nonexistent/scenario.json"})"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace yolvara::testing
