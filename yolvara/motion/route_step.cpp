// Stepping along a route cycle: target speed, acceleration and braking,
// stops and waits, cycle ends, and locating the point at a distance.
#include "yolvara/motion/detail/mover_core.hpp"

#include <algorithm>
#include <cmath>

namespace yolvara::motion::detail {

namespace {

bool heeds_road_speed(const Profile& p) {
    return p.name == "car" || p.name == "bike";
}

std::string_view wait_text(const Profile& p) {
    return heeds_road_speed(p) ? TRAFFIC_WAIT : REST_WAIT;
}

}  // namespace

Waypoint* MoverCore::_next_stop() {
    _ensure_index();
    // The first entry in list order with at > traveled + 0.01 and vmax exactly
    // 0. Every entry with vmax 0 is in `stops` (vmax only ever goes from 0 to
    // -1 after indexing), and the list is sorted by at, so a binary search
    // finds where to start; passed stops met after it are skipped.
    const double from = _traveled + 0.01;
    const auto& stops = _index.stops;
    auto it = std::partition_point(stops.begin(), stops.end(),
                                   [&](std::uint32_t i) { return !(_constraints[i].at > from); });
    for (; it != stops.end(); ++it) {
        Waypoint& w = _constraints[*it];
        if (w.vmax == 0.0) return &w;
    }
    return nullptr;
}

double MoverCore::_target_speed(double dt) {
    const Profile& p = _profile;
    const bool natural = _natural.load();
    double cap = _speed_cap;
    if (natural) cap = cap * (1.0 + _speed_noise.step(dt));
    if (_limits && !_limits->empty() && heeds_road_speed(p)) {
        const std::size_t seg = std::min(_seg, _limits->size() - 1);
        const double road = (*_limits)[seg] * (natural ? 1.08 : 1.0);
        // A road speed of 1 m/s or less after the factor counts as missing.
        if (road > 1.0) cap = std::min(cap, road);
    }
    if (!natural) return cap;

    double allowed = cap;
    const double v = _v.load();
    const double horizon = _traveled + std::max(p.lookahead, v * v / (2.0 * p.decel) + 5.0);
    // Entries at or behind the mover are skipped; the list is sorted by at, so
    // the scan starts at the first entry ahead and ends past the horizon.
    const double from = _traveled + 0.01;
    auto it = std::partition_point(_constraints.begin(), _constraints.end(),
                                   [&](const Waypoint& c) { return !(c.at > from); });
    for (; it != _constraints.end(); ++it) {
        const Waypoint& c = *it;
        if (c.vmax < 0.0) continue;  // a passed stop
        if (c.at > horizon) break;
        const double d = c.at - _traveled;
        const double vm = std::max(c.vmax, 0.0);
        // The highest speed from which braking at `decel` reaches vmax 1 m
        // before the constraint.
        allowed = std::min(allowed, std::sqrt(vm * vm + 2.0 * p.decel * std::max(d - 1.0, 0.0)));
    }
    return std::max(allowed, 0.5);
}

std::pair<LatLon, double> MoverCore::_point_at(double d) {
    const std::size_t n = _route.size();
    if (n == 0) return {_true.value_or(LatLon{}), _heading};
    if (n == 1) return {_route[0], _heading};
    std::size_t i = std::min(std::max<std::size_t>(_seg, 1), n - 1);
    while (i > 1 && _cum[i - 1] > d) --i;
    while (i < n - 1 && _cum[i] < d) ++i;
    _seg = i - 1;
    const LatLon a = _route[i - 1];
    const LatLon b = _route[i];
    const double length = _cum[i] - _cum[i - 1];
    const double t = length == 0.0 ? 0.0 : (d - _cum[i - 1]) / length;
    // Linear in degrees within a segment (the short way across the
    // antimeridian); the segment lengths are great-circle.
    return {interpolate(a, b, t), bearing_deg(a, b)};
}

void MoverCore::_start_next_cycle() {
    _traveled = 0.0;
    _seg = 0;
    _replan();
}

bool MoverCore::_step_route_locked(double dt) {
    bool finished = false;
    if (paused.load() || _route.empty() || _cum.empty() || mode.load() != Mode::route) return false;
    const Profile& p = _profile;
    const bool natural = _natural.load();
    const double total = _cum.back();

    bool restarted = false;
    if (_end_delivered) {
        // A two-point loop stood on its end B for one step; the next cycle
        // starts over from A, without moving in this step.
        _end_delivered = false;
        _start_next_cycle();
        restarted = true;
    } else if (_waiting > 0.0) {
        // Standing at a stop: no advance, no wobble.
        _waiting = std::max(0.0, _waiting - dt);
        _v.store(0.0);
        if (_waiting == 0.0) _wait_reason.clear();
    } else {
        const double v_target = _target_speed(dt);
        double v = _v.load();
        if (natural) {
            if (v < v_target) {
                v = std::min(v_target, v + p.accel * dt);
            } else {
                v = std::max(v_target, v - p.decel * 1.6 * dt);
            }
        } else {
            v = v_target;
        }
        _v.store(v);
        double step = v * dt;
        Waypoint* next = _next_stop();
        if (next != nullptr && _traveled + step >= next->at - 0.75) {
            // Arrival: the step ends exactly on the stop, at a standstill.
            step = std::max(0.0, next->at - _traveled);
            _v.store(0.0);
            if (next->wait != 0.0) {
                _waiting = next->wait;
                _wait_reason = std::string(wait_text(p));
            }
            next->vmax = -1.0;
        } else if (next == nullptr && !natural && _traveled + step >= total) {
            step = total - _traveled;
        }
        _traveled = _traveled + step;
    }

    if (!restarted && _traveled >= total - 0.5 && _waiting == 0.0) {
        if (_route_mode == "loop" || _route_mode == "pingpong") {
            if (_route_mode == "loop" && _route.size() == 2 && _route.front() != _route.back()) {
                // A loop of two points does not close on its start: its end B
                // is delivered in this step, and the next starts over from A.
                _traveled = total;
                _end_delivered = true;
            } else {
                _start_next_cycle();
            }
        } else {
            _traveled = total;
            finished = true;
        }
    }

    const auto [point, bearing] = _point_at(_traveled);
    _true = point;
    if (_v.load() > 0.2) _heading = bearing;
    position = _reported(dt);  // still "route": the sideways offset applies
    if (finished) {
        mode.store(Mode::static_);
        _v.store(0.0);
    }
    return true;
}

}  // namespace yolvara::motion::detail
