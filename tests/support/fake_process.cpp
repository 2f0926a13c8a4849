// yolvara_fake_process: the child process of the tests that need one which is
// not the application (a worker that prints given lines, one that echoes its
// input, one that sleeps). It runs its arguments as steps, in order:
//
//   print TEXT       TEXT and a line feed on standard output
//   write TEXT       TEXT alone, no line feed
//   fill N C         N copies of the character C
//   stderr TEXT      TEXT and a line feed on standard error
//   echo             standard input copied to standard output as it comes, to its end
//   wait-line TEXT   reads input lines until one holds TEXT, or the input ends
//   sleep MS         sleeps MS milliseconds, whatever happens to its input
//   exit CODE        ends at once with CODE
//   env NAME         the value of environment variable NAME, no line feed;
//                    nothing when it is not set
//   descriptors      (POSIX) the numbers of its open descriptors, one a line
//   handle-path H    (Windows) the file that handle value H names in this
//                    process, or "none" when H is no handle here
//
// An argument starting with "--" is a switch meant for the program it stands
// in for (a browser's, say) and is skipped. Started as a worker is (its only
// arguments "--worker UDID"), it takes its steps from the environment
// variable YOLVARA_FAKE_WORKER_STEPS instead, one step or operand a line.
// With no steps left it ends with status 0. Output is flushed after every step
// and passes bytes unchanged; arguments are UTF-8 on every system. A malformed
// step ends it with status 125 and a message on standard error.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include "yolvara/system/wide_text_windows.hpp"
#else
#include <dirent.h>
#include <unistd.h>
#endif

namespace {

constexpr int BAD_STEP = 125;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "yolvara_fake_process: %s\n", why.c_str());
    std::exit(BAD_STEP);
}

void out(const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

long long number(const std::string& text) {
    std::size_t used = 0;
    long long value = 0;
    try {
        value = std::stoll(text, &used);
    } catch (const std::exception&) {
        fail("not a number: " + text);
    }
    if (used != text.size() || value < 0) fail("not a count: " + text);
    return value;
}

// Raw reads and writes: a read returns what has come so far, not a full buffer.
void echo() {
    char buffer[4096];
    for (;;) {
#ifdef _WIN32
        const int n = _read(0, buffer, sizeof buffer);
#else
        const long n = ::read(0, buffer, sizeof buffer);
#endif
        if (n <= 0) return;
        std::fwrite(buffer, 1, static_cast<std::size_t>(n), stdout);
        std::fflush(stdout);
    }
}

void wait_line(const std::string& text) {
    for (std::string line; std::getline(std::cin, line);) {
        if (line.find(text) != std::string::npos) return;
    }
}

#ifdef _WIN32
void handle_path(const std::string& value) {
    const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(number(value)));
    std::wstring name(32768, L'\0');
    const DWORD n = GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()),
                                              FILE_NAME_NORMALIZED);
    if (n == 0 || n >= name.size()) {
        out("none\n");
        return;
    }
    name.resize(n);
    out(yolvara::system::narrow(name) + "\n");
}
#else
void descriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) fail("cannot list /proc/self/fd");
    std::vector<std::string> open;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // The listing's own descriptor is the one thing here that the parent did not give.
        if (name == "." || name == ".." || name == std::to_string(::dirfd(dir))) continue;
        open.push_back(name);
    }
    ::closedir(dir);
    for (const auto& fd : open) out(fd + "\n");
}
#endif

// The value of environment variable `name` as UTF-8, or nothing.
std::optional<std::string> variable(const char* name) {
#ifdef _WIN32
    const wchar_t* value = _wgetenv(yolvara::system::widen(name).c_str());
    if (value == nullptr) return std::nullopt;
    return yolvara::system::narrow(value);
#else
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
#endif
}

// The steps of a fake started as a worker: one a line of YOLVARA_FAKE_WORKER_STEPS.
std::vector<std::string> worker_steps() {
    std::vector<std::string> steps;
    const std::string text = variable("YOLVARA_FAKE_WORKER_STEPS").value_or("");
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        steps.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return steps;
}

int run(std::vector<std::string> args) {
    if (args.size() == 2 && args[0] == "--worker") args = worker_steps();
    std::size_t i = 0;
    const auto operand = [&]() -> const std::string& {
        if (i >= args.size()) fail("step " + args[i - 1] + " lacks its operand");
        return args[i++];
    };
    while (i < args.size()) {
        const std::string step = args[i++];
        if (step.rfind("--", 0) == 0) continue;
        if (step == "print") {
            out(operand() + "\n");
        } else if (step == "write") {
            out(operand());
        } else if (step == "fill") {
            const long long count = number(operand());
            const std::string& c = operand();
            if (c.size() != 1) fail("fill takes one character, not " + c);
            const std::string chunk(65536, c[0]);
            const auto size = static_cast<long long>(chunk.size());
            long long left = count;
            for (; left >= size; left -= size) out(chunk);
            out(chunk.substr(0, static_cast<std::size_t>(left)));
        } else if (step == "stderr") {
            std::fprintf(stderr, "%s\n", operand().c_str());
        } else if (step == "echo") {
            echo();
        } else if (step == "wait-line") {
            wait_line(operand());
        } else if (step == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(number(operand())));
        } else if (step == "env") {
            const std::string& name = operand();
            if (const auto value = variable(name.c_str())) out(*value);
        } else if (step == "exit") {
            const long long code = number(operand());
            std::fflush(stdout);
            std::exit(static_cast<int>(code));
#ifdef _WIN32
        } else if (step == "handle-path") {
            handle_path(operand());
#else
        } else if (step == "descriptors") {
            descriptors();
#endif
        } else {
            fail("unknown step " + step);
        }
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

#ifdef _WIN32
// The wide arguments, so that text outside the code page arrives whole.
int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(yolvara::system::narrow(argv[i]));
    return run(args);
}
#else
int main(int argc, char** argv) {
    return run(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
