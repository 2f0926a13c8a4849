#pragma once
// Runs the built executable as the application does: commands into its
// standard input, events out of its standard output, standard error dropped.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/yolvara_exe.hpp"

namespace yolvara::testing {

class WorkerProcess {
  public:
    // Starts `yolvara` with `args`, its environment being this process's with
    // `env` added (NAME=value) and YOLVARA_DEVICE_SIMULATOR removed unless
    // `env` sets it.
    WorkerProcess(const std::vector<std::string>& args, const std::vector<std::string>& env);
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;
    // Kills the process if it still runs.
    ~WorkerProcess();

    pid_t pid() const { return _pid; }
    void write(std::string_view text);
    void close_input();
    // The next line without its line feed; nothing at the end of the output.
    // A line that does not come within `limit` throws: a hung worker fails
    // its test instead of hanging the suite.
    std::optional<std::string> read_line(
        std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Every line up to the end of the output.
    std::vector<std::string> read_all();
    // Waits for the exit and returns the raw wait status.
    int wait();

  private:
    pid_t _pid = -1;
    int _in = -1;
    int _out = -1;
    std::string _pending;
    bool _eof = false;
    bool _reaped = false;
};

}  // namespace yolvara::testing
