#pragma once
// The state of one mover, shared by its owner (the Mover handle) and its run
// thread through a shared_ptr, so that it outlives the thread; and the
// operations through which tests and benchmarks drive a Mover's steps with a
// dt of their own and read or set its fields.
//
// Locking: `_lock` guards every field below it except the atomics. The atomics
// (`_alive`, `mode`, `paused`, `_natural`, `_v`, `_joy_active`) are written
// only under `_lock` (except `_alive`) but read by the run loop without it to
// choose its tick; a stale value only shifts a tick. The wake signal has its
// own small mutex, never held together with `_lock`. The operations listed
// under "with `_lock` held" expect the caller to hold it; `snapshot`, `_push`
// and `_notify` take it themselves, and the callbacks always run without it.
#include "yolvara/motion/clock.hpp"
#include "yolvara/motion/geo.hpp"
#include "yolvara/motion/mover.hpp"
#include "yolvara/motion/noise.hpp"
#include "yolvara/motion/profiles.hpp"
#include "yolvara/motion/snapshot.hpp"
#include "yolvara/motion/waypoint.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yolvara::motion::detail {

enum class Mode : std::uint8_t { idle, static_, route, joystick };

// "idle", "static", "route" or "joystick".
std::string_view mode_name(Mode m);

// Wait reasons shown to the user.
inline constexpr std::string_view TRAFFIC_WAIT = "Trafikte bekliyor";
inline constexpr std::string_view REST_WAIT = "Mola veriyor";

// Lookup tables derived from `_constraints` so that a step finds the next
// stop, the braking window and the waits ahead without rescanning the list.
// Rebuilt whenever the list is replaced (and by with_state).
struct ConstraintIndex {
    const Waypoint* data = nullptr;  // the list it was built for
    std::size_t size = 0;
    std::vector<std::uint32_t> stops;  // entries whose vmax was 0, ascending
    std::vector<std::uint32_t> waits;  // entries with a wait, ascending
    std::vector<double> wait_suffix;   // wait_suffix[k]: waits[k..] summed from the right
};

struct MoverCore {
    static constexpr double ROUTE_TICK = Mover::ROUTE_TICK;
    static constexpr double JOYSTICK_TICK = Mover::JOYSTICK_TICK;
    static constexpr double STATIC_TICK = Mover::STATIC_TICK;
    static constexpr double IDLE_WAIT = 1.0;        // s, longest wait without a tick
    static constexpr double MAX_DT = 2.0;           // s, cap of a step's elapsed time
    static constexpr double MIN_DT = 0.05;          // s, shorter intervals give no step
    static constexpr double JOYSTICK_COAST = 0.05;  // m/s, released stick steps above it

    MoverCore(SendFn send, UpdateFn on_update, std::shared_ptr<Clock> clock = real_clock());

    const SendFn _send;
    const UpdateFn _on_update;
    // The run loop's time and waits; shared, so that it outlives the thread.
    const std::shared_ptr<Clock> _clock;

    // Wake signal: cuts the run loop's wait short; a signal set outside a
    // wait is remembered until the next one.
    WakeSignal _wake;

    std::atomic<bool> _alive{true};

    mutable std::mutex _lock;
    std::atomic<Mode> mode{Mode::idle};
    std::atomic<bool> paused{false};
    std::optional<LatLon> position;  // reported: with drift and offset
    std::optional<LatLon> _true;     // simulated, before drift and offset
    double _heading = 0.0;           // degrees
    std::atomic<bool> _natural{true};
    Profile _profile = PROFILES[0];
    double _speed_cap = SPEED_PRESETS[0].kmh / 3.6;  // m/s
    std::atomic<double> _v{0.0};                     // m/s
    OU _speed_noise{0.0, 1.0};
    OU _gps_e{0.0, 1.0};
    OU _gps_n{0.0, 1.0};
    double _side = 0.0;  // m to the right of the heading
    std::vector<LatLon> _base_route;
    std::optional<std::vector<double>> _base_limits;  // m/s per base segment
    std::vector<LatLon> _route;                       // the expanded cycle
    std::optional<std::vector<double>> _limits;       // m/s per cycle segment
    std::vector<double> _cum;                         // m from the cycle's start
    std::vector<Waypoint> _constraints;               // sorted by at
    std::string _route_mode = "once";
    double _traveled = 0.0;  // m in the current cycle
    // A two-point loop delivered its end B: the next step starts over from A.
    bool _end_delivered = false;
    double _waiting = 0.0;  // s still to stand
    std::string _wait_reason;
    std::size_t _seg = 0;
    double _joy_heading = 0.0;  // degrees in [0, 360)
    std::atomic<bool> _joy_active{false};
    ConstraintIndex _index;

    // --- with `_lock` held ---
    void _reset_noise(const Profile& profile, bool static_form = false);
    LatLon _reported(double dt = 0.0);
    double _eta();
    MotionSnapshot _snapshot_locked();
    void _build_cycle(const std::string& route_mode);
    // A new plan for the cycle, in `buffer`'s memory when it fits. `_cum` may
    // be short of the cycle's points (as `_build_cycle` leaves it): the
    // missing entries are measured on the way.
    std::vector<Waypoint> _plan_constraints(std::vector<Waypoint> buffer = {});
    // `_constraints` ← a new plan, in the old one's memory, and its index.
    void _replan();
    void _index_constraints();
    void _ensure_index();
    Waypoint* _next_stop();
    double _target_speed(double dt);
    std::pair<LatLon, double> _point_at(double d);
    // A "loop" or "pingpong" starts its next cycle: at distance 0, with a new plan.
    void _start_next_cycle();
    // Each step returns whether it must push afterwards.
    bool _step_route_locked(double dt);
    bool _step_joystick_locked(double dt);
    bool _step_static_locked(double dt);

    // --- taking `_lock` themselves ---
    MotionSnapshot snapshot();
    void _push();
    void _notify();

    void _signal();
    // Waits `seconds` on `_clock`, or less when woken.
    void _wait_wake(double seconds);

    // The body of the run thread; the thread's copy of `self` keeps the state
    // alive until the loop ends.
    static void _run(std::shared_ptr<MoverCore> self);
};

// Step 5 of planning: merges every entry less than 3 m beyond the last kept
// one into it (earliest position, smallest vmax, longest wait). `sorted` must
// be sorted by at.
std::vector<Waypoint> merge_waypoints(const std::vector<Waypoint>& sorted);
void merge_waypoints_in_place(std::vector<Waypoint>& sorted);

// --- a Mover driven by tests and benchmarks ---
// Each takes the mover's lock; the steps push afterwards as the run loop's do.
void _step_route(Mover& m, double dt);
void _step_joystick(Mover& m, double dt);
void _step_static(Mover& m, double dt);
void _build_cycle(Mover& m, const std::string& route_mode);
double _target_speed(Mover& m, double dt);
std::pair<LatLon, double> _point_at(Mover& m, double d);
double _eta(Mover& m);

// Runs f(MoverCore&) under the mover's lock, to read or set fields directly,
// then rebuilds the tables derived from `_constraints`.
template <class F>
decltype(auto) with_state(Mover& m, F&& f) {
    MoverCore& core = *m.core();
    std::lock_guard lock(core._lock);
    struct Reindex {
        MoverCore& c;
        ~Reindex() { c._index_constraints(); }
    } reindex{core};
    return f(core);
}

}  // namespace yolvara::motion::detail
