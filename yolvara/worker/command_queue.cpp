#include "yolvara/worker/command_queue.hpp"

#include "yolvara/system/json_lines.hpp"
#include "yolvara/system/line_buffer.hpp"

#include <unistd.h>

#include <cerrno>
#include <thread>

namespace yolvara::worker {

void CommandQueue::push(Json command) {
    {
        std::lock_guard guard(_lock);
        _items.push_back(std::move(command));
    }
    _ready.notify_one();
}

Json CommandQueue::pop() {
    std::unique_lock guard(_lock);
    _ready.wait(guard, [this] { return !_items.empty(); });
    Json command = std::move(_items.front());
    _items.pop_front();
    return command;
}

namespace {

// The command reader's body (see start_command_reader).
void _stdin_pump(CommandInput input, const std::shared_ptr<CommandQueue>& queue) {
    // Raw reads rather than stdio: the thread may still be blocked here when
    // the process ends, and must hold no stream lock that the exit could need.
    const auto read = [fd = input.fd](char* buf, std::size_t size) -> long {
        for (;;) {
            const ssize_t n = ::read(fd, buf, size);
            if (n >= 0 || errno != EINTR) return static_cast<long>(n);
        }
    };
    // A last line without its line feed still counts; an over-long line is
    // skipped like one that is not JSON.
    system::LineBuffer lines;
    while (const auto line = lines.next(read)) {
        if (auto command = json::parse_line(*line)) queue->push(std::move(*command));
    }
    if (input.owned) ::close(input.fd);
    queue->push(Json{{"cmd", "quit"}});
}

}  // namespace

void start_command_reader(CommandInput input, std::shared_ptr<CommandQueue> queue) {
    std::thread([input, queue = std::move(queue)] { _stdin_pump(input, queue); }).detach();
}

}  // namespace yolvara::worker
