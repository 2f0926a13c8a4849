#pragma once
// A child process of ours: standard input and output as pipes of UTF-8 text,
// standard error on the null device. No shell is involved, and the child
// inherits no descriptor but its three standard ones, so a worker never holds
// another worker's pipe open.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "yolvara/system/line_buffer.hpp"

namespace yolvara::system {

// Changes to the environment a child gets from this process: each name is
// set to its value (UTF-8) or, with nullopt, removed; the rest is passed on.
using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

class Subprocess {
  public:
    // Starts `program` with `args` (not including the program itself) in
    // this process's environment with `environment` applied.
    // Throws std::system_error when the process cannot be started.
    static std::shared_ptr<Subprocess> start(const std::filesystem::path& program,
                                             const std::vector<std::string>& args,
                                             const EnvironmentChanges& environment = {});

    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;
    // Closes the pipes; a child still running is left to end on its closed
    // input, and is reaped in the background once it does.
    ~Subprocess();

    // True while the child has not exited. Safe from any thread.
    bool running();
    // Waits until the child has exited or `timeout` has passed; true when it has exited.
    bool wait_for(std::chrono::milliseconds timeout);
    // Waits, however long it takes, until the child has exited. An exited
    // child is reaped by whichever of these three sees its exit first.
    void wait();
    // Kills the child at once, without waiting; nothing happens once it has exited.
    void kill();
    // Asks the child to end in its own orderly way (SIGTERM), without waiting.
    // Windows has no such request for a process: there it kills, as kill() does.
    void terminate();

    // Writes `line` and a line feed to the child's input in one piece; false
    // when the input is closed or broken. Callers serialise their writes.
    bool write_line(std::string_view line);
    // The next line of the child's output without its line feed; nothing at
    // the end of the output. For one reader thread at a time.
    std::optional<std::string> read_line();
    // Closes the child's input (it sees the end of its input).
    void close_input();

    long pid() const { return _pid; }

  private:
    struct Handles;
    Subprocess(long pid, std::unique_ptr<Handles> handles);
    bool _poll_exit(std::chrono::milliseconds timeout);

    long _pid;
    std::unique_ptr<Handles> _handles;
    std::mutex _state_lock;  // guards reaping and killing, so a reaped pid is never signalled
    std::mutex _input_lock;  // guards the input descriptor against close during a write
    bool _exited = false;
    LineBuffer _lines;
};

}  // namespace yolvara::system
