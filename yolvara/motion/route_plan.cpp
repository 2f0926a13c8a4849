// Building a route cycle and planning its corners, stops, rests and end stop.
#include "yolvara/motion/detail/mover_core.hpp"
#include "yolvara/motion/random.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <deque>
#include <limits>

namespace yolvara::motion::detail {

namespace {

// Empties v and gives it room for `need` elements: in its own buffer when that
// fits, else in a new one allocated once the old is freed (so the two are
// never held at once). A buffer far larger than needed is dropped, so that a
// short route does not keep a long one's memory.
template <class T>
void reuse_for(std::vector<T>& v, std::size_t need) {
    if (v.capacity() < need || v.capacity() > 2 * need + 1024) std::vector<T>().swap(v);
    v.clear();
    v.reserve(need);
}

// The trigonometry of the points planning looks at. A point's neighbours
// behind and ahead lie within a few metres of it, so a small ring indexed by
// point holds them while the planner walks the cycle, and each point's sine
// and cosine are computed once (one that fell out of the ring is computed
// again, with the same result). It stands in for a table over every point.
class TrigRing {
  public:
    explicit TrigRing(const std::vector<LatLon>& pts) : _pts(pts) {}

    // By value: a later call may reuse the slot.
    detail::PointTrig operator[](std::size_t x) {
        Slot& s = _slots[x % SLOTS];
        if (s.index != x) s = Slot{x, detail::trig_of(_pts[x])};
        return s.trig;
    }

  private:
    static constexpr std::size_t SLOTS = 512;
    struct Slot {
        std::size_t index = std::numeric_limits<std::size_t>::max();
        detail::PointTrig trig;
    };
    const std::vector<LatLon>& _pts;
    std::array<Slot, SLOTS> _slots{};
};

// A bearing vector with sin and cos of the longitude difference replaced by
// their Taylor polynomials (exact to ~1e-17 relative for |dλ| <= 1e-3): good
// only for the angle filter below, never for a result.
inline detail::BearingVector rough_bearing_vector(LatLon a, const detail::PointTrig& ta, LatLon b,
                                                  const detail::PointTrig& tb) {
    const double d = radians(b.lon) - radians(a.lon);
    if (!(std::fabs(d) <= 1e-3)) return detail::bearing_vector(a, ta, b, tb);
    const double d2 = d * d;
    const double s = d * (1.0 - d2 * (1.0 / 6.0) * (1.0 - d2 * 0.05));
    const double c = 1.0 - d2 * 0.5 * (1.0 - d2 * (1.0 / 12.0));
    return {s * tb.cos_phi, ta.cos_phi * tb.sin_phi - ta.sin_phi * tb.cos_phi * c};
}

// Whether the angle between two bearing vectors is certainly below 11.9°, so
// that the exact turn angle (from the bearings as degrees) is below 12° and
// the costly exact bearings can be skipped without changing any result. The
// vectors' absolute rounding error is about 1e-16; requiring lengths above
// 1e-9 keeps the angle error below 1e-5°, far inside the 0.1° margin. Shorter
// or degenerate vectors (and NaN) fall through to the exact computation.
bool clearly_under_corner_angle(const detail::BearingVector& a, const detail::BearingVector& b) {
    static const double cos2_limit = [] {
        const double c = std::cos(radians(11.9));
        return c * c;
    }();
    const double na = a.y * a.y + a.x * a.x;
    const double nb = b.y * b.y + b.x * b.x;
    if (!(na > 1e-18 && nb > 1e-18)) return false;
    const double dot = a.y * b.y + a.x * b.x;
    return dot > 0.0 && dot * dot > cos2_limit * (na * nb);
}

}  // namespace

void MoverCore::_build_cycle(const std::string& route_mode) {
    // The cycle is built in the buffers of the previous one where they fit (a
    // new route costs no fresh pages then), with room for what the mode
    // appends so that no vector doubles its capacity.
    const bool pingpong = route_mode == "pingpong";
    const std::size_t n_base = _base_route.size();
    std::vector<LatLon>& pts = _route;
    reuse_for(pts, n_base + (pingpong ? n_base : 1));
    pts.assign(_base_route.begin(), _base_route.end());
    if (_base_limits && !_base_limits->empty()) {
        if (!_limits) _limits.emplace();
        const std::size_t m = _base_limits->size();
        reuse_for(*_limits, m + (pingpong ? m : 1));
        _limits->assign(_base_limits->begin(), _base_limits->end());
    } else {
        _limits.reset();
    }
    std::optional<std::vector<double>>& lim = _limits;

    if (route_mode == "loop") {
        // A closing segment only for 3+ points whose ends lie more than 1 m apart.
        if (pts.size() > 2 && distance_m(pts.front(), pts.back()) > 1.0) {
            pts.push_back(pts.front());
            if (lim) lim->push_back(lim->back());
        }
    } else if (pingpong) {
        // A, B, C becomes A, B, C, B, A; limits l1, l2 become l1, l2, l2, l1.
        if (!pts.empty()) {
            const std::size_t n = pts.size();
            for (std::size_t i = n - 1; i-- > 0;) pts.push_back(pts[i]);
        }
        if (lim) {
            const std::size_t m = lim->size();
            for (std::size_t i = m; i-- > 0;) lim->push_back((*lim)[i]);
        }
    }
    _route_mode = route_mode;

    // Planning measures the cycle as it walks it (each point's trigonometry
    // serves both); `_cum` gets its full room here.
    reuse_for(_cum, _route.size());
    _replan();
}

void MoverCore::_replan() {
    std::vector<Waypoint> old;
    old.swap(_constraints);
    _constraints = _plan_constraints(std::move(old));
    _index_constraints();
}

std::vector<Waypoint> MoverCore::_plan_constraints(std::vector<Waypoint> buffer) {
    const Profile& p = _profile;
    std::vector<double>& cum = _cum;
    const std::vector<LatLon>& pts = _route;
    const std::size_t n = pts.size();
    const bool natural = _natural.load();
    TrigRing trig(pts);
    // `cum` holds `measured` entries; measure_to(x) measures the cycle up to
    // point x and a few points beyond, within the ring's reach.
    std::size_t measured = std::min(cum.size(), n);
    if (measured < n) cum.resize(n);
    if (measured == 0 && n > 0) cum[measured++] = 0.0;
    const auto measure_to = [&](std::size_t x) {
        const std::size_t last = std::min(n - 1, x + 32);
        detail::PointTrig prev = trig[measured - 1];
        for (; measured <= last; ++measured) {
            const std::size_t m = measured;
            const detail::PointTrig t = trig[m];
            cum[m] = cum[m - 1] + detail::distance_m(pts[m - 1], prev, pts[m], t);
            prev = t;
        }
    };

    // The bearing toward the neighbour ahead of a point is usually the bearing
    // from the neighbour behind of a later point; a small ring remembers it.
    struct Ahead {
        std::size_t from = std::numeric_limits<std::size_t>::max();
        std::size_t to = 0;
        detail::BearingVector rough;
        double bearing = std::numeric_limits<double>::quiet_NaN();  // NaN: not yet computed
    };
    std::array<Ahead, 64> ahead{};
    const auto bearing_of = [&](Ahead& a) {
        if (std::isnan(a.bearing)) {
            a.bearing = detail::bearing_deg(
                detail::bearing_vector(pts[a.from], trig[a.from], pts[a.to], trig[a.to]));
        }
        return a.bearing;
    };

    // In blocks, so that a long list grows without copying itself.
    std::deque<Waypoint> corners;
    // The neighbour behind (j) is the last point at least 8 m before i, else
    // the first; the one ahead (k) the first at least 8 m after i, else the
    // last. As i moves on, neither moves back (cum never decreases), so each
    // search resumes where the last one ended.
    std::size_t j = 0;
    std::size_t k = 1;
    for (std::size_t i = 1; i + 1 < n; ++i) {
        while (j + 1 < i && !(cum[i] - cum[j + 1] < 8.0)) ++j;
        k = std::max(k, i + 1);
        if (k >= measured) measure_to(k);
        while (k < n - 1 && cum[k] - cum[i] < 8.0) {
            if (++k >= measured) measure_to(k);
        }
        const double behind = cum[i] - cum[j];
        const double front = cum[k] - cum[i];
        if (behind < 0.5 || front < 0.5) continue;

        const detail::PointTrig ti = trig[i];
        Ahead in = ahead[j % ahead.size()];
        if (in.from != j || in.to != i) {
            in = Ahead{j, i, rough_bearing_vector(pts[j], trig[j], pts[i], ti)};
        }
        Ahead& out = ahead[i % ahead.size()];
        out = Ahead{i, k, rough_bearing_vector(pts[i], ti, pts[k], trig[k])};
        if (clearly_under_corner_angle(in.rough, out.rough)) continue;

        const double angle = turn_angle(bearing_of(in), bearing_of(out));
        if (angle < 12.0) continue;
        const double arc = 2.0 * std::min(behind, front);
        const double radius = std::max(arc / std::max(radians(angle), 0.05), 2.0);
        const double vmax = std::max(p.min_corner, std::sqrt(p.lateral * radius));
        double wait = 0.0;
        if (natural && angle >= p.stop_turn_angle) {
            if (random_uniform01() < p.stop_chance) {
                wait = random_uniform(p.stop_range.lo, p.stop_range.hi);
            }
        }
        corners.push_back(Waypoint{cum[i], wait != 0.0 ? 0.0 : vmax, wait});
    }
    if (measured < n) measure_to(n - 1);
    const double total = cum.empty() ? 0.0 : cum.back();

    std::vector<Waypoint> pauses;
    if (natural && p.pause_chance != 0.0 && p.pause_every.hi > 0.0) {
        double d = random_uniform(p.pause_every.lo, p.pause_every.hi);
        while (d < total - 20.0) {
            if (random_uniform01() < p.pause_chance) {
                pauses.push_back(
                    Waypoint{d, 0.0, random_uniform(p.pause_range.lo, p.pause_range.hi)});
            }
            d = d + random_uniform(p.pause_every.lo, p.pause_every.hi);
        }
    }

    // Corners come in order of cum and pauses in order of d, so a stable merge
    // (a corner before a pause at the same at) is the stable sort by at; the
    // end stop sorts last (nothing lies beyond it).
    std::vector<Waypoint> sorted = std::move(buffer);
    reuse_for(sorted, corners.size() + pauses.size() + 1);
    std::size_t q = 0;
    for (const Waypoint& c : corners) {
        while (q < pauses.size() && pauses[q].at < c.at) sorted.push_back(pauses[q++]);
        sorted.push_back(c);
    }
    sorted.insert(sorted.end(), pauses.begin() + static_cast<std::ptrdiff_t>(q), pauses.end());
    sorted.push_back(Waypoint{total, 0.0, 0.0});
    const auto by_at = [](const Waypoint& a, const Waypoint& b) { return a.at < b.at; };
    if (!std::is_sorted(sorted.begin(), sorted.end(), by_at)) {
        std::stable_sort(sorted.begin(), sorted.end(), by_at);
    }
    merge_waypoints_in_place(sorted);
    return sorted;
}

void merge_waypoints_in_place(std::vector<Waypoint>& list) {
    std::size_t kept = 0;
    for (std::size_t r = 0; r < list.size(); ++r) {
        const Waypoint w = list[r];
        if (kept > 0 && w.at - list[kept - 1].at < 3.0) {
            const Waypoint last = list[kept - 1];
            list[kept - 1] =
                Waypoint{last.at, std::min(last.vmax, w.vmax), std::max(last.wait, w.wait)};
        } else {
            list[kept++] = w;
        }
    }
    list.resize(kept);
    if (list.capacity() > kept + kept / 4 + 16) list.shrink_to_fit();
}

std::vector<Waypoint> merge_waypoints(const std::vector<Waypoint>& sorted) {
    std::vector<Waypoint> out = sorted;
    merge_waypoints_in_place(out);
    return out;
}

void MoverCore::_index_constraints() {
    ConstraintIndex& x = _index;
    std::size_t stops = 0;
    std::size_t waits = 0;
    for (const Waypoint& w : _constraints) {
        stops += w.vmax == 0.0;
        waits += w.wait != 0.0;
    }
    reuse_for(x.stops, stops);
    reuse_for(x.waits, waits);
    for (std::size_t i = 0; i < _constraints.size(); ++i) {
        if (_constraints[i].vmax == 0.0) x.stops.push_back(static_cast<std::uint32_t>(i));
        if (_constraints[i].wait != 0.0) x.waits.push_back(static_cast<std::uint32_t>(i));
    }
    x.wait_suffix.assign(x.waits.size() + 1, 0.0);
    for (std::size_t k = x.waits.size(); k-- > 0;) {
        x.wait_suffix[k] = _constraints[x.waits[k]].wait + x.wait_suffix[k + 1];
    }
    x.stops.shrink_to_fit();
    x.waits.shrink_to_fit();
    x.data = _constraints.data();
    x.size = _constraints.size();
}

void MoverCore::_ensure_index() {
    if (_index.data != _constraints.data() || _index.size != _constraints.size()) {
        _index_constraints();
    }
}

}  // namespace yolvara::motion::detail
