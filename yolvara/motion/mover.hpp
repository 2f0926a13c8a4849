#pragma once
// Mover: drives the simulated location of one device. It holds a point
// (teleport), follows a route, or is steered by a joystick, and delivers
// positions through `send(lat, lon)` and motion state through
// `on_update(snapshot)`.
//
// Threads: the constructor starts one detached run thread that shares the
// state (MoverCore, detail/mover_core.hpp) with this handle, so the state
// outlives the thread and the thread never keeps the process alive.
// `shutdown` (also run by the destructor) ends the loop at its next test.
// Commands may be called from any thread, several at once; the callbacks are
// never called with the mover's lock held and may be called from the run
// thread and a command's thread at the same time.
#include "yolvara/motion/clock.hpp"
#include "yolvara/motion/geo.hpp"
#include "yolvara/motion/snapshot.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace yolvara::motion {

namespace detail {
struct MoverCore;
}

// Delivers a position to the device (latitude, longitude in degrees).
using SendFn = std::function<void(double lat, double lon)>;
// Delivers the motion state to the interface.
using UpdateFn = std::function<void(const MotionSnapshot&)>;

// Whether the constructor starts the run thread. Tests that drive the steps
// themselves use `off`, so that no step runs behind their back.
enum class MoverLoop { run, off };

class Mover {
  public:
    static constexpr double ROUTE_TICK = 1.0;      // s between route steps
    static constexpr double JOYSTICK_TICK = 0.25;  // s between joystick steps
    static constexpr double STATIC_TICK = 3.0;     // s between drift steps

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

    // The state shared with the run thread. Tests and benchmarks reach it
    // through the operations of detail/mover_core.hpp.
    const std::shared_ptr<detail::MoverCore>& core() const { return _core; }

  private:
    std::shared_ptr<detail::MoverCore> _core;
};

}  // namespace yolvara::motion
