/*
 * Builds each event as one JSON line and writes it to the descriptor under a mutex, which also
 * guards the flag that ends output after "closed".
 */
#include "yolvara/worker/event_writer.hpp"

#include "yolvara/system/json_lines.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace yolvara::worker {
namespace {

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // write may take only part of the bytes; the rest goes out in the next round.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void EventWriter::emit(std::string_view event, const Json& members) {
    std::lock_guard guard(_lock);
    if (_closed) return;
    _write_locked(event, members);
}

void EventWriter::emit_closed() {
    std::lock_guard guard(_lock);
    if (_closed) return;
    _write_locked("closed", nullptr);
    _closed = true;
}

void EventWriter::_write_locked(std::string_view event, const Json& members) {
    Json line = Json::object();
    line["event"] = event;
    if (members.is_object()) {
        // A member named "event" would replace the event's name set above.
        for (const auto& [key, value] : members.items()) line[key] = value;
    }
    std::string text = json::dump(line, json::NonAscii::raw);
    text += '\n';
    write_all(_fd, text);
}

}  // namespace yolvara::worker
