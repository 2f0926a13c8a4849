#pragma once
// Mover: drives the simulated location of one device. It holds a point
// (teleport), follows a route, or is steered by a joystick, and delivers
// positions through `send(lat, lon)` and motion state through
// `on_update(snapshot)`.
//
// Threads: the constructor starts one detached run thread that shares the
// state (MoverCore) with this handle, so the state outlives the thread and the
// thread never keeps the process alive. `shutdown` (also run by the
// destructor) ends the loop at its next test. Commands may be called from any
// thread, several at once; the callbacks are never called with the mover's
// lock held and may be called from the run thread and a command's thread at
// the same time.
#include "yolvara/motion/mover_core.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace yolvara::motion {

// Whether the constructor starts the run thread. Tests that drive the steps
// themselves use `off`, so that no step runs behind their back.
enum class MoverLoop { run, off };

class Mover {
  public:
    static constexpr double ROUTE_TICK = MoverCore::ROUTE_TICK;
    static constexpr double JOYSTICK_TICK = MoverCore::JOYSTICK_TICK;
    static constexpr double STATIC_TICK = MoverCore::STATIC_TICK;

    // The run loop measures time and waits on `clock`: the real steady clock
    // unless a test gives it one of its own.
    Mover(SendFn send, UpdateFn on_update, MoverLoop loop = MoverLoop::run,
          std::shared_ptr<Clock> clock = real_clock());
    ~Mover();
    Mover(const Mover&) = delete;
    Mover& operator=(const Mover&) = delete;

    // Holds (lat, lon); with natural motion, a GPS-like drift every 3 s.
    void teleport(double lat, double lon, bool natural = true);
    // Drives `points` (at least two; fewer are ignored) at speed_kmh in
    // route_mode "once", "loop" or "pingpong" (other texts act as "once");
    // limits_ms, road speeds in m/s per segment, count only when there is
    // exactly one per segment.
    void start_route(std::vector<LatLon> points, double speed_kmh, std::string route_mode,
                     bool natural, std::optional<std::vector<double>> limits_ms = std::nullopt);
    void set_speed(double speed_kmh);
    void pause(bool paused);
    // Steers toward heading (degrees) while active; ignored without a position.
    void joystick(double heading, bool active, double speed_kmh);
    void stop();
    void forget();
    void shutdown();
    MotionSnapshot snapshot() const;
    // The reported position, read under the lock.
    std::optional<LatLon> position() const;

    // --- internal operations, public so that tests drive physics with a dt ---
    // Each takes the lock; the steps push afterwards as the run loop's do.
    void _step_route(double dt);
    void _step_joystick(double dt);
    void _step_static(double dt);
    void _build_cycle(const std::string& route_mode);
    std::vector<Waypoint> _plan_constraints();
    double _target_speed(double dt);
    std::pair<LatLon, double> _point_at(double d);
    double _eta();
    LatLon _reported(double dt = 0.0);
    void _reset_noise(const Profile& profile, bool static_form = false);

    // Runs f(MoverCore&) under the lock, to read or set fields directly, then
    // rebuilds the tables derived from `_constraints`.
    template <class F>
    decltype(auto) with_state(F&& f) {
        std::lock_guard lock(_core->_lock);
        struct Reindex {
            MoverCore& c;
            ~Reindex() { c._index_constraints(); }
        } reindex{*_core};
        return f(*_core);
    }

    const std::shared_ptr<MoverCore>& core() const { return _core; }

  private:
    std::shared_ptr<MoverCore> _core;
};

}  // namespace yolvara::motion
