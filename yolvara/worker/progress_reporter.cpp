/*
 * Thins a stream of progress reports into event lines. A report is compared with the last report
 * to spot repeats and restarts, and with the last written line to limit the rate; the mutex covers
 * both the decision and the write.
 */
#include "yolvara/worker/progress_reporter.hpp"

#include <utility>

namespace yolvara::worker {

ProgressReporter::ProgressReporter(EventWriter& out, Now now) : _out(out), _now(std::move(now)) {}

void ProgressReporter::report(ProgressStage stage, std::uint64_t done,
                              std::optional<std::uint64_t> total) {
    const Line line{stage, done, total};
    const Clock::time_point now = _now();
    std::lock_guard lock(_lock);
    if (_reported && _reported->stage == stage && _reported->done == done &&
        _reported->total == total) {
        return;  // nothing new
    }
    // A transfer's first report always has its line, so a report that does
    // not start one has a line of its transfer before it.
    const bool starts_again =
        !_reported || _reported->stage != stage || _reported->complete() || done < _reported->done;
    if (!starts_again) {
        const bool repeats = _written->done == done && _written->total == total;
        const bool too_soon = !line.complete() && now - _written_at < PROGRESS_INTERVAL;
        if (repeats || too_soon) {
            // A dropped report is still remembered: with 100 written and 500 dropped, a following
            // 300 is below 500 and so starts a new transfer, which the written 100 alone would not
            // show.
            _reported = line;
            return;
        }
    }
    _out.emit("progress", {{"stage", to_string(stage)},
                           {"done", done},
                           {"total", total ? Json(*total) : Json(nullptr)}});
    _reported = line;
    _written = line;
    _written_at = now;
}

ProgressSink ProgressReporter::sink() {
    return [this](ProgressStage stage, std::uint64_t done, std::optional<std::uint64_t> total) {
        report(stage, done, total);
    };
}

}  // namespace yolvara::worker
