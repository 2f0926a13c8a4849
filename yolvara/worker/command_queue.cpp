#include "yolvara/worker/command_queue.hpp"

#include "yolvara/system/json_lines.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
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
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(input.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl = pending.find('\n', start); nl != std::string::npos;
             nl = pending.find('\n', start)) {
            if (auto command =
                    json::parse_line(std::string_view(pending).substr(start, nl - start))) {
                queue->push(std::move(*command));
            }
            start = nl + 1;
        }
        pending.erase(0, start);
    }
    // A last line without its line feed still counts.
    if (auto command = json::parse_line(pending)) queue->push(std::move(*command));
    if (input.owned) ::close(input.fd);
    queue->push(Json{{"cmd", "quit"}});
}

}  // namespace

void start_command_reader(CommandInput input, std::shared_ptr<CommandQueue> queue) {
    std::thread([input, queue = std::move(queue)] { _stdin_pump(input, queue); }).detach();
}

}  // namespace yolvara::worker
