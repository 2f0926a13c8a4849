#pragma once
// The worker's event lines: one JSON object per line, "event" first, written
// whole and at once so that lines from several threads never interleave.
#include "yolvara/worker/device_services.hpp"

#include <mutex>
#include <string_view>

namespace yolvara::worker {

class EventWriter {
  public:
    // Writes to `fd` (standard output in the worker); the fd is not owned.
    explicit EventWriter(int fd) : _fd(fd) {}

    // Writes one event line: {"event": event, ...members in order}, non-ASCII
    // raw, and hands it to the fd at once. `members` is an object or null.
    // Nothing is written once `emit_closed` has run. A failed write (the
    // reader has gone) is dropped: the worker's outcome no longer matters to
    // anyone, and the end of its input will end it.
    void emit(std::string_view event, const Json& members = nullptr);

    // Writes "closed", the last line; every later emit is dropped.
    void emit_closed();

  private:
    void _write_locked(std::string_view event, const Json& members);

    const int _fd;
    std::mutex _lock;  // guards _closed and makes each line one write
    bool _closed = false;
};

}  // namespace yolvara::worker
