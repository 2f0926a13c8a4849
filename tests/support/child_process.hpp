#pragma once
// A child process run as the application runs its workers, for the tests that
// look at a program from outside: bytes into its standard input, lines out of
// its standard output with a time limit on each, standard error on the null
// device, an interruption as a user would send it, and how it ended. Unlike
// yolvara::system::Subprocess it sets the child's environment and reports its
// exit status. One file per platform family: child_process_posix.cpp and
// child_process_windows.cpp.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace yolvara::testing {

// How a child ended: exactly one of the two is set.
struct ExitStatus {
    std::optional<long> code;   // the status it exited with (Windows: its exit code)
    std::optional<int> signal;  // the signal that ended it (POSIX)
    bool operator==(const ExitStatus&) const = default;
};

inline ExitStatus exited(long code) {
    return {code, std::nullopt};
}

// How a program ends when it lets an interruption end it as the system would:
// by SIGINT on POSIX, with STATUS_CONTROL_C_EXIT (0xC000013A) on Windows.
ExitStatus ended_by_interruption();

void PrintTo(const ExitStatus& status, std::ostream* os);

// The child's environment: this process's, without the variables named in
// `remove`, with `add` (NAME=value, UTF-8) after it.
struct ChildEnvironment {
    std::vector<std::string> remove;
    std::vector<std::string> add;
};

class ChildProcess {
  public:
    // Starts `program` with `args` (UTF-8, not including the program itself). Throws
    // std::system_error when it cannot be started.
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const ChildEnvironment& env = {});
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Closes the pipes; kills the child if it still runs, and reaps it.
    ~ChildProcess();

    long pid() const;
    // Writes all of `text` to the child's input; throws when it cannot.
    void write(std::string_view text);
    void close_input();
    // The next line without its line feed; nothing at the end of the output.
    // A line that does not come within `limit` throws std::runtime_error: a
    // hung child fails its test instead of hanging the suite.
    std::optional<std::string> read_line(
        std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Every line up to the end of the output.
    std::vector<std::string> read_all();
    // Waits for the child to end, however long it takes.
    ExitStatus wait();
    // Interrupts the child as a user at its terminal would: SIGINT on POSIX,
    // Ctrl+Break on Windows (the child runs in a process group of its own, on
    // this process's console). Throws std::system_error when it cannot.
    void interrupt();

  private:
    enum class Read { data, end, timeout };
    // Appends what the child has written to _pending, waiting up to `limit`
    // for it (platform).
    Read _read_some(std::chrono::milliseconds limit);

    struct Native;  // the process and its pipes, per platform
    std::unique_ptr<Native> _native;
    std::string _pending;
    bool _eof = false;
};

}  // namespace yolvara::testing
