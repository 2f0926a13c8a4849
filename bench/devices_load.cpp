// devices_load: a phone farm through the real session and worker path. For
// N simulated phones (default 1, 10 and 50), each walking a loop route, it
// runs S seconds (default 60) and reports the application's CPU share and
// peak memory, the workers' CPU share and peak memory, events per second and
// the set -> ok latency seen from the session's side.
// Usage: devices_load [seconds] [phones...]   (workers: the built yolvara)
#include "yolvara/devices/device_manager.hpp"
#include "yolvara/simulator/simulated_services.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace yolvara;
using Clock = std::chrono::steady_clock;

// User plus system time of all threads of this process; whole seconds and microseconds are summed
// apart and then joined.
double cpu_seconds_self() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a process, in seconds (fields 14 and 15 of its stat).
double cpu_seconds(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program's name in parentheses and may itself hold spaces or
    // parentheses, so fields are counted from the last closing one. In "123 (a b) S 1 ..." the
    // rest starts at "S", which is field 3, hence the loop's first index.
    const auto close = text.rfind(')');
    // A process that is gone leaves the text empty and counts as 0 seconds.
    if (close == std::string::npos) return 0.0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0.0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
    }
    // The kernel counts in clock ticks; at 100 ticks per second, 250 ticks are 2.5 s.
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Peak resident memory of a process in MB (VmHWM).
double peak_mb(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/status");
    for (std::string line; std::getline(in, line);) {
        // The value is given in kB and stod stops at the unit, so "VmHWM: 20480 kB" gives 20.0.
        // The pid is a string so that "self" works too.
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0.0;
}

// Send times waiting for their ok, oldest first for each phone, and the finished latencies in
// milliseconds. The session observers and run() both reach them, so both containers are touched
// only under the lock.
struct Latencies {
    std::mutex lock;
    std::map<std::string, std::deque<Clock::time_point>> pending;
    std::vector<double> ms;
};

// Measures one farm: writes its scenario, starts a manager, waits for the sessions, sets them
// walking, then takes the difference of all counters over the measured time and prints one line.
void run(int phones, int seconds, const std::filesystem::path& dir) {
    const auto scenario = dir / ("farm-" + std::to_string(phones) + ".json");
    {
        devices::Json devices = devices::Json::array();
        for (int i = 0; i < phones; ++i) {
            char udid[16];
            std::snprintf(udid, sizeof udid, "SIM-%04d", i + 1);
            devices.push_back({{"udid", udid}});
        }
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before anything reads it. Three phones give farm-3.json with SIM-0001 to SIM-0003.
        std::ofstream(scenario) << devices::Json{{"devices", devices}}.dump();
    }
    ::setenv("YOLVARA_DEVICE_SIMULATOR", scenario.c_str(), 1);
    // These services only answer the listing inside this process. The workers are processes of
    // their own and find the same scenario through the variable set above, which is why it is set
    // before the manager exists.
    auto services = std::make_shared<simulator::SimulatedDeviceServices>(scenario.string());

    auto latencies = std::make_shared<Latencies>();
    auto events = std::make_shared<std::atomic<long>>(0);
    devices::ManagerOptions options;
    // Only set commands are timed. The callbacks hold shared pointers, so the counters live as
    // long as any callback does.
    options.session_observer.writing = [latencies](const std::string& udid,
                                                   const devices::Json& c) {
        if (c["cmd"] != "set") return;
        std::lock_guard lock(latencies->lock);
        latencies->pending[udid].push_back(Clock::now());
    };
    options.session_observer.received = [latencies](const std::string& udid,
                                                    const devices::Json& e) {
        if (e.value("event", "") != "ok" || e.value("cmd", "") != "set") return;
        std::lock_guard lock(latencies->lock);
        auto& q = latencies->pending[udid];
        if (q.empty()) return;
        // An ok carries no reference to its set here, so it is matched with the phone's oldest
        // waiting one. This relies on replies coming back in the order of the sets.
        latencies->ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - q.front()).count());
        q.pop_front();
    };
    devices::DeviceManager manager(
        [events](const std::string&, const devices::Json&) { ++*events; },
        [services] { return services->list_devices(); }, devices::worker_launcher(YOLVARA_EXE),
        options);

    std::vector<std::shared_ptr<devices::DeviceSession>> ready;
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    std::vector<std::string> udids;
    for (int i = 0; i < phones; ++i) {
        char udid[16];
        std::snprintf(udid, sizeof udid, "SIM-%04d", i + 1);
        udids.emplace_back(udid);
    }
    // Polls every 100 ms for at most 60 s. On a timeout the run goes on with the sessions that are
    // ready, and the printed ready count shows the shortfall.
    while (static_cast<int>(ready.size()) < phones && Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ready = manager.ready_sessions(udids);
    }
    // A walk around a block of about 120 by 90 m, looped.
    const std::vector<motion::LatLon> block = {
        {41.0082, 28.9784}, {41.0082, 28.9798}, {41.0074, 28.9798}, {41.0074, 28.9784}};
    for (auto& s : ready) s->mover().start_route(block, 5.0, "loop", true);

    std::vector<long> pids;
    for (auto& s : ready) pids.push_back(s->proc()->pid());
    // The baselines are taken after the routes have started, so launching and connecting the
    // workers stays out of the CPU and event figures.
    const double self0 = cpu_seconds_self();
    double workers0 = 0.0;
    for (long pid : pids) workers0 += cpu_seconds(pid);
    const long events0 = *events;
    {
        std::lock_guard lock(latencies->lock);
        // Only finished latencies are dropped. The waiting send times must stay: without them, the
        // ok of a set already on its way would be matched with a later set, and every following
        // pair would be shifted.
        latencies->ms.clear();
    }
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // The time is measured rather than taken from the argument, as a sleep may last longer than
    // asked.
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double self_cpu = cpu_seconds_self() - self0;
    // Starting at minus the baseline sum and adding each worker's final reading leaves the CPU
    // time used in between: baselines of 1 s and 2 s with readings of 1.5 s and 2.7 s give 1.2 s.
    double workers_cpu = -workers0;
    double worker_peak = 0.0;
    double worker_peak_sum = 0.0;
    for (long pid : pids) {
        workers_cpu += cpu_seconds(pid);
        const double mb = peak_mb(std::to_string(pid));
        worker_peak = std::max(worker_peak, mb);
        worker_peak_sum += mb;
    }
    const long event_count = *events - events0;
    std::vector<double> ms;
    {
        std::lock_guard lock(latencies->lock);
        ms = latencies->ms;
    }
    std::sort(ms.begin(), ms.end());
    // Picks a sample from the sorted list without interpolating: of 1000 samples the median is
    // index 500 and p99 index 990. The index is capped at the last sample, and an empty list gives
    // 0.
    auto pct = [&](double p) {
        return ms.empty() ? 0.0
                          : ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))];
    };
    // Percentages are of one core, so 1.2 s of CPU over 60 s is 2 %, and many workers together can
    // pass 100 %. The application's peak covers the whole life of the process, earlier farms
    // included.
    std::printf(
        "phones %3d ready %3zu | app cpu %5.2f %% peak %5.1f MB | workers cpu %5.2f %% "
        "(total %5.2f %% of one core) peak max %4.1f MB mean %4.1f MB | events %6.1f/s | "
        "set->ok median %.3f ms p99 %.3f ms (%zu sets)\n",
        phones, ready.size(), 100.0 * self_cpu / wall, peak_mb("self"), 100.0 * workers_cpu / wall,
        100.0 * (self_cpu + workers_cpu) / wall, worker_peak,
        pids.empty() ? 0.0 : worker_peak_sum / static_cast<double>(pids.size()),
        static_cast<double>(event_count) / wall, pct(0.5), pct(0.99), ms.size());
    std::fflush(stdout);
    // Called while the scenario file still exists, since main() removes the directory only after
    // the last farm.
    manager.shutdown();
}

}  // namespace

int main(int argc, char** argv) {
    // "devices_load 30 5 20" measures 5 phones and then 20, for 30 seconds each.
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    std::vector<int> farms;
    for (int i = 2; i < argc; ++i) farms.push_back(std::atoi(argv[i]));
    if (farms.empty()) farms = {1, 10, 50};
    // The process id in the name keeps the scenario files of simultaneous runs apart.
    auto dir =
        std::filesystem::temp_directory_path() / ("yolvara-load-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (int n : farms) run(n, seconds, dir);
    std::filesystem::remove_all(dir);
    return 0;
}
