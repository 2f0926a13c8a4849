#pragma once
// The worker's "progress" lines:
//   {"event": "progress", "stage": "download"|"upload"|"mount", "done": <bytes>,
//    "total": <bytes or null>}
// at most one line a PROGRESS_INTERVAL per transfer, except that the first
// line of a transfer (a new stage, or a count that starts again, or one after
// a transfer that was complete) and its last (done reaching a known total)
// always go out; a report that repeats the last report, or its transfer's last
// line, is dropped. A fast transfer therefore writes a handful of lines, not
// one per piece of data. Safe to call from any thread.
#include "yolvara/worker/event_writer.hpp"
#include "yolvara/worker/progress.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace yolvara::worker {

inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{250};

class ProgressReporter {
  public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // Writes to `out`, which must outlive the reporter; `now` is the clock
    // (the steady clock unless a test gives its own).
    explicit ProgressReporter(EventWriter& out, Now now = &Clock::now);

    void report(ProgressStage stage, std::uint64_t done, std::optional<std::uint64_t> total);

    // A sink that reports here; valid while the reporter lives.
    ProgressSink sink();

  private:
    struct Line {
        ProgressStage stage;
        std::uint64_t done;
        std::optional<std::uint64_t> total;
        bool complete() const { return total && done >= *total; }
    };

    EventWriter& _out;
    const Now _now;
    // Guards the fields below; held while a line is written, so that lines
    // keep the order of their reports.
    std::mutex _lock;
    std::optional<Line> _reported;  // the last report
    std::optional<Line> _written;   // the last line written
    Clock::time_point _written_at;
};

}  // namespace yolvara::worker
