// worker_chaos: kill -9 on the workers of a phone farm, again and again, while
// each phone walks a loop route. After each kill it waits for that phone to
// be ready again on a new worker, then reports the kills, the recoveries and
// how long they took, the worker processes left as zombies, the workers
// running, and the application's open file descriptors before and after.
// Usage: worker_chaos [kills] [phones]   (default 160 kills over 8 phones;
// workers: the built yolvara)
#include "yolvara/devices/device_manager.hpp"
#include "yolvara/simulator/simulated_services.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace yolvara;
using Clock = std::chrono::steady_clock;

std::size_t open_fds() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Children of this process, by state: running (any state but Z) and zombies.
struct Children {
    int alive = 0;
    int zombies = 0;
};

Children children() {
    Children found;
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream in(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string state, ppid;
        if (!(rest >> state >> ppid) || ppid != self) continue;
        (state == "Z" ? found.zombies : found.alive)++;
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    const int kills = argc > 1 ? std::atoi(argv[1]) : 160;
    const int phones = argc > 2 ? std::atoi(argv[2]) : 8;
    const auto dir =
        std::filesystem::temp_directory_path() / ("yolvara-chaos-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto scenario = dir / "farm.json";
    std::vector<std::string> udids;
    {
        devices::Json devices = devices::Json::array();
        for (int i = 0; i < phones; ++i) {
            char udid[16];
            std::snprintf(udid, sizeof udid, "SIM-%04d", i + 1);
            udids.emplace_back(udid);
            devices.push_back({{"udid", udid}});
        }
        std::ofstream(scenario) << devices::Json{{"devices", devices}}.dump();
    }
    ::setenv("YOLVARA_DEVICE_SIMULATOR", scenario.c_str(), 1);
    auto services = std::make_shared<simulator::SimulatedDeviceServices>(scenario.string());
    devices::DeviceManager manager([](const std::string&, const devices::Json&) {},
                                   [services] { return services->list_devices(); },
                                   devices::worker_launcher(YOLVARA_EXE));

    const auto all_ready = [&](std::chrono::seconds limit) {
        const auto give_up = Clock::now() + limit;
        while (Clock::now() < give_up) {
            if (static_cast<int>(manager.ready_sessions(udids).size()) == phones) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    if (!all_ready(std::chrono::seconds(60))) {
        std::fprintf(stderr, "worker_chaos: the phones did not become ready\n");
        return 1;
    }
    const std::vector<motion::LatLon> block = {
        {41.0082, 28.9784}, {41.0082, 28.9798}, {41.0074, 28.9798}, {41.0074, 28.9784}};
    for (auto& s : manager.ready_sessions(udids)) s->mover().start_route(block, 5.0, "loop", true);

    const std::size_t fds_before = open_fds();
    // Rounds: every phone's worker killed at once, then all waited for.
    int recovered = 0;
    int killed = 0;
    std::vector<double> recovery_ms;
    while (killed < kills) {
        std::vector<std::pair<std::string, long>> victims;
        const auto t0 = Clock::now();
        for (const auto& session : manager.ready_sessions(udids)) {
            if (killed == kills) break;
            const auto proc = session->proc();
            if (!proc) continue;
            victims.emplace_back(session->udid, proc->pid());
            ::kill(static_cast<pid_t>(proc->pid()), SIGKILL);
            ++killed;
        }
        if (victims.empty()) break;
        const auto give_up = t0 + std::chrono::seconds(30);
        while (!victims.empty() && Clock::now() < give_up) {
            std::erase_if(victims, [&](const auto& victim) {
                const auto again = manager.ready_sessions({victim.first});
                if (again.empty() || !again.front()->proc() ||
                    again.front()->proc()->pid() == victim.second) {
                    return false;
                }
                ++recovered;
                recovery_ms.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                return true;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!victims.empty()) break;  // one did not come back: report as it stands
    }
    // Reaping is prompt but not instant: give the last ones a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Children after = children();
    const std::size_t fds_after = open_fds();
    std::sort(recovery_ms.begin(), recovery_ms.end());
    const auto pct = [&](double p) {
        return recovery_ms.empty()
                   ? 0.0
                   : recovery_ms[std::min(recovery_ms.size() - 1,
                                          static_cast<std::size_t>(p * recovery_ms.size()))];
    };
    std::printf(
        "kills %d over %d phones | recovered %d | recovery median %.0f ms max %.0f ms | "
        "workers running %d zombies %d | open fds before %zu after %zu\n",
        killed, phones, recovered, pct(0.5), recovery_ms.empty() ? 0.0 : recovery_ms.back(),
        after.alive, after.zombies, fds_before, fds_after);
    manager.shutdown();
    const Children end = children();
    std::printf("after shutdown: workers running %d zombies %d\n", end.alive, end.zombies);
    std::filesystem::remove_all(dir);
    return 0;
}
