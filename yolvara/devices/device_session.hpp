#pragma once
// DeviceSession: one iPhone seen by the device manager. It owns the device's
// facts, its Mover and its current worker process; it starts the worker,
// follows the worker's events, restarts it after some failures and forwards
// the mover's positions while the worker is ready. Every change goes to the
// event sink as a "device" event carrying the session's record.
//
// Locks: `_start_lock` makes `start` atomic; `_guard` guards the fields;
// `_write_lock` serialises command lines. Order: `_start_lock` before
// `_guard`; `_guard` is never held while the sink, the mover or a write runs.
// The manager's lock may be held while a session's locks are taken, never the
// reverse.
//
// Threads: one detached reader thread per worker process runs `_read_events`
// and the automatic restart, then reaps its worker (it waits for the exit,
// which follows the end of the output); it shares ownership of the session.
#include "yolvara/devices/connection.hpp"
#include "yolvara/devices/session_status.hpp"
#include "yolvara/motion/mover.hpp"
#include "yolvara/system/json_lines.hpp"
#include "yolvara/system/subprocess.hpp"
#include "yolvara/worker/error_code.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace yolvara::devices {

using json::Json;

// Automatic restarts of a failed worker before the session stays in "error".
inline constexpr int MAX_AUTO_RETRIES = 3;

// Where events go: a kind ("device", "service") and its data.
using EventSink = std::function<void(const std::string& kind, const Json& data)>;

// Starts the worker process for a udid. The product's launcher runs this
// executable with `--worker <udid>` in `worker_environment()` as it is at that
// start; tests give the path of the built one.
using WorkerLauncher = std::function<std::shared_ptr<system::Subprocess>(const std::string& udid)>;
WorkerLauncher worker_launcher(std::filesystem::path executable);
// What a worker's environment gets from the application: the disk image
// repository's address in force (YOLVARA_DDI_URL), so that a worker started
// after the user saved another one fetches from there.
system::EnvironmentChanges worker_environment();
WorkerLauncher default_worker_launcher();

// Time settings of a session; the defaults are the product's.
struct SessionTiming {
    std::chrono::milliseconds exit_wait{5000};     // for a failed worker to exit
    std::chrono::milliseconds backoff_unit{1500};  // restart n waits n units
    std::chrono::milliseconds quit_wait{4000};     // for a worker to quit
};

// Optional observers of the worker protocol, for load measurements: each sees
// a session's command just before it is written, or its event line once applied.
struct SessionObserver {
    std::function<void(const std::string& udid, const Json& command)> writing;
    std::function<void(const std::string& udid, const Json& event)> received;
};

class DeviceSession : public std::enable_shared_from_this<DeviceSession> {
  public:
    // A new session in "detected", with its mover running; sends nothing.
    static std::shared_ptr<DeviceSession> create(std::string udid, Connection connection,
                                                 EventSink emit, WorkerLauncher launcher,
                                                 SessionTiming timing = {},
                                                 SessionObserver observer = {});
    ~DeviceSession();
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    const std::string udid;

    // The DeviceRecord: sixteen keys in their fixed order, the last one
    // "progress": {"stage", "done", "total"} of the worker's last "progress"
    // line, or null; cleared by the next stage, "ready", an error and the
    // worker's end.
    Json to_dict() const;
    // Starts a worker unless one is running. Throws std::system_error when the
    // process cannot be started (the session then stays "connecting").
    void start(bool manual = false);
    // The mover forgets its position, then the worker is told to clear.
    void reset_location();
    // quit, up to the quit wait, kill; then the mover's shutdown. Bears
    // repeated and concurrent calls. No worker starts after it, not even a
    // restart already in its back-off.
    void stop();

    motion::Mover& mover() { return *_mover; }

    // Field access for the manager and the bridge, under the guard.
    SessionStatus status() const;
    Connection connection() const;
    void set_connection(Connection connection);
    std::shared_ptr<system::Subprocess> proc() const;
    int auto_retries() const;

    // The device is no longer listed: the session goes "offline", a worker
    // still running is killed (no wait), then the record goes to the sink.
    void mark_offline();

  private:
    DeviceSession(std::string udid, Connection connection, EventSink emit, WorkerLauncher launcher,
                  SessionTiming timing, SessionObserver observer);
    // Sends the session's record to the sink.
    void _changed();
    // True when the command line was written and flushed.
    bool _write(const Json& command);
    void _send_location(double lat, double lon);
    void _on_motion(const motion::MotionSnapshot& snapshot);
    void _read_events(const std::shared_ptr<system::Subprocess>& proc);
    // Applies one event line under the guard; false when the line is skipped.
    bool _apply_event(const Json& line, bool& ready);
    // Offline, a restart or nothing, by the status; then waits for the worker's
    // exit, so every worker is reaped on the thread that read it.
    void _after_output_ended(const std::shared_ptr<system::Subprocess>& proc);
    // Attempt `attempt` of the automatic restart: the exit wait, the stage,
    // the back-off, then `start` unless the status has changed meanwhile.
    void _restart_after_backoff(const std::shared_ptr<system::Subprocess>& proc, int attempt);

    const EventSink _emit;
    const WorkerLauncher _launcher;
    const SessionTiming _timing;
    const SessionObserver _observer;

    mutable std::mutex _guard;
    std::mutex _start_lock;
    std::mutex _write_lock;

    // Fields, guarded by `_guard`.
    Connection _connection;
    std::string _name = "iPhone";
    std::string _model;
    std::string _ios;
    Json _carrier = nullptr;
    Json _battery = nullptr;
    Json _charging = false;
    Json _free_bytes = nullptr;
    SessionStatus _status = SessionStatus::detected;
    bool _stopped = false;  // after `stop`, nothing starts a worker again
    std::string _stage;
    std::string _stage_key;
    // The last error's code as the worker wrote it, which the record shows, and
    // its category when it is one of the worker protocol's codes.
    Json _error_code = nullptr;
    std::optional<worker::ErrorCode> _error_category;
    std::string _error_message;
    Json _progress = nullptr;  // the record's "progress"
    std::shared_ptr<system::Subprocess> _proc;
    int _auto_retries = 0;
    motion::MotionSnapshot _motion;

    std::unique_ptr<motion::Mover> _mover;
};

}  // namespace yolvara::devices
