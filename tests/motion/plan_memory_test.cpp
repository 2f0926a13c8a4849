// Planning a long route holds little beside the plan it keeps: at its peak,
// the heap holds at most 2 MiB more than the mover keeps afterwards. The heap
// is counted by this program's own operator new, so these tests have an
// executable of their own.
#include "yolvara/motion/detail/mover_core.hpp"
#include "yolvara/motion/mover.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

namespace {

// Bytes requested and not yet freed, and their highest value since reset.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
// Each block carries its size in front of it.
constexpr std::size_t HEADER = alignof(std::max_align_t);

}  // namespace

// The replacements below pair malloc with free through the size header, which
// GCC's checks of new and delete cannot follow.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif

void* operator new(std::size_t size) {
    void* raw = std::malloc(size + HEADER);
    if (raw == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(raw) = size;
    const std::size_t live = g_live.fetch_add(size) + size;
    std::size_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return static_cast<char*>(raw) + HEADER;
}
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    void* raw = static_cast<char*>(p) - HEADER;
    g_live.fetch_sub(*static_cast<std::size_t*>(raw));
    std::free(raw);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace yolvara::motion {
namespace {

using detail::MoverCore;

constexpr std::size_t MAX_ABOVE_KEPT = 2 * 1024 * 1024;

struct Road {
    std::vector<LatLon> points;
    std::vector<double> limits_ms;
};

// 100,000 points 5 to 20 m apart, turning by 25 to 100 degrees every 2 to 6
// points, with a road speed per segment.
Road twisty_road() {
    std::mt19937_64 gen(2024);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> bend_every(2, 6);
    Road r;
    LatLon p{41.0, 29.0};
    double heading = 40.0;
    int next_bend = bend_every(gen);
    while (r.points.size() < 100000) {
        r.points.push_back(p);
        if (--next_bend == 0) {
            const double turn = 25.0 + 75.0 * unit(gen);
            heading += unit(gen) < 0.5 ? turn : -turn;
            next_bend = bend_every(gen);
        }
        p = destination(p, heading, 5.0 + 15.0 * unit(gen));
    }
    r.limits_ms.assign(r.points.size() - 1, 13.9);
    return r;
}

// The heap's peak during f() above what is live after it.
template <class F>
std::size_t peak_above_kept(F&& f) {
    g_peak.store(g_live.load());
    f();
    return g_peak.load() - g_live.load();
}

TEST(motion_plan_memory, PlanningALongTwistyRouteHoldsLittleBesideThePlan) {
    const Road road = twisty_road();
    for (const char* mode : {"once", "loop", "pingpong"}) {
        SCOPED_TRACE(mode);
        Road r = road;  // handed over to the mover, before the count
        Mover m([](double, double) {}, [](const MotionSnapshot&) {}, MoverLoop::off);
        const std::size_t above = peak_above_kept(
            [&] { m.start_route(std::move(r.points), 60.0, mode, true, std::move(r.limits_ms)); });
        EXPECT_LE(above, MAX_ABOVE_KEPT);
        const std::size_t corners =
            detail::with_state(m, [](MoverCore& c) { return c._constraints.size(); });
        EXPECT_GT(corners, 20000u);  // the route is as twisty as meant

        // A new cycle plans again, in place of the old plan.
        const std::size_t replan = detail::with_state(
            m, [](MoverCore& c) { return peak_above_kept([&] { c._replan(); }); });
        EXPECT_LE(replan, MAX_ABOVE_KEPT);
    }
}

}  // namespace
}  // namespace yolvara::motion
