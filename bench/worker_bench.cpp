// worker_bench: how lean one worker is against the simulated phone.
//   - time from process start to its first event line (goal: 10 ms);
//   - the set -> ok round trip over the pipes, median and 99th percentile
//     over 10,000 sets (goal: p99 at most 0.5 ms);
//   - the peak resident memory of a ready worker (goal: at most 8 MB).
// Usage: worker_bench [sets]   (the executable measured is YOLVARA_EXE)
#include "yolvara/system/environment.hpp"
#include "yolvara/system/subprocess.hpp"

#ifdef _WIN32
// psapi.h needs windows.h before it.
#include <windows.h>
//
#include <psapi.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using yolvara::system::Subprocess;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One worker process with its standard input and output as pipes; the
// scenario comes from this process's environment.
class Worker {
  public:
    explicit Worker(const std::string& udid)
        : _process(Subprocess::start(YOLVARA_EXE, {"--worker", udid})) {}
    ~Worker() {
        _process->close_input();
        while (_process->read_line()) {
        }
        _process->wait();
    }

    long pid() const { return _process->pid(); }

    void write(const std::string& line) {
        if (!_process->write_line(line)) throw std::runtime_error("write to the worker");
    }

    // The next line, or false at the end of the output.
    bool read_line(std::string* line = nullptr) {
        auto next = _process->read_line();
        if (!next) return false;
        if (line) *line = std::move(*next);
        return true;
    }

  private:
    std::shared_ptr<Subprocess> _process;
};

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// The peak resident set (working set on Windows) of a process, in kB.
long peak_rss_kb(long pid) {
#ifdef _WIN32
    const HANDLE process =
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return -1;
    PROCESS_MEMORY_COUNTERS counters{};
    const BOOL ok = GetProcessMemoryInfo(process, &counters, sizeof counters);
    CloseHandle(process);
    return ok ? static_cast<long>(counters.PeakWorkingSetSize / 1024) : -1;
#else
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
#endif
}

// A program that starts and ends at once, for the machine's process start cost.
#ifdef _WIN32
const char* const TRIVIAL_PROGRAM = "C:\\windows\\system32\\cmd.exe";
const std::vector<std::string> TRIVIAL_ARGS = {"/c", "exit"};
#else
const char* const TRIVIAL_PROGRAM = "/bin/true";
const std::vector<std::string> TRIVIAL_ARGS = {};
#endif

const char* verdict(bool met) {
    return met ? "goal met" : "GOAL MISSED";
}

}  // namespace

int main(int argc, char** argv) {
    const int sets = argc > 1 ? std::atoi(argv[1]) : 10000;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("yolvara-worker-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    const std::string scenario = (dir / "scenario.json").string();
    yolvara::system::set_environment_value("YOLVARA_DEVICE_SIMULATOR", scenario);
    std::ofstream(dir / "scenario.json") << R"({"devices": [{"udid": "SIM-BENCH", "ios": "17.4.1",
        "marketing_name": "iPhone 15 Pro", "values": {"DeviceName": "Bench"},
        "domains": {"com.apple.mobile.battery": {"BatteryCurrentCapacity": 81},
                    "com.apple.disk_usage": {"AmountDataAvailable": 52000000000}}}]})";

    // The cost of starting any process on this machine right now, for scale:
    // on a loaded machine it dominates the worker's first line.
    std::vector<double> bare_start;
    for (int i = 0; i < 30; ++i) {
        const auto start = Clock::now();
        Subprocess::start(TRIVIAL_PROGRAM, TRIVIAL_ARGS)->wait();
        bare_start.push_back(ms_since(start));
    }
    std::printf("%s: median %.3f ms from start to exit (the machine's process start cost)\n",
                TRIVIAL_PROGRAM, percentile(bare_start, 0.5));

    // Time to the first line, over several fresh starts.
    std::vector<double> first_line;
    for (int i = 0; i < 30; ++i) {
        const auto start = Clock::now();
        Worker worker("SIM-BENCH");
        if (!worker.read_line()) return 1;
        first_line.push_back(ms_since(start));
    }
    const double first_median = percentile(first_line, 0.5);
    std::printf("first line:   median %.3f ms, max %.3f ms over %zu starts (goal <= 10 ms: %s)\n",
                first_median, percentile(first_line, 1.0), first_line.size(),
                verdict(first_median <= 10.0));

    {
        Worker worker("SIM-BENCH");
        std::string line;
        while (worker.read_line(&line) && line != R"({"event": "ready"})") {
        }
        const long ready_rss = peak_rss_kb(worker.pid());

        std::vector<double> round_trips;
        round_trips.reserve(static_cast<std::size_t>(sets));
        for (int i = 0; i < sets; ++i) {
            const std::string command =
                R"({"cmd": "set", "lat": 41.)" + std::to_string(i) + R"(, "lon": 29.0})";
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
