#pragma once
// DeviceManager: finds the attached iPhones every POLL_INTERVAL and keeps one
// DeviceSession per device for the whole run (sessions are never removed).
// New devices get a started session, devices back from "offline" are
// restarted, devices no longer listed go "offline" with their worker killed.
// It also reports whether the device service answers, and why not ("service"
// events: {"ok": bool, "message": the listing's failure or null}).
//
// Threads: one detached poll thread, sharing the manager's state, so the state
// outlives it; it ends after the first pause that follows `shutdown`.
// Locks: `_lock` guards the session map and is held by a sync for its whole
// reconciliation (session creation, starts and their events); it is taken
// before any session's own locks, never after. Calls on sessions found in the
// map (stop, mover commands) are made after releasing it.
#include "yolvara/devices/device_session.hpp"
#include "yolvara/worker/device_services.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace yolvara::devices {

// Pause between the end of one poll cycle and the start of the next.
inline constexpr std::chrono::milliseconds POLL_INTERVAL{2000};

// Lists the attached devices; throws when the device service cannot be reached.
using DeviceLister = std::function<std::vector<worker::ListedDevice>()>;

// The device service as the last listing found it.
struct ServiceState {
    bool ok = false;
    std::string message;  // why the listing failed; empty when it answered
    bool operator==(const ServiceState&) const = default;
};

struct ManagerOptions {
    std::chrono::milliseconds poll_interval = POLL_INTERVAL;
    SessionTiming session_timing{};
    SessionObserver session_observer{};
};

class DeviceManager {
  public:
    // Starts the poll thread; the first listing runs at once.
    DeviceManager(EventSink emit, DeviceLister list, WorkerLauncher launcher,
                  ManagerOptions options = {});
    // Ends the poll thread's loop; sessions are not stopped (see shutdown).
    ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

    // One DeviceRecord per session, in the order devices were first seen.
    std::vector<Json> snapshot() const;
    std::shared_ptr<DeviceSession> get(const std::string& udid) const;
    // The ready sessions among `udids`, in their order, repeats kept.
    std::vector<std::shared_ptr<DeviceSession>> ready_sessions(
        const std::vector<std::string>& udids) const;
    // Stops every session in turn; repeatable and safe from several threads.
    void shutdown();
    // Unset until the first listing, then whether the last one answered.
    std::optional<bool> service_ok() const;
    // Unset until the first listing, then what the last one found.
    std::optional<ServiceState> service() const;

  private:
    // The manager's state, shared with its poll thread (device_manager.cpp).
    struct State;
    std::shared_ptr<State> _state;
};

}  // namespace yolvara::devices
