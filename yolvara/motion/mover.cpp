/*
 * Commands change the shared core under its lock and deliver only after releasing it, since the
 * delivery calls take the lock themselves. Those that place the point push it at once; others only
 * notify, or leave the news to the next step. A separate signal wakes the run loop where a change
 * should not wait for the current tick to end.
 */
#include "yolvara/motion/mover.hpp"

#include "yolvara/motion/detail/mover_core.hpp"
#include "yolvara/motion/geo.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace yolvara::motion {

using detail::Mode;
using detail::MoverCore;

namespace {

// Converts to m/s with a floor of 0.5 km/h, so that zero or a negative speed still gives a
// positive cap: 18 gives 5.0, 0 gives about 0.14.
double cap_ms(double speed_kmh) {
    return std::max(speed_kmh, 0.5) / 3.6;
}

}  // namespace

Mover::Mover(SendFn send, UpdateFn on_update, MoverLoop loop, std::shared_ptr<Clock> clock)
    : _core(std::make_shared<MoverCore>(std::move(send), std::move(on_update), std::move(clock))) {
    if (loop == MoverLoop::run) {
        std::thread(&MoverCore::_run, _core).detach();
    } else {
        _core->_alive.store(false);
    }
}

// Does not wait for the detached thread: a callback under way may still be running when this
// returns, so what the callbacks use has to outlive it.
Mover::~Mover() {
    shutdown();
}

void Mover::teleport(double lat, double lon, bool natural) {
    MoverCore& c = *_core;
    {
        std::lock_guard lock(c._lock);
        c.mode.store(Mode::static_);
        c.paused.store(false);
        c._natural.store(natural);
        c._true = LatLon{lat, lon};
        c._v.store(0.0);
        // Standing still uses the walk profile's drift, whatever moved before; this comes before
        // _reported, which reads the fresh noise.
        c._reset_noise(PROFILES[0], true);
        c.position = c._reported();
    }
    c._push();
    c._signal();
}

void Mover::start_route(std::vector<LatLon> points, double speed_kmh, std::string route_mode,
                        bool natural, std::optional<std::vector<double>> limits_ms) {
    // Callers refuse shorter routes; one point has no first segment to face.
    if (points.size() < 2) return;
    MoverCore& c = *_core;
    {
        std::lock_guard lock(c._lock);
        c._natural.store(natural);
        c._speed_cap = cap_ms(speed_kmh);
        c._profile = profile_for_speed(speed_kmh);
        // Four points need exactly three limits; another count drops them all. Tested before
        // points is moved from, as its size is read here.
        const bool limits_fit =
            limits_ms && !limits_ms->empty() && limits_ms->size() + 1 == points.size();
        c._base_route = std::move(points);
        c._base_limits = limits_fit ? std::move(limits_ms) : std::nullopt;
        // Needs _natural, _profile and the base route set above, because planning derives the
        // corners and stops from them.
        c._build_cycle(route_mode);
        c._traveled = 0.0;
        c._end_delivered = false;
        c._v.store(0.0);
        c._waiting = 0.0;
        c._wait_reason.clear();
        c._seg = 0;
        c._reset_noise(c._profile);
        c.mode.store(Mode::route);
        c.paused.store(false);
        c._true = c._route[0];
        c._heading = bearing_deg(c._route[0], c._route[1]);
        c.position = c._reported();
    }
    c._push();
    c._signal();
}

void Mover::set_speed(double speed_kmh) {
    MoverCore& c = *_core;
    std::lock_guard lock(c._lock);
    c._speed_cap = cap_ms(speed_kmh);
    // The new cap replaces the old at once, but planned corners and stops are not replanned here,
    // and a joystick run keeps its profile.
    if (c.mode.load() == Mode::route) c._profile = profile_for_speed(speed_kmh);
}

void Mover::pause(bool paused) {
    MoverCore& c = *_core;
    {
        std::lock_guard lock(c._lock);
        c.paused.store(paused);
    }
    c._notify();
    c._signal();
}

void Mover::joystick(double heading, bool active, double speed_kmh) {
    MoverCore& c = *_core;
    {
        std::lock_guard lock(c._lock);
        if (!c._true) return;
        // Entering from another mode starts from rest; repeated calls keep the speed reached, so a
        // held stick does not restart the acceleration.
        if (c.mode.load() != Mode::joystick) {
            c._v.store(0.0);
            c._profile = profile_for_speed(speed_kmh);
        }
        c.mode.store(Mode::joystick);
        c._joy_heading = floor_mod(heading, 360.0);
        c._joy_active.store(active);
        c._speed_cap = cap_ms(speed_kmh);
    }
    c._signal();
}

void Mover::stop() {
    MoverCore& c = *_core;
    {
        std::lock_guard lock(c._lock);
        const Mode m = c.mode.load();
        // The true point is kept, so any drift goes on around where the movement ended; idle stays
        // idle.
        if (m == Mode::route || m == Mode::joystick) c.mode.store(Mode::static_);
        c.paused.store(false);
        c._v.store(0.0);
    }
    c._notify();
}

void Mover::forget() {
    MoverCore& c = *_core;
    {
        std::lock_guard lock(c._lock);
        c.mode.store(Mode::idle);
        c.position.reset();
        c._true.reset();
        c.paused.store(false);
    }
    c._notify();
}

void Mover::shutdown() {
    // Cleared before the signal, so that the woken loop sees it and ends.
    _core->_alive.store(false);
    _core->_signal();
}

MotionSnapshot Mover::snapshot() const {
    return _core->snapshot();
}

std::optional<LatLon> Mover::position() const {
    std::lock_guard lock(_core->_lock);
    return _core->position;
}

namespace detail {

// Steps by hand with the caller's dt, without the limits _run puts on it.
void _step_route(Mover& m, double dt) {
    MoverCore& c = *m.core();
    bool deliver = false;
    {
        std::lock_guard lock(c._lock);
        deliver = c._step_route_locked(dt);
    }
    if (deliver) c._push();
}

void _step_joystick(Mover& m, double dt) {
    MoverCore& c = *m.core();
    bool deliver = false;
    {
        std::lock_guard lock(c._lock);
        deliver = c._step_joystick_locked(dt);
    }
    if (deliver) c._push();
}

void _step_static(Mover& m, double dt) {
    MoverCore& c = *m.core();
    bool deliver = false;
    {
        std::lock_guard lock(c._lock);
        deliver = c._step_static_locked(dt);
    }
    if (deliver) c._push();
}

void _build_cycle(Mover& m, const std::string& route_mode) {
    MoverCore& c = *m.core();
    std::lock_guard lock(c._lock);
    c._build_cycle(route_mode);
}

double _target_speed(Mover& m, double dt) {
    MoverCore& c = *m.core();
    std::lock_guard lock(c._lock);
    return c._target_speed(dt);
}

std::pair<LatLon, double> _point_at(Mover& m, double d) {
    MoverCore& c = *m.core();
    std::lock_guard lock(c._lock);
    return c._point_at(d);
}

double _eta(Mover& m) {
    MoverCore& c = *m.core();
    std::lock_guard lock(c._lock);
    return c._eta();
}

}  // namespace detail

}  // namespace yolvara::motion
