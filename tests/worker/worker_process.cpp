#include "worker_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace yolvara::testing {
namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

WorkerProcess::WorkerProcess(const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
    // A worker that has ended must not kill the test through a write.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2];
    int out[2];
    check(::pipe2(in, O_CLOEXEC) == 0, "pipe");
    check(::pipe2(out, O_CLOEXEC) == 0, "pipe");

    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "YOLVARA_DEVICE_SIMULATOR=", 25) != 0 &&
            std::strncmp(*e, "YOLVARA_STATUS_INTERVAL_MS=", 27) != 0) {
            env_text.emplace_back(*e);
        }
    }
    env_text.insert(env_text.end(), env.begin(), env.end());
    // A race found in a sanitized worker must show as a broken run, since its
    // report goes to the discarded standard error.
    if (!std::getenv("TSAN_OPTIONS")) env_text.emplace_back("TSAN_OPTIONS=halt_on_error=1");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string exe = yolvara_exe();
    std::vector<std::string> argv_text{exe};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned =
        posix_spawn(&_pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    _in = in[1];
    _out = out[0];
    if (spawned != 0) {
        errno = spawned;
        check(false, "posix_spawn");
    }
}

WorkerProcess::~WorkerProcess() {
    if (_in >= 0) ::close(_in);
    if (_out >= 0) ::close(_out);
    if (_pid > 0 && !_reaped) {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
    }
}

void WorkerProcess::write(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(_in, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        check(n > 0, "write to the worker");
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void WorkerProcess::close_input() {
    if (_in >= 0) ::close(_in);
    _in = -1;
}

std::optional<std::string> WorkerProcess::read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (const auto nl = _pending.find('\n'); nl != std::string::npos) {
            std::string line = _pending.substr(0, nl);
            _pending.erase(0, nl + 1);
            return line;
        }
        if (_eof) {
            if (_pending.empty()) return std::nullopt;
            std::string rest = std::move(_pending);
            _pending.clear();
            return rest;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("no line from the worker in time");
        pollfd p{_out, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        check(ready >= 0, "poll");
        if (ready == 0) continue;
        char buf[4096];
        const ssize_t n = ::read(_out, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        check(n >= 0, "read from the worker");
        if (n == 0) {
            _eof = true;
        } else {
            _pending.append(buf, static_cast<std::size_t>(n));
        }
    }
}

std::vector<std::string> WorkerProcess::read_all() {
    std::vector<std::string> lines;
    while (auto line = read_line()) lines.push_back(std::move(*line));
    return lines;
}

int WorkerProcess::wait() {
    int status = 0;
    while (::waitpid(_pid, &status, 0) < 0) {
        check(errno == EINTR, "waitpid");
    }
    _reaped = true;
    return status;
}

}  // namespace yolvara::testing
