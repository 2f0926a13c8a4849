// The run in-process against a recording fake: the order of the calls to the
// phone, the release in reverse order on every way out, at most one "error",
// and the device request lock between sets and status readings.
#include "fake_device_services.hpp"
#include "yolvara/worker/worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/portable.hpp"
#include "tests/support/temp_folder.hpp"

namespace yolvara::testing {
namespace {

using namespace std::chrono_literals;

// Runs `serve` with `input` as its whole input; returns the event lines.
std::vector<std::string> serve_with(FakeDeviceServices& fake, const std::string& input,
                                    std::chrono::milliseconds status_interval = 1h) {
    // A file, not a pipe: nothing reads the events until the run is over.
    const TempFolder folder("yolvara-events");
    // Declared after the folder and so destroyed before it, which closes the file before the
    // folder goes. "w+b" allows reading back through the same handle and keeps line ends
    // untranslated.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(
        open_file(folder.path() / "events", "w+b"), &std::fclose);
    if (out == nullptr) throw std::runtime_error("cannot open the events file");
    const Pipe in = make_pipe();
    // Written from a second thread because a pipe holds a limited amount: 400 sets of 39 bytes are
    // 15600 bytes, and a write to a full pipe blocks until serve reads. `input` is held by
    // reference, which is valid because the thread is joined before this function returns.
    std::thread writer([&input, fd = in.write] {
        std::string_view rest = input;
        while (!rest.empty()) {
            // A write may take only part of the data, so just the bytes taken are dropped and the
            // loop goes on with the rest.
            const long n = write_fd(fd, rest.data(), rest.size());
            // A run that ends early may leave input unread; a write that fails then ends the loop
            // and the remainder is not needed.
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        // Gives serve its end of input. SET contains no quit, so without this the run would keep
        // waiting for another command.
        close_fd(fd);
    });
    {
        // Lives in an inner scope so that the event writer is gone before the file is read back.
        worker::EventWriter writer_out(file_descriptor(out.get()));
        worker::RunOptions options;
        // Ownership of the read end passes to the run, so it is not closed here; only the write
        // end is closed by this function.
        options.input = {in.read, /*owned=*/true};
        // The default of one hour keeps periodic readings out of a short run, which makes the
        // exact lists of calls and lines repeatable.
        options.status_interval = status_interval;
        worker::serve("FAKE-1", fake, writer_out, options);
    }
    writer.join();
    // The writes through the descriptor left the file position at the end, so it must go back to
    // the start.
    std::rewind(out.get());
    std::vector<std::string> lines;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, out.get())) {
        std::string line = buf;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Matches by prefix, which relies on "event" being the first member of a line.
std::vector<std::string> errors_of(const std::vector<std::string>& lines) {
    std::vector<std::string> errors;
    for (const auto& line : lines) {
        if (line.starts_with(R"({"event": "error")")) errors.push_back(line);
    }
    return errors;
}

// What a run asks of the phone once the session is open and before the version decides the path.
// The two domain readings are those of the first status line.
const std::vector<std::string> OPENING = {
    "open_lockdown",
    "ios_version",
    "device_values",
    "marketing_name",
    "hardware_model",
    "read_domain com.apple.mobile.battery",
    "read_domain com.apple.disk_usage",
};

std::vector<std::string> opening(std::vector<std::string> rest) {
    std::vector<std::string> calls = OPENING;
    calls.insert(calls.end(), rest.begin(), rest.end());
    return calls;
}

// One way through a run: how the fake is set up, then the exact calls and "error" lines expected.
struct ReleaseCase {
    std::string name;
    std::string version;
    bool developer_mode;
    // Keys are the full recorded call names, so "close tunnel" makes a release fail and
    // "mount_disk_image discovery" fails only that kind of mount.
    std::map<std::string, std::pair<std::string, std::string>> failures;
    std::vector<std::string> calls;
    std::vector<std::string> errors;
};

// One set followed by the end of input: a run that succeeds records set_location for the command
// and clear_location for the ending.
const std::string SET = R"({"cmd": "set", "lat": 1.0, "lon": 2.0})"
                        "\n";

std::vector<ReleaseCase> release_cases() {
    // The calls from the developer mode check to the opened location, in order; their releases are
    // expected in the opposite order.
    const std::vector<std::string> ios17_ready = {
        "developer_mode_enabled", "open_userspace_tunnel", "mount_disk_image discovery",
        "open_instrument_channel", "open_instrument_location"};
    auto ready17 = [&](std::vector<std::string> rest) {
        std::vector<std::string> calls = ios17_ready;
        calls.insert(calls.end(), rest.begin(), rest.end());
        return opening(calls);
    };
    // Only what was opened is released, so the lists get shorter the earlier a run fails: a failed
    // tunnel leaves just "close lockdown". A failed set skips clear_location but still releases
    // everything. A failed release does not stop the later ones, and its error is written only if
    // none came before: "close failed" after "set failed" stays unreported, while "tunnel close
    // failed" after a good run is the one error.
    return {
        {"Ios17ReleasesInReverse",
         "17.4.1",
         true,
         {},
         ready17({"set_location", "clear_location", "close location", "close channel",
                  "close tunnel", "close lockdown"}),
         {}},
        {"LegacyPathClosesOnlyTheSession",
         "15.1",
         false,
         {},
         opening({"mount_disk_image lockdown", "open_legacy_location", "set_location",
                  "clear_location", "close lockdown"}),
         {}},
        {"DeveloperModeGateClosesTheSession",
         "16.1",
         false,
         {},
         opening({"developer_mode_enabled", "show_developer_mode_option", "close lockdown"}),
         {R"({"event": "error", "code": "developer_mode", "message": "Geliştirici Modu kapalı"})"}},
        {"SessionThatCannotOpenHasNothingToRelease",
         "17.4.1",
         true,
         {{"open_lockdown", {"NoDeviceConnectedError", "gone"}}},
         {"open_lockdown"},
         {R"({"event": "error", "code": "disconnected", "message": "gone"})"}},
        {"FailedTunnelClosesTheSession",
         "17.4.1",
         true,
         {{"open_userspace_tunnel", {"ConnectionFailedError", "refused"}}},
         opening({"developer_mode_enabled", "open_userspace_tunnel", "close lockdown"}),
         {R"({"event": "error", "code": "disconnected", "message": "refused"})"}},
        {"FailedLocationOpeningClosesWhatWasOpened",
         "17.4.1",
         true,
         {{"open_instrument_location", {"InstrumentError", ""}}},
         ready17({"close channel", "close tunnel", "close lockdown"}),
         {R"({"event": "error", "code": "unknown", "message": "InstrumentError"})"}},
        {"FailedReleaseAfterQuitIsReportedAndTheRestStillReleased",
         "17.4.1",
         true,
         {{"close tunnel", {"MuxError", "tunnel close failed"}}},
         ready17({"set_location", "clear_location", "close location", "close channel",
                  "close tunnel", "close lockdown"}),
         {R"({"event": "error", "code": "disconnected", "message": "tunnel close failed"})"}},
        {"FailedReleaseAfterAFailedSetWritesNoSecondError",
         "17.4.1",
         true,
         {{"set_location", {"LocationSimulationError", "set failed"}},
          {"close lockdown", {"MuxError", "close failed"}}},
         ready17(
             {"set_location", "close location", "close channel", "close tunnel", "close lockdown"}),
         {R"({"event": "error", "code": "command_failed", "message": "set failed"})"}},
        {"TheFailureThatEndedTheRunWinsOverAFailedRelease",
         "17.4.1",
         true,
         {{"mount_disk_image discovery", {"MountError", "no image"}},
          {"close lockdown", {"PairingError", "close failed"}}},
         opening({"developer_mode_enabled", "open_userspace_tunnel", "mount_disk_image discovery",
                  "close tunnel", "close lockdown"}),
         {R"({"event": "error", "code": "unknown", "message": "no image"})"}},
    };
}

// Keeps the test names short in CTest.
void PrintTo(const ReleaseCase& c, std::ostream* os) {
    *os << c.name;
}

class WorkerRelease : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(WorkerRelease, CallsInOrder) {
    const ReleaseCase& c = GetParam();
    FakeDeviceServices fake;
    fake.version = c.version;
    fake.developer_mode = c.developer_mode;
    fake.failures = c.failures;
    // The same input serves each case; where preparation fails, the set is never carried out and
    // no set_location is expected.
    const auto lines = serve_with(fake, SET);
    // Compares the whole list, so a call too many, such as a second close, fails as surely as a
    // missing one.
    EXPECT_EQ(fake.calls(), c.calls);
    EXPECT_EQ(errors_of(lines), c.errors);
    ASSERT_FALSE(lines.empty());
    // "closed" must be last even when a release failed, so that error has to be written before it.
    EXPECT_EQ(lines.back(), R"({"event": "closed"})");
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkerRelease, ::testing::ValuesIn(release_cases()),
                         [](const auto& info) { return info.param.name; });

// A mount's progress goes out as "progress" lines right after the "mounting"
// stage, before "ready"; every other line is the one a run without progress
// writes. A run whose mount reports nothing writes no progress line.
TEST(WorkerProgress, LinesComeBetweenTheMountingStageAndReady) {
    using enum worker::ProgressStage;
    // The reports follow each other without a pause, so the rate limit would drop any that had no
    // claim of its own. Each has one: 1000 is the first, 5000 of 5000 ends the transfer, 7 starts
    // a new count, 7 of 7 ends it, upload and mount are new stages, and the second upload report
    // is again an end.
    const std::vector<FakeDeviceServices::Progress> reports = {
        {download, 1000, 5000},   {download, 5000, 5000}, {download, 7, std::nullopt},
        {download, 7, 7},         {upload, 0, 5000},      {upload, 5000, 5000},
        {mount, 0, std::nullopt},
    };
    const std::vector<std::string> progress_lines = {
        R"({"event": "progress", "stage": "download", "done": 1000, "total": 5000})",
        R"({"event": "progress", "stage": "download", "done": 5000, "total": 5000})",
        R"({"event": "progress", "stage": "download", "done": 7, "total": null})",
        R"({"event": "progress", "stage": "download", "done": 7, "total": 7})",
        R"({"event": "progress", "stage": "upload", "done": 0, "total": 5000})",
        R"({"event": "progress", "stage": "upload", "done": 5000, "total": 5000})",
        R"({"event": "progress", "stage": "mount", "done": 0, "total": null})",
    };
    // The two versions take different mounts, through the tunnel's discovery and through the
    // lockdown session, and both must pass the progress on.
    for (const char* version : {"17.4.1", "15.1"}) {
        SCOPED_TRACE(version);
        FakeDeviceServices quiet;
        quiet.version = version;
        const auto without = serve_with(quiet, SET);
        for (const auto& line : without) EXPECT_FALSE(line.starts_with(R"({"event": "progress")"));

        FakeDeviceServices reporting;
        reporting.version = version;
        reporting.mount_progress = reports;
        const auto with = serve_with(reporting, SET);

        // The run without progress serves as the model: the expected output is its lines with the
        // progress lines inserted after this one.
        const auto mounting = std::find_if(without.begin(), without.end(), [](const auto& line) {
            return line.starts_with(R"({"event": "stage", "stage": "mounting")");
        });
        // Must stop the test here, since the next lines step past and dereference this iterator.
        ASSERT_NE(mounting, without.end());
        // An rfind limited to position 0 is a prefix test: it returns 0 only if the line begins
        // with the text.
        ASSERT_EQ(std::next(mounting)->rfind(R"({"event": "ready")", 0), 0u);
        std::vector<std::string> expected(without.begin(), std::next(mounting));
        expected.insert(expected.end(), progress_lines.begin(), progress_lines.end());
        expected.insert(expected.end(), std::next(mounting), without.end());
        EXPECT_EQ(with, expected);
    }
}

// Sets and periodic readings never reach the phone at the same time, the
// status task is stopped before the session closes, and no status line comes
// between a command's "error" and "closed".
TEST(WorkerStatusTask, ReadingsHoldTheDeviceLockAndStopBeforeRelease) {
    // Covers both endings, by end of input and by a failed command, since the status task has to
    // be stopped in each.
    for (const bool fail_set : {false, true}) {
        FakeDeviceServices fake;
        std::string input;
        // Enough commands to keep sets going while the 1 ms status task takes its readings.
        for (int i = 0; i < 400; ++i) input += SET;
        // The failure applies to every set_location call, so the first set already ends the run
        // and the other 399 are not carried out.
        if (fail_set) fake.failures["set_location"] = {"LocationSimulationError", "set failed"};
        const auto lines = serve_with(fake, input, 1ms);
        EXPECT_FALSE(fake.requests_overlapped());
        const auto calls = fake.calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), "close lockdown");
        // Guards the index size() - 2 below.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back(), R"({"event": "closed"})");
        if (fail_set) {
            // Standing directly before "closed", the error leaves no room for a late status line.
            EXPECT_EQ(lines[lines.size() - 2],
                      R"({"event": "error", "code": "command_failed", "message": "set failed"})");
        }
        // The first release of a 17 run, the fake's default version. The search for readings
        // starts here because those of the opening and of the status task may rightly come
        // earlier.
        const auto close = std::find(calls.begin(), calls.end(), "close location");
        ASSERT_NE(close, calls.end());
        EXPECT_EQ(
            std::find_if(close, calls.end(),
                         [](const std::string& call) { return call.starts_with("read_domain"); }),
            calls.end());
    }
}

}  // namespace
}  // namespace yolvara::testing
