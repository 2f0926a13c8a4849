// window_cost: what the application window costs while simulated phones walk
// loop routes. It opens the real window with the real page and bridge, lets
// N phones become ready, starts a loop route on all of them through the
// page's own route command, and then measures for S seconds the CPU share
// and resident memory of every process of the window: this process (the
// application's part) and each web engine process under it, listed apart from
// the phones' workers. Then it times the page call "state" from the page, and
// with "--hidden" measures again with the window minimised.
// Usage (a display is needed; see window_cost.sh):
//   window_cost <phones> [seconds] [--hidden]
// YOLVARA_BENCH_PAGE_DIR measures another page folder (such as an older build's).
#include "yolvara/api/api.hpp"
#include "yolvara/app/shell_gtk/shell_loader.hpp"
#include "yolvara/simulator/simulated_services.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace yolvara;
using Json = api::Json;
using Clock = std::chrono::steady_clock;

// Reports from the page's scripts, by name.
class Mailbox {
  public:
    // Stores a report for the driver thread to collect with take(). A second report under the same
    // name replaces one not yet taken, so only the newest is kept.
    void put(const std::string& name, Json value) {
        {
            std::lock_guard lock(_lock);
            _values[name] = std::move(value);
        }
        // Notified after the lock is released, so the woken thread does not run straight into a
        // held mutex.
        _changed.notify_all();
    }
    // Waits up to the limit for a report under this name and hands it out once: taking it erases
    // it, so the next take() waits for a fresh report. A timeout gives nullopt.
    std::optional<Json> take(const std::string& name, std::chrono::seconds limit) {
        std::unique_lock lock(_lock);
        // The check is on the name, so a report under another name or a spurious wakeup does not
        // end the wait.
        if (!_changed.wait_for(lock, limit, [&] { return _values.count(name) > 0; })) {
            return std::nullopt;
        }
        Json value = std::move(_values[name]);
        _values.erase(name);
        return value;
    }

  private:
    std::mutex _lock;
    std::condition_variable _changed;
    std::map<std::string, Json> _values;
};

// The application's bridge, plus "bench_report" for the page's scripts.
class BenchCalls : public api::PageCalls {
  public:
    BenchCalls(api::Api& api, Mailbox& mailbox) : _api(api), _mailbox(mailbox) {}
    Json call(const std::string& name, const Json& args) override {
        if (name == "bench_report") {
            // The first argument names the report and the second is its value; without a second
            // the stored value is JSON null, which still counts as a report.
            _mailbox.put(args.at(0).get<std::string>(), args.size() > 1 ? args.at(1) : Json());
            return Json();
        }
        return _api.call(name, args);
    }

  private:
    api::Api& _api;
    Mailbox& _mailbox;
};

// One reading of a process. cpu_s is the total since that process started, so a share needs the
// difference of two readings, while rss_mb is the level at that moment.
struct Process {
    long pid = 0;
    long ppid = 0;
    std::string name;
    double cpu_s = 0.0;
    double rss_mb = 0.0;
};

// A process may end between being listed and being read; its stat text is then empty, no
// parentheses are found and the result is nullopt.
std::optional<Process> read_process(long pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream in(dir + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = text.find('(');
    // The name may itself hold spaces and parentheses, so its end is the last ')': "12 (a) b) S 1"
    // gives the name "a) b".
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    Process p;
    p.pid = pid;
    p.name = text.substr(open + 1, close - open - 1);
    // Skips the ')' and the space after it, so the first word read is the state, field 3 in the
    // numbering of /proc stat.
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0.0;
    // Field 4 is the parent, 14 and 15 are the user and system CPU ticks, and 24 is the resident
    // size in pages. With 4096-byte pages, 2560 pages come to about 10.5 MB.
    for (int i = 3; i <= 24 && rest >> field; ++i) {
        if (i == 4) p.ppid = std::stol(field);
        if (i == 14 || i == 15) ticks += std::stod(field);
        if (i == 24)
            p.rss_mb = std::stod(field) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
    }
    p.cpu_s = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    // Workers are the same executable, told apart by their arguments.
    std::ifstream cmdline(dir + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    // Arguments in cmdline each end with a zero byte. The length of 9 takes that byte into the
    // search, so "--worker" matches but "--worker-x" does not.
    if (args.find(std::string("--worker\0", 9)) != std::string::npos) p.name = "worker";
    return p;
}

// This process and everything under it.
std::map<long, Process> process_tree() {
    std::vector<Process> all;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        // Only the numeric entries of /proc are processes; others, such as "meminfo", would make
        // stol throw.
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        if (auto p = read_process(std::stol(name))) all.push_back(std::move(*p));
    }
    std::map<long, Process> tree;
    const long self = ::getpid();
    for (auto& p : all) {
        if (p.pid == self) tree[p.pid] = p;
    }
    // The list may hold a child before its parent, so passes repeat until one adds nothing. With
    // self 10 and the list 30 (parent 20), 20 (parent 10), the first pass adds 20, the second 30,
    // and the third ends the loop.
    for (bool grew = true; grew;) {
        grew = false;
        for (auto& p : all) {
            if (!tree.count(p.pid) && tree.count(p.ppid)) {
                tree[p.pid] = p;
                grew = true;
            }
        }
    }
    return tree;
}

// Walks the later reading, so a process that ended during the interval is not listed. Workers are
// only summed, while the others get a line each.
void report(const std::string& label, const std::map<long, Process>& before,
            const std::map<long, Process>& after, double wall_s) {
    const long self = ::getpid();
    double window_cpu = 0.0;
    double window_rss = 0.0;
    double workers_cpu = 0.0;
    int workers = 0;
    std::printf("%s\n", label.c_str());
    for (const auto& [pid, p] : after) {
        const auto was = before.find(pid);
        // A process that started during the interval has no earlier reading, so all its CPU time
        // counts.
        const double cpu = p.cpu_s - (was != before.end() ? was->second.cpu_s : 0.0);
        // The share is of one core: 3 s of CPU over 60 s is 5 %, and a process busy on several
        // threads can pass 100 %.
        const double share = 100.0 * cpu / wall_s;
        if (p.name == "worker") {
            workers_cpu += share;
            ++workers;
            continue;
        }
        window_cpu += share;
        window_rss += p.rss_mb;
        std::printf("  %-22s pid %7ld  cpu %6.2f %%  rss %7.1f MB\n",
                    pid == self ? "application" : p.name.c_str(), pid, share, p.rss_mb);
    }
    std::printf(
        "  window in all: cpu %6.2f %% of one core, rss %7.1f MB | %d workers: cpu %6.2f %%\n",
        window_cpu, window_rss, workers, workers_cpu);
    std::fflush(stdout);
}

// With no phone ready, no command is sent but the report still goes out with a count of 0, so the
// driver need not wait out its limit to learn of it.
const char* const START_ROUTES = R"JS(
(async () => {
  const ready = [...YV.state.devices.values()].filter((d) => d.status === 'ready').map((d) => d.udid);
  YV.select(ready, false);
  const path = [[41.0082, 28.9784], [41.0082, 28.9798], [41.0074, 28.9798], [41.0074, 28.9784]];
  const r = ready.length ? await YV.command('route_start', path, 30, 'loop', false, null) : null;
  if (r && r.ok) YV.mapView.setRoute(r.udids, path, 'loop');
  const style = YV.mapView.motionStyle || {};
  yvBridge.call('bench_report', 'started', { phones: ready.length, software: style.software === true, renderer: String(style.renderer) });
})();
)JS";

// Each call is awaited before the next, so the times do not include queueing behind one another.
// The sort needs its comparator because JavaScript sorts numbers as text by default; of 20 sorted
// times, ms[10] is the upper middle one and ms[19] the largest.
const char* const TIME_CALLS = R"JS(
(async () => {
  const ms = [];
  for (let i = 0; i < 20; i++) {
    const t0 = performance.now();
    await yvBridge.call('state');
    ms.push(performance.now() - t0);
  }
  ms.sort((a, b) => a - b);
  yvBridge.call('bench_report', 'timed', { median: ms[10], max: ms[19] });
})();
)JS";

}  // namespace

int main(int argc, char** argv) {
    const int phones = argc > 1 ? std::atoi(argv[1]) : 0;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    const bool hidden = argc > 3 && std::string(argv[3]) == "--hidden";

    const auto dir =
        std::filesystem::temp_directory_path() / ("yolvara-window-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto scenario = dir / "farm.json";
    {
        Json devices = Json::array();
        for (int i = 0; i < phones; ++i) {
            char udid[16];
            std::snprintf(udid, sizeof udid, "SIM-%04d", i + 1);
            devices.push_back({{"udid", udid}});
        }
        // The temporary stream closes at the end of this statement, so the scenario is fully
        // written before the simulated services are given its path.
        std::ofstream(scenario) << Json{{"devices", devices}}.dump();
    }
    ::setenv("YOLVARA_DEVICE_SIMULATOR", scenario.c_str(), 1);
    // An application id of its own: a running Yolvara does not take this window.
    ::setenv("YOLVARA_APP_ID", ("app.yolvara.Bench" + std::to_string(::getpid())).c_str(), 1);
    auto services = std::make_shared<simulator::SimulatedDeviceServices>(scenario.string());

    api::ApiOptions options;
    // The lambda holds its own share of the services, which keeps them alive as long as the lister
    // exists.
    options.lister = [services] { return services->list_devices(); };
    options.launcher = devices::worker_launcher(YOLVARA_EXE);
    const auto bridge = std::make_shared<api::Api>(std::move(options));
    Mailbox mailbox;
    BenchCalls calls(*bridge, mailbox);
    const auto shell = app::load_window_shell(std::filesystem::path(YOLVARA_SHELL_MODULE));

    api::WindowSettings window;
    window.title = "Yolvara";
    // Another build's page may be measured in the same way (YOLVARA_BENCH_PAGE_DIR).
    const char* page_dir = std::getenv("YOLVARA_BENCH_PAGE_DIR");
    window.page = std::filesystem::path(page_dir ? page_dir : YOLVARA_UI_DIR) / "index.html";
    window.width = 1320;
    window.height = 840;
    window.min_width = 1040;
    window.min_height = 680;
    window.background = "#071330";
    // The window gets the wrapper instead of the bridge itself; otherwise "bench_report" would go
    // to the application and the mailbox would stay empty.
    shell->open_window(window, calls);
    bridge->attach(shell);
    shell->on_closed([bridge] { bridge->device_manager().shutdown(); });

    // Written only by the driver thread and read only after its join, so it needs no lock.
    int status = 0;
    // The measuring runs on its own thread because the main thread is taken by the window's loop,
    // and the waits here would freeze the page.
    std::thread driver([&] {
        const auto fail = [&](const std::string& what) {
            std::cerr << "window_cost: " << what << '\n';
            status = 1;
            shell->close_window();
        };
        // The page is up once it has had its first answer from the application.
        const auto until_page = Clock::now() + std::chrono::seconds(60);
        std::optional<Json> count;
        for (;;) {
            // Sent again on each round, since it reports nothing until the page is ready. The
            // one-second take() below paces the rounds, and a count that is too low is dropped and
            // asked for afresh.
            shell->run_script(
                "if (document.body.dataset.ready === 'true') yvBridge.call('bench_report', "
                "'ready', [...YV.state.devices.values()].filter((d) => d.status === "
                "'ready').length);");
            count = mailbox.take("ready", std::chrono::seconds(1));
            if (count && count->get<int>() >= phones) break;
            if (Clock::now() > until_page) return fail("the page or the phones did not get ready");
        }
        shell->run_script(START_ROUTES);
        const auto started = mailbox.take("started", std::chrono::seconds(30));
        if (!started || started->at("phones").get<int>() != phones) {
            return fail("routes did not start");
        }
        std::printf("page: renderer \"%s\", markers %s\n",
                    started->at("renderer").get<std::string>().c_str(),
                    started->at("software").get<bool>() ? "step (software rendering)"
                                                        : "glide while few move");
        std::this_thread::sleep_for(std::chrono::seconds(5));  // settled

        // Divides by the measured time, not the nominal seconds, because sleeping may overrun and
        // reading /proc takes time too.
        const auto measure = [&](const std::string& label) {
            const auto before = process_tree();
            const auto t0 = Clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            const auto after = process_tree();
            report(label, before, after, std::chrono::duration<double>(Clock::now() - t0).count());
        };
        measure(std::to_string(phones) + " phones on loop routes, window shown, " +
                std::to_string(seconds) + " s");
        // Timed after the first measurement has ended, so these calls do not add to its CPU
        // figures, and before minimising, so the window is still shown.
        shell->run_script(TIME_CALLS);
        if (const auto timed = mailbox.take("timed", std::chrono::seconds(30))) {
            std::printf("  page call \"state\" from the page: median %.1f ms, max %.1f ms\n",
                        timed->at("median").get<double>(), timed->at("max").get<double>());
        } else {
            return fail("the page did not time its calls");
        }
        if (hidden) {
            shell->minimize();
            // Keeps the work of minimising itself out of the second measurement.
            std::this_thread::sleep_for(std::chrono::seconds(3));
            measure(std::to_string(phones) + " phones on loop routes, window minimised, " +
                    std::to_string(seconds) + " s");
        }
        shell->close_window();
    });

    api::RunSettings run;
    // The web view's storage lies in this run's own folder, so it is removed with it at the end.
    run.storage = dir / "webview";
    shell->run_loop(run);
    // The driver uses main's locals by reference, so it must end before they go; destroying a
    // thread that was not joined would also terminate the program.
    driver.join();
    bridge->device_manager().shutdown();
    // Removed only after the shutdown, as the scenario the phones are simulated from is in this
    // folder.
    std::filesystem::remove_all(dir);
    return status;
}
