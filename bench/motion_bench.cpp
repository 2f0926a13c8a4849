// Benchmarks of the motion engine: planning a road-like route and a twisty one
// under the lock (start_route), one route step on a long route, the memory a
// mover holds for a long route, and the peak memory of planning above it.
#include "yolvara/motion/detail/mover_core.hpp"
#include "yolvara/motion/mover.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

// Live heap bytes of the whole program, and their highest value since the
// last reset, for the memory benchmarks.
namespace {
std::atomic<long long> g_live_bytes{0};
std::atomic<long long> g_peak_bytes{0};

void note_live(long long live) {
    long long peak = g_peak_bytes.load(std::memory_order_relaxed);
    while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
    }
}
}  // namespace

// The replacements pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    const auto bytes = static_cast<long long>(malloc_usable_size(p));
    note_live(g_live_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes);
    return p;
}
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    g_live_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)),
                           std::memory_order_relaxed);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace {

using namespace yolvara::motion;

struct Road {
    std::vector<LatLon> points;
    std::vector<double> limits_ms;
};

enum class Shape { road, twisty };

// A road-like route: points 5 to 20 m apart, a bend every 2 to 6 points
// (mostly gentle, sometimes a junction turn), road speeds per stretch. The
// twisty shape bends by 25 to 100 degrees every time, so that most points
// are corners.
Road make_road(std::size_t n, Shape shape = Shape::road) {
    std::mt19937_64 gen(12345);
    std::uniform_real_distribution<double> spacing(5.0, 20.0);
    std::uniform_int_distribution<int> bend_every(2, 6);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Road r;
    r.points.reserve(n);
    r.limits_ms.reserve(n - 1);
    LatLon p{41.0, 29.0};
    double heading = 40.0;
    double limit = 13.9;
    int next_bend = bend_every(gen);
    for (std::size_t i = 0; i < n; ++i) {
        r.points.push_back(p);
        if (i + 1 == n) break;
        if (--next_bend == 0) {
            const double u = unit(gen);
            double turn = u < 0.1 ? 90.0 : (u < 0.5 ? 25.0 * unit(gen) : 8.0 * unit(gen));
            if (shape == Shape::twisty) turn = 25.0 + 75.0 * unit(gen);
            heading += unit(gen) < 0.5 ? turn : -turn;
            next_bend = bend_every(gen);
            if (unit(gen) < 0.05) limit = 8.3 + 14.0 * unit(gen);
        }
        r.limits_ms.push_back(limit);
        p = destination(p, heading, spacing(gen));
    }
    return r;
}

const Road& road(std::size_t n) {
    static const Road r1k = make_road(1000);
    static const Road r10k = make_road(10000);
    static const Road r100k = make_road(100000);
    return n <= 1000 ? r1k : (n <= 10000 ? r10k : r100k);
}

const Road& twisty_road() {
    static const Road r = make_road(100000, Shape::twisty);
    return r;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
long long status_kib(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
    }
    return -1;
}

// Resets the process's peak resident size (VmHWM) to its present one.
bool reset_peak_rss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

void noop_send(double, double) {}
void noop_update(const MotionSnapshot&) {}

// start_route with natural motion on `r` as a car route: copy, cycle,
// measure, plan; the copies made for it are not timed.
void plan_on(benchmark::State& state, const Road& r) {
    Mover m(noop_send, noop_update, MoverLoop::off);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<LatLon> pts = r.points;
        std::vector<double> lim = r.limits_ms;
        state.ResumeTiming();
        m.start_route(std::move(pts), 60.0, "once", true, std::move(lim));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(r.points.size()));
}

void plan_route(benchmark::State& state) {
    plan_on(state, road(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(plan_route)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same on a 100,000-point route with a bend of 25 to 100 degrees every 2
// to 6 points.
void plan_twisty_route(benchmark::State& state) {
    plan_on(state, twisty_road());
}
BENCHMARK(plan_twisty_route)->Unit(benchmark::kMillisecond);

// One route step (target speed, stop search, braking scan, point, drift,
// snapshot with ETA, both callbacks) on a 100,000-point car route.
void step_route(benchmark::State& state) {
    const Road& r = road(100000);
    Mover m(noop_send, noop_update, MoverLoop::off);
    m.start_route(r.points, 60.0, "once", true, r.limits_ms);
    std::size_t n = 0;
    for (auto _ : state) {
        detail::_step_route(m, 1.0);
        if ((++n & 1023) == 0) {
            bool restart = false;
            {
                std::lock_guard lock(m.core()->_lock);
                restart = m.core()->mode.load() != detail::Mode::route ||
                          m.core()->_traveled > m.core()->_cum.back() - 50000.0;
            }
            if (restart) {
                state.PauseTiming();
                m.start_route(r.points, 60.0, "once", true, r.limits_ms);
                state.ResumeTiming();
            }
        }
    }
}
BENCHMARK(step_route);

// Heap bytes a mover holds after start_route on a 100,000-point car route with
// road speeds, per route mode (0 once, 1 loop, 2 pingpong).
void mover_memory(benchmark::State& state) {
    const char* modes[] = {"once", "loop", "pingpong"};
    const Road& r = road(100000);
    long long held = 0;
    for (auto _ : state) {
        const long long before = g_live_bytes.load();
        std::vector<LatLon> pts = r.points;  // handed over to the mover
        std::vector<double> lim = r.limits_ms;
        {
            Mover m(noop_send, noop_update, MoverLoop::off);
            m.start_route(std::move(pts), 60.0, modes[state.range(0)], true, std::move(lim));
            held = g_live_bytes.load() - before;
        }
    }
    state.counters["held_MB"] = static_cast<double>(held) / 1e6;
}
BENCHMARK(mover_memory)->DenseRange(0, 2)->Iterations(3)->Unit(benchmark::kMillisecond);

// Heap bytes held at the highest point of start_route on a fresh mover, beyond
// what the mover keeps afterwards (its route, road speeds and plan; the points
// and road speeds handed over count as kept): the temporaries of planning. The
// resident size's rise to its peak during the call, less the heap the mover
// gained, says the same of the whole process (Linux; with the allocator's
// habits included, so it is best read from a run of this case alone). Shape 0
// is the road-like route, 1 the twisty one; 100,000 points each, as a car
// route with road speeds, run once; its time is that of one start_route on a
// fresh mover.
void plan_peak_memory(benchmark::State& state) {
    const Road& r = state.range(0) == 0 ? road(100000) : twisty_road();
    long long kept = 0;
    long long peak_above = 0;
    long long rss_peak_above = -1;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<LatLon> pts = r.points;
        std::vector<double> lim = r.limits_ms;
        auto m = std::make_unique<Mover>(noop_send, noop_update, MoverLoop::off);
        const bool rss = reset_peak_rss();
        const long long rss_before = status_kib("VmRSS");
        const long long before = g_live_bytes.load();
        g_peak_bytes.store(before);
        const long long handed =
            static_cast<long long>(malloc_usable_size(pts.data()) + malloc_usable_size(lim.data()));
        state.ResumeTiming();
        m->start_route(std::move(pts), 60.0, "once", true, std::move(lim));
        state.PauseTiming();
        const long long after = g_live_bytes.load();
        kept = after - before + handed;
        peak_above = g_peak_bytes.load() - after;
        if (rss && rss_before >= 0) {
            rss_peak_above = (status_kib("VmHWM") - rss_before) * 1024 - (after - before);
        }
        m.reset();
        state.ResumeTiming();
    }
    state.counters["kept_MB"] = static_cast<double>(kept) / 1e6;
    state.counters["peak_above_kept_MiB"] = static_cast<double>(peak_above) / (1024.0 * 1024.0);
    if (rss_peak_above >= 0) {
        state.counters["rss_peak_above_kept_MiB"] =
            static_cast<double>(rss_peak_above) / (1024.0 * 1024.0);
    }
}
BENCHMARK(plan_peak_memory)->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
