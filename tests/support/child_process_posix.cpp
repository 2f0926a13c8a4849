// The child process on POSIX: posix_spawn with pipes that close on exec, so
// that a child never holds another child's pipe; poll for the time limit.
#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <system_error>

// Starts a child with pipes on its standard input and output, and passes bytes and signals to it
// by way of the descriptors and pid kept in Native. The constructor builds the environment and
// arguments, spawns, and keeps the parent's pipe ends. _read_some feeds the shared line reader,
// and wait records the reaping that the destructor must know about.
extern char** environ;

namespace yolvara::testing {
namespace {

// Takes the error number as an argument because posix_spawn returns its error, while the other
// calls leave theirs in errno.
[[noreturn]] void throw_errno(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

void check(bool ok, const char* what) {
    if (!ok) throw_errno(errno, what);
}

// The '=' test keeps a name from matching a longer one: PATH matches "PATH=/bin" but not
// "PATHEXT=x".
bool named(const char* entry, const std::string& name) {
    return std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
}

}  // namespace

struct ChildProcess::Native {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    bool reaped = false;
};

ExitStatus ended_by_interruption() {
    return {std::nullopt, SIGINT};
}

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args, const ChildEnvironment& env)
    : _native(std::make_unique<Native>()) {
    // A child that has ended must not kill the test through a write.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    check(::pipe2(in, O_CLOEXEC) == 0, "pipe");
    check(::pipe2(out, O_CLOEXEC) == 0, "pipe");

    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        bool removed = false;
        for (const auto& name : env.remove) removed = removed || named(*e, name);
        if (!removed) env_text.emplace_back(*e);
    }
    env_text.insert(env_text.end(), env.add.begin(), env.add.end());
    std::vector<char*> envp;
    // Pointers are taken only when env_text is complete, since a growing vector would move its
    // strings and leave them dangling. The arguments below follow the same order.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not close on exec, so the child keeps descriptors 0 and 1 while
    // the original pipe ends close.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned =
        posix_spawn(&_native->pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The child's ends are closed here next: while this process held out[1], a read would never
    // report the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    _native->in = in[1];
    _native->out = out[0];
    if (spawned != 0) {
        _native->pid = -1;
        throw_errno(spawned, "posix_spawn");
    }
}

ChildProcess::~ChildProcess() {
    if (_native->in >= 0) ::close(_native->in);
    if (_native->out >= 0) ::close(_native->out);
    // A reaped pid may already belong to another process, so it must not be killed.
    if (_native->pid > 0 && !_native->reaped) {
        ::kill(_native->pid, SIGKILL);
        ::waitpid(_native->pid, nullptr, 0);
    }
}

long ChildProcess::pid() const {
    return _native->pid;
}

void ChildProcess::write(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(_native->in, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        // With SIGPIPE ignored, writing to a child that has gone fails with EPIPE and throws here.
        check(n > 0, "write to the child");
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void ChildProcess::close_input() {
    if (_native->in >= 0) ::close(_native->in);
    // Keeps a second call, or the destructor, from closing a descriptor number that has since been
    // reused.
    _native->in = -1;
}

ChildProcess::Read ChildProcess::_read_some(std::chrono::milliseconds limit) {
    pollfd p{_native->out, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (ready < 0 && errno == EINTR) return Read::data;  // nothing yet; the caller asks again
    check(ready >= 0, "poll");
    // A hang-up also wakes poll; the read below then returns 0, which is the end.
    if (ready == 0) return Read::timeout;
    char buf[4096];
    const ssize_t n = ::read(_native->out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return Read::data;
    check(n >= 0, "read from the child");
    if (n == 0) return Read::end;
    _pending.append(buf, static_cast<std::size_t>(n));
    return Read::data;
}

ExitStatus ChildProcess::wait() {
    int status = 0;
    while (::waitpid(_native->pid, &status, 0) < 0) {
        check(errno == EINTR, "waitpid");
    }
    _native->reaped = true;
    // A child ended by a signal has no exit code, so just one field is set in either case.
    if (WIFSIGNALED(status)) return {std::nullopt, WTERMSIG(status)};
    return exited(WEXITSTATUS(status));
}

void ChildProcess::interrupt() {
    check(::kill(_native->pid, SIGINT) == 0, "kill");
}

}  // namespace yolvara::testing
