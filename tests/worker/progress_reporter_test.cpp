// The "progress" lines: their exact form and the rate limit, on a clock the
// test moves itself.
#include "yolvara/worker/progress_reporter.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/portable.hpp"
#include "tests/support/temp_folder.hpp"

namespace yolvara::worker {
namespace {

using namespace std::chrono_literals;
using Clock = ProgressReporter::Clock;
using yolvara::testing::TempFolder;

// The lines an EventWriter wrote to a file, read back once writing is over.
class WrittenLines {
  public:
    WrittenLines()
        : _file(yolvara::testing::open_file(_folder.path() / "events", "w+b"), &std::fclose) {
        if (_file == nullptr) throw std::runtime_error("cannot open the events file");
        _writer = std::make_unique<EventWriter>(yolvara::testing::file_descriptor(_file.get()));
    }
    EventWriter& writer() { return *_writer; }

    std::vector<std::string> lines() {
        std::rewind(_file.get());
        std::vector<std::string> out;
        char buf[4096];
        while (std::fgets(buf, sizeof buf, _file.get())) {
            std::string line = buf;
            if (!line.empty() && line.back() == '\n') line.pop_back();
            out.push_back(line);
        }
        return out;
    }

  private:
    TempFolder _folder{"yolvara-progress"};
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> _file;
    std::unique_ptr<EventWriter> _writer;
};

struct Row {
    std::chrono::milliseconds at;  // since the first report
    ProgressStage stage;
    std::uint64_t done;
    std::optional<std::uint64_t> total;
    const char* line;  // the line written, or nullptr for none
};

TEST(ProgressReporter, WritesTheFirstAndLastOfATransferAndAtMostOneLineAnInterval) {
    using enum ProgressStage;
    const Row rows[] = {
        {0ms, download, 100, 1000,
         R"({"event": "progress", "stage": "download", "done": 100, "total": 1000})"},
        {100ms, download, 200, 1000, nullptr},  // within the interval
        {249ms, download, 250, 1000, nullptr},
        {250ms, download, 300, 1000,
         R"({"event": "progress", "stage": "download", "done": 300, "total": 1000})"},
        {300ms, download, 300, 1000, nullptr},  // nothing new
        {310ms, download, 1000, 1000,           // the last, within the interval
         R"({"event": "progress", "stage": "download", "done": 1000, "total": 1000})"},
        {320ms, download, 1000, 1000, nullptr},
        // The next file of unknown size starts at once; its end gives its size.
        {330ms, download, 50, std::nullopt,
         R"({"event": "progress", "stage": "download", "done": 50, "total": null})"},
        {340ms, download, 60, std::nullopt, nullptr},
        {600ms, download, 70, std::nullopt,
         R"({"event": "progress", "stage": "download", "done": 70, "total": null})"},
        {610ms, download, 70, 70,
         R"({"event": "progress", "stage": "download", "done": 70, "total": 70})"},
        // A new stage, then a count that starts again (a second upload).
        {620ms, upload, 0, 5000000000,
         R"({"event": "progress", "stage": "upload", "done": 0, "total": 5000000000})"},
        {630ms, upload, 65536, 5000000000, nullptr},
        {640ms, upload, 0, 5000000000,
         R"({"event": "progress", "stage": "upload", "done": 0, "total": 5000000000})"},
        {650ms, mount, 0, std::nullopt,
         R"({"event": "progress", "stage": "mount", "done": 0, "total": null})"},
        {2000ms, mount, 0, std::nullopt, nullptr},
    };
    WrittenLines out;
    const Clock::time_point start{};
    Clock::time_point now = start;
    ProgressReporter reporter(out.writer(), [&now] { return now; });
    std::vector<std::string> expected;
    for (const Row& row : rows) {
        now = start + row.at;
        reporter.report(row.stage, row.done, row.total);
        if (row.line != nullptr) expected.push_back(row.line);
    }
    EXPECT_EQ(out.lines(), expected);
}

// A fast transfer reported piece by piece: a handful of lines, not one per piece.
TEST(ProgressReporter, ManySmallPiecesMakeFewLines) {
    WrittenLines out;
    Clock::time_point now{};
    ProgressReporter reporter(out.writer(), [&now] { return now; });
    const ProgressSink sink = reporter.sink();
    constexpr std::uint64_t PIECES = 10000;  // one every 100 µs: a second in all
    for (std::uint64_t i = 1; i <= PIECES; ++i) {
        now += 100us;
        sink(ProgressStage::upload, i * 64, PIECES * 64);
    }
    const auto lines = out.lines();
    // The first, one each 250 ms after it, and the last.
    EXPECT_EQ(lines.size(), 5u);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              R"({"event": "progress", "stage": "upload", "done": 640000, "total": 640000})");
}

}  // namespace
}  // namespace yolvara::worker
