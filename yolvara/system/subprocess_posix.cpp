#include "yolvara/system/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace yolvara::system {
namespace {

[[noreturn]] void throw_errno(int err, const char* what) {
    throw std::system_error(err, std::generic_category(), what);
}

// A descriptor closed on scope exit.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        reset();
        fd = o.fd;
        o.fd = -1;
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct Pipe {
    Fd read;
    Fd write;
};

Pipe make_pipe() {
    int fds[2];
#if defined(__APPLE__)
    // No pipe2 here. A spawn on another thread before the flags are set
    // passes nothing on: every spawn uses POSIX_SPAWN_CLOEXEC_DEFAULT.
    if (::pipe(fds) != 0) throw_errno(errno, "pipe");
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
#endif
    return {Fd(fds[0]), Fd(fds[1])};
}

// This process's environment with `changes` applied, as "NAME=value" texts.
std::vector<std::string> changed_environment(const EnvironmentChanges& changes) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool changed = false;
        for (const auto& change : changes) changed = changed || change.first == name;
        if (!changed) entries.emplace_back(text);
    }
    for (const auto& [name, value] : changes) {
        if (value) entries.push_back(name + "=" + *value);
    }
    return entries;
}

}  // namespace

struct Subprocess::Handles {
    Fd input;   // our end of the child's standard input
    Fd output;  // our end of the child's standard output
    Fd pidfd;   // exit notification, where the kernel offers it
};

std::shared_ptr<Subprocess> Subprocess::start(const std::filesystem::path& program,
                                              const std::vector<std::string>& args,
                                              const EnvironmentChanges& environment) {
    // Writing to a worker that has died must fail with EPIPE, not end the application.
    static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)sigpipe_ignored;

    Pipe in = make_pipe();
    Pipe out = make_pipe();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child gets default signal handling back (SIGPIPE included).
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
#if defined(__APPLE__)
    // Only the descriptors named below reach the child.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_CLOEXEC_DEFAULT);
#else
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
#endif

    posix_spawn_file_actions_adddup2(&actions, in.read.fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write.fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors of libraries that did not ask for close-on-exec stay out too.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif

    std::string path = program.string();
    std::vector<char*> argv;
    argv.push_back(path.data());
    std::vector<std::string> copies(args);
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> entries;
    std::vector<char*> envp;
    if (!environment.empty()) {
        entries = changed_environment(environment);
        for (auto& e : entries) envp.push_back(e.data());
        envp.push_back(nullptr);
    }

    pid_t pid = 0;
    const int err = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(),
                                  environment.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) throw_errno(err, ("cannot start " + path).c_str());

    auto handles = std::make_unique<Handles>();
    handles->input = std::move(in.write);
    handles->output = std::move(out.read);
#if defined(SYS_pidfd_open)
    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    if (pidfd >= 0) {
        ::fcntl(static_cast<int>(pidfd), F_SETFD, FD_CLOEXEC);
        handles->pidfd = Fd(static_cast<int>(pidfd));
    }
#endif
    return std::shared_ptr<Subprocess>(new Subprocess(pid, std::move(handles)));
}

Subprocess::Subprocess(long pid, std::unique_ptr<Handles> handles)
    : _pid(pid), _handles(std::move(handles)) {}

Subprocess::~Subprocess() {
    // Reap the child if it is gone already; a live child ends on its closed
    // input, and a thread of its own reaps it then. Nothing can signal the pid
    // any more, so its reuse after that reaping harms nobody.
    std::lock_guard lock(_state_lock);
    if (_exited) return;
    int status = 0;
    const pid_t r = ::waitpid(static_cast<pid_t>(_pid), &status, WNOHANG);
    if (r == _pid || (r < 0 && errno == ECHILD)) return;
    try {
        std::thread([pid = static_cast<pid_t>(_pid)] {
            int ignored = 0;
            while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the child stays unreaped until we exit.
    }
}

bool Subprocess::_poll_exit(std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        {
            std::lock_guard lock(_state_lock);
            if (_exited) return true;
            int status = 0;
            const pid_t r = ::waitpid(static_cast<pid_t>(_pid), &status, WNOHANG);
            if (r == _pid || (r < 0 && errno == ECHILD)) {
                _exited = true;
                return true;
            }
        }
        const auto now = clock::now();
        if (now >= deadline) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (_handles->pidfd.fd >= 0) {
            pollfd p{_handles->pidfd.fd, POLLIN, 0};
            const int ms = static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX));
            ::poll(&p, 1, ms);
        } else {
            std::this_thread::sleep_for(std::min(pause, left));
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
    }
}

bool Subprocess::running() {
    return !_poll_exit(std::chrono::milliseconds(0));
}

bool Subprocess::wait_for(std::chrono::milliseconds timeout) {
    return _poll_exit(timeout);
}

void Subprocess::wait() {
    while (!_poll_exit(std::chrono::hours(1))) {
    }
}

void Subprocess::kill() {
    std::lock_guard lock(_state_lock);
    if (_exited) return;
    ::kill(static_cast<pid_t>(_pid), SIGKILL);
}

void Subprocess::terminate() {
    std::lock_guard lock(_state_lock);
    if (_exited) return;
    ::kill(static_cast<pid_t>(_pid), SIGTERM);
}

bool Subprocess::write_line(std::string_view line) {
    std::string data;
    data.reserve(line.size() + 1);
    data.append(line);
    data += '\n';
    std::lock_guard lock(_input_lock);
    const int fd = _handles->input.fd;
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void Subprocess::close_input() {
    std::lock_guard lock(_input_lock);
    _handles->input.reset();
}

std::optional<std::string> Subprocess::read_line() {
    return _lines.next([this](char* buf, std::size_t size) -> long {
        for (;;) {
            const ssize_t n = ::read(_handles->output.fd, buf, size);
            if (n >= 0 || errno != EINTR) return static_cast<long>(n);
        }
    });
}

}  // namespace yolvara::system
