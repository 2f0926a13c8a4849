/*
 * Advances the true point in timed steps and derives the reported one from it. The run loop picks
 * a tick from the mode, waits on the clock and performs the step under the lock; when a step asks
 * for delivery, the position is sent after the lock is released. Snapshots read the same state
 * under that lock.
 */
#include "yolvara/motion/detail/mover_core.hpp"

#include "yolvara/motion/random.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace yolvara::motion::detail {

std::string_view mode_name(Mode m) {
    switch (m) {
        case Mode::idle:
            return "idle";
        case Mode::static_:
            return "static";
        case Mode::route:
            return "route";
        case Mode::joystick:
            return "joystick";
    }
    return "idle";
}

MoverCore::MoverCore(SendFn send, UpdateFn on_update, std::shared_ptr<Clock> clock)
    : _send(std::move(send)), _on_update(std::move(on_update)), _clock(std::move(clock)) {}

void MoverCore::_reset_noise(const Profile& profile, bool static_form) {
    const double sigma = profile.gps_sigma * (static_form ? 0.6 : 1.0);
    _gps_e = OU(sigma, profile.gps_tau);
    _gps_n = OU(sigma, profile.gps_tau);
    _speed_noise = OU(profile.speed_sigma, profile.speed_tau);
    _side = profile.side_offset * random_uniform(0.6, 1.3);
}

// Adds drift and side shift to a copy of _true, so neither builds up in the movement. A dt of 0
// reads the current drift without advancing it.
LatLon MoverCore::_reported(double dt) {
    const LatLon t = _true.value_or(LatLon{});
    if (!_natural.load()) return t;
    double e = 0.0;
    double n = 0.0;
    if (dt != 0.0) {
        e = _gps_e.step(dt);
        n = _gps_n.step(dt);
    } else {
        e = _gps_e.x;
        n = _gps_n.x;
    }
    const Mode m = mode.load();
    if (m == Mode::route || m == Mode::joystick) {
        // Heading 0 (north) shifts the point east: to the right of travel.
        const double r = radians(_heading + 90.0);
        e = e + std::sin(r) * _side;
        n = n + std::cos(r) * _side;
    }
    return offset_m(t, e, n);
}

double MoverCore::_eta() {
    // The index holds positions in _constraints, so it is brought up to date before use.
    _ensure_index();
    const double remaining = (_cum.empty() ? 0.0 : _cum.back()) - _traveled;
    // An average below the cap allows for slowing: a car at 60 km/h counts as 12 m/s, so 1200 m
    // take 100 s.
    const double avg = _speed_cap * (_profile.name == "car" ? 0.72 : 0.92);
    // Waits of the entries that lie beyond the mover (at > traveled); entries
    // without a wait add nothing. Up to a few dozen are summed front to back as
    // written; beyond that the precomputed sum from the right stands in, which
    // can differ only in the last bits.
    const auto& waits = _index.waits;
    // Binary search works because _constraints is sorted by at and the index keeps that order.
    const auto first = std::partition_point(waits.begin(), waits.end(), [&](std::uint32_t i) {
        return !(_constraints[i].at > _traveled);
    });
    const auto ahead = static_cast<std::size_t>(waits.end() - first);
    double sum = 0.0;
    if (ahead <= 32) {
        for (auto it = first; it != waits.end(); ++it) sum += _constraints[*it].wait;
    } else {
        sum = _index.wait_suffix[static_cast<std::size_t>(first - waits.begin())];
    }
    // Waits ahead count at 60 percent, so 10 s adds 6 s, while the wait in progress counts in
    // full.
    const double stops = 0.6 * sum;
    return remaining / std::max(avg, 0.3) + stops + _waiting;
}

MotionSnapshot MoverCore::_snapshot_locked() {
    MotionSnapshot s;
    const Mode m = mode.load();
    s.mode = std::string(mode_name(m));
    s.paused = paused.load();
    s.position = position;
    s.speed = round_decimals_half_even(_v.load() * 3.6, 1);
    s.heading = static_cast<std::int64_t>(round_half_even(_heading));
    if (m == Mode::route && !_cum.empty()) {
        s.route = RouteSnapshot{_traveled, _cum.back(), _eta(),
                                static_cast<std::int64_t>(round_half_even(_waiting)), _wait_reason};
    }
    if (m == Mode::joystick) s.joystick = JoystickSnapshot{_joy_heading, _joy_active.load()};
    return s;
}

MotionSnapshot MoverCore::snapshot() {
    std::lock_guard lock(_lock);
    return _snapshot_locked();
}

// Copies the point and releases the lock before sending, so a slow send holds up no command. With
// no position it only notifies; the snapshot is taken afterwards and may already be newer.
void MoverCore::_push() {
    std::optional<LatLon> p;
    {
        std::lock_guard lock(_lock);
        p = position;
    }
    if (p && _send) _send(p->lat, p->lon);
    _notify();
}

void MoverCore::_notify() {
    MotionSnapshot s = snapshot();
    if (_on_update) _on_update(s);
}

void MoverCore::_signal() {
    _wake.signal();
}

void MoverCore::_wait_wake(double seconds) {
    // Rounded up to the clock's unit, as a condition variable's wait_for does.
    _clock->wait_for(_wake,
                     std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(seconds)));
}

bool MoverCore::_step_static_locked(double dt) {
    // A still point without natural motion has nothing new to deliver.
    if (mode.load() != Mode::static_ || !_true || !_natural.load()) return false;
    position = _reported(dt);
    return true;
}

bool MoverCore::_step_joystick_locked(double dt) {
    if (!_true || mode.load() != Mode::joystick) return false;
    const double target = _joy_active.load() ? _speed_cap : 0.0;
    double v = _v.load();
    if (_natural.load()) {
        if (v < target) {
            v = std::min(v + _profile.accel * dt, target);
        } else {
            // Slowing is half again as hard as the planning deceleration: in a 0.25 s step walk
            // loses 0.3375 m/s but gains only 0.15. The max stops it at target.
            v = std::max(v - _profile.decel * 1.5 * dt, target);
        }
    } else {
        v = target;
    }
    _v.store(v);
    if (v > 0.0) {
        _heading = _joy_heading;
        _true = destination(*_true, _heading, v * dt);
    }
    position = _reported(dt);
    return true;
}

void MoverCore::_run(std::shared_ptr<MoverCore> self) {
    MoverCore& c = *self;
    Clock& clock = *c._clock;
    auto last = clock.now();
    while (c._alive.load()) {
        const Mode m = c.mode.load();
        double tick = 0.0;
        if (m == Mode::route && !c.paused.load()) {
            tick = ROUTE_TICK;
        } else if (m == Mode::joystick && (c._joy_active.load() || c._v.load() > JOYSTICK_COAST)) {
            // After release the loop keeps ticking until the coasting speed has died down, then
            // idles.
            tick = JOYSTICK_TICK;
        } else if (m == Mode::static_ && c._natural.load()) {
            tick = STATIC_TICK;
        }
        if (tick == 0.0) {
            // Idle: the clock restarts, so the first step after a command
            // comes a full tick later, never with the idle time as its dt.
            c._wait_wake(IDLE_WAIT);
            last = clock.now();
            continue;
        }
        // A signal can end the wait early, so dt is measured rather than taken from tick.
        c._wait_wake(tick);
        if (!c._alive.load()) break;  // shut down during the wait: no further step
        const auto now = clock.now();
        // The cap keeps a stalled process from jumping far ahead in one step.
        const double dt = std::min(std::chrono::duration<double>(now - last).count(), MAX_DT);
        last = now;
        if (dt < MIN_DT) continue;  // the interval is dropped, not carried over
        bool deliver = false;
        {
            std::lock_guard lock(c._lock);
            // Read again under the lock, since a command may have changed the mode during the
            // wait.
            switch (c.mode.load()) {
                case Mode::route:
                    deliver = c._step_route_locked(dt);
                    break;
                case Mode::joystick:
                    deliver = c._step_joystick_locked(dt);
                    break;
                case Mode::static_:
                    deliver = c._step_static_locked(dt);
                    break;
                case Mode::idle:
                    break;
            }
        }
        if (deliver) c._push();
    }
}

}  // namespace yolvara::motion::detail
