#pragma once
// Shared fixtures of the motion tests: a thread-safe recorder of deliveries
// and builders of simple routes.
#include "yolvara/motion/detail/mover_core.hpp"
#include "yolvara/motion/mover.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace yolvara::motion::testing {

// Records every send and on_update, from any thread, with the time of
// `clock` (the mover's). Movers get callbacks that share ownership of it, so
// a run thread that outlives a test still writes into live memory.
class Recorder : public std::enable_shared_from_this<Recorder> {
  public:
    struct Send {
        LatLon at;
        Clock::time_point when;
    };
    struct Update {
        MotionSnapshot snapshot;
        Clock::time_point when;
    };

    explicit Recorder(std::shared_ptr<Clock> clock = real_clock()) : _clock(std::move(clock)) {}

    SendFn send_fn() {
        auto self = shared_from_this();
        return [self](double lat, double lon) {
            std::lock_guard lock(self->_mutex);
            self->_sends.push_back({LatLon{lat, lon}, self->_clock->now()});
            self->_changed.notify_all();
        };
    }
    UpdateFn update_fn() {
        auto self = shared_from_this();
        return [self](const MotionSnapshot& s) {
            std::lock_guard lock(self->_mutex);
            self->_updates.push_back({s, self->_clock->now()});
            self->_changed.notify_all();
        };
    }

    std::vector<Send> sends() const {
        std::lock_guard lock(_mutex);
        return _sends;
    }
    std::vector<Update> updates() const {
        std::lock_guard lock(_mutex);
        return _updates;
    }
    std::size_t send_count() const {
        std::lock_guard lock(_mutex);
        return _sends.size();
    }
    std::size_t update_count() const {
        std::lock_guard lock(_mutex);
        return _updates.size();
    }
    void clear() {
        std::lock_guard lock(_mutex);
        _sends.clear();
        _updates.clear();
    }
    // Waits until at least n sends were recorded; false on time-out.
    bool wait_sends(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, timeout, [&] { return _sends.size() >= n; });
    }
    bool wait_updates(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, timeout, [&] { return _updates.size() >= n; });
    }

  private:
    const std::shared_ptr<Clock> _clock;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Send> _sends;
    std::vector<Update> _updates;
};

// A mover with its recorder, both on `clock`; the loop is off unless asked for.
struct Rig {
    std::shared_ptr<Recorder> rec;
    Mover mover;
    explicit Rig(MoverLoop loop = MoverLoop::off,
                 const std::shared_ptr<Clock>& clock = real_clock())
        : rec(std::make_shared<Recorder>(clock)),
          mover(rec->send_fn(), rec->update_fn(), loop, clock) {}
};

inline constexpr LatLon ORIGIN{41.0, 29.0};

// Points from `start` along `bearing`, `spacing_m` apart.
inline std::vector<LatLon> straight(std::size_t points, double spacing_m, double bearing = 0.0,
                                    LatLon start = ORIGIN) {
    std::vector<LatLon> out{start};
    while (out.size() < points) out.push_back(destination(out.back(), bearing, spacing_m));
    return out;
}

// A start point, a corner `leg_m` ahead, and an end `leg_m` beyond it after
// turning by `turn_deg` to the right.
inline std::vector<LatLon> bend(double leg_m, double turn_deg, LatLon start = ORIGIN) {
    const LatLon corner = destination(start, 0.0, leg_m);
    return {start, corner, destination(corner, turn_deg, leg_m)};
}

// Silences the speed wobble so that target speeds are exact.
inline void silence_speed_noise(Mover& m) {
    detail::with_state(m, [](detail::MoverCore& c) { c._speed_noise = OU(0.0, 1.0); });
}

}  // namespace yolvara::motion::testing
