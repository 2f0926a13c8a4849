#pragma once
// The command queue between the command reader and the command loop, and the
// reader that fills it.
#include "yolvara/worker/device_services.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace yolvara::worker {

// Unbounded, first in first out; safe across threads.
class CommandQueue {
  public:
    void push(Json command);
    // Waits for the next command.
    Json pop();

  private:
    std::mutex _lock;  // guards _items
    std::condition_variable _ready;
    std::deque<Json> _items;
};

// Where the commands come from: standard input in the worker, a pipe in tests.
struct CommandInput {
    int fd = 0;
    bool owned = false;  // closed by the reader when it stops
};

// Starts the command reader on a detached thread of its own, so that it never
// keeps the process alive; the queue lives as long as either side needs it.
// The reader reads lines from `input` until it ends, skips blank lines, lines
// that are not JSON and lines over system::MAX_LINE_BYTES, hands every parsed
// line to `queue`, and at the end of input hands over {"cmd": "quit"} and
// stops. It blocks on the input and
// never touches the device.
void start_command_reader(CommandInput input, std::shared_ptr<CommandQueue> queue);

}  // namespace yolvara::worker
