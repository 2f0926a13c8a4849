// worker_bench: how lean one worker is against the simulated phone.
//   - time from process start to its first event line (goal: 10 ms);
//   - the set -> ok round trip over the pipes, median and 99th percentile
//     over 10,000 sets (goal: p99 at most 0.5 ms);
//   - the peak resident memory of a ready worker (goal: at most 8 MB).
// Usage: worker_bench [sets]   (the executable measured is YOLVARA_EXE)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One worker process with its standard input and output as pipes.
class Worker {
  public:
    Worker(const std::string& scenario, const std::string& udid) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        env_text.push_back("YOLVARA_DEVICE_SIMULATOR=" + scenario);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string exe = YOLVARA_EXE;
        std::string flag = "--worker";
        std::string id = udid;
        char* argv[] = {exe.data(), flag.data(), id.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawn(&_pid, exe.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        _in = in[1];
        _out = out[0];
        if (rc != 0) throw std::runtime_error("cannot start " + exe);
    }
    ~Worker() {
        if (_in >= 0) ::close(_in);
        while (read_line()) {
        }
        ::close(_out);
        ::waitpid(_pid, nullptr, 0);
    }

    pid_t pid() const { return _pid; }

    void write(const std::string& text) {
        if (::write(_in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("write to the worker");
        }
    }

    // The next line, or false at the end of the output.
    bool read_line(std::string* line = nullptr) {
        for (;;) {
            if (const auto nl = _pending.find('\n'); nl != std::string::npos) {
                if (line) *line = _pending.substr(0, nl);
                _pending.erase(0, nl + 1);
                return true;
            }
            char buf[4096];
            const ssize_t n = ::read(_out, buf, sizeof buf);
            if (n <= 0) return false;
            _pending.append(buf, static_cast<std::size_t>(n));
        }
    }

  private:
    pid_t _pid = -1;
    int _in = -1;
    int _out = -1;
    std::string _pending;
};

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// VmHWM (peak resident set) of a process, in kB.
long peak_rss_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

const char* verdict(bool met) {
    return met ? "goal met" : "GOAL MISSED";
}

}  // namespace

int main(int argc, char** argv) {
    const int sets = argc > 1 ? std::atoi(argv[1]) : 10000;
    char dir_template[] = "/tmp/yolvara-worker-bench-XXXXXX";
    if (!::mkdtemp(dir_template)) return 1;
    const std::filesystem::path dir = dir_template;
    const std::string scenario = (dir / "scenario.json").string();
    std::ofstream(scenario) << R"({"devices": [{"udid": "SIM-BENCH", "ios": "17.4.1",
        "marketing_name": "iPhone 15 Pro", "values": {"DeviceName": "Bench"},
        "domains": {"com.apple.mobile.battery": {"BatteryCurrentCapacity": 81},
                    "com.apple.disk_usage": {"AmountDataAvailable": 52000000000}}}]})";

    // The cost of starting any process on this machine right now, for scale:
    // on a loaded machine it dominates the worker's first line.
    std::vector<double> bare_start;
    for (int i = 0; i < 30; ++i) {
        const auto start = Clock::now();
        pid_t pid = -1;
        char true_path[] = "/bin/true";
        char* true_argv[] = {true_path, nullptr};
        if (posix_spawn(&pid, true_path, nullptr, nullptr, true_argv, environ) != 0) return 1;
        ::waitpid(pid, nullptr, 0);
        bare_start.push_back(ms_since(start));
    }
    std::printf(
        "/bin/true:    median %.3f ms from start to exit (the machine's process start cost)\n",
        percentile(bare_start, 0.5));

    // Time to the first line, over several fresh starts.
    std::vector<double> first_line;
    for (int i = 0; i < 30; ++i) {
        const auto start = Clock::now();
        Worker worker(scenario, "SIM-BENCH");
        if (!worker.read_line()) return 1;
        first_line.push_back(ms_since(start));
    }
    const double first_median = percentile(first_line, 0.5);
    std::printf("first line:   median %.3f ms, max %.3f ms over %zu starts (goal <= 10 ms: %s)\n",
                first_median, percentile(first_line, 1.0), first_line.size(),
                verdict(first_median <= 10.0));

    {
        Worker worker(scenario, "SIM-BENCH");
        std::string line;
        while (worker.read_line(&line) && line != R"({"event": "ready"})") {
        }
        const long ready_rss = peak_rss_kb(worker.pid());

        std::vector<double> round_trips;
        round_trips.reserve(static_cast<std::size_t>(sets));
        for (int i = 0; i < sets; ++i) {
            const std::string command =
                R"({"cmd": "set", "lat": 41.)" + std::to_string(i) + R"(, "lon": 29.0})" + "\n";
            const auto start = Clock::now();
            worker.write(command);
            if (!worker.read_line(&line)) return 1;
            round_trips.push_back(ms_since(start));
            if (line != R"({"event": "ok", "cmd": "set", "seq": null})") {
                std::fprintf(stderr, "unexpected line: %s\n", line.c_str());
                return 1;
            }
        }
        const double p99 = percentile(round_trips, 0.99);
        std::printf(
            "set -> ok:    median %.3f ms, p99 %.3f ms over %d sets (goal p99 <= 0.5 ms: %s)\n",
            percentile(round_trips, 0.5), p99, sets, verdict(p99 <= 0.5));
        const long after_rss = peak_rss_kb(worker.pid());
        std::printf("peak RSS:     %.2f MB when ready, %.2f MB after the sets (goal <= 8 MB: %s)\n",
                    ready_rss / 1024.0, after_rss / 1024.0,
                    verdict(std::max(ready_rss, after_rss) <= 8 * 1024));
    }  // the worker quits here, before its folder goes

    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
