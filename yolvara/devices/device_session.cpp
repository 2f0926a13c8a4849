/*
 * Runs one phone's worker process and turns its output lines into the session's record. start
 * launches the worker and gives it a detached reader thread, which applies each line under _guard
 * and emits the new record; once the output ends, that same thread may retry after an error.
 * Commands go the other way through _write, one line at a time under _write_lock. _start_lock is
 * taken before _guard, and events are emitted with _guard released, because building the record
 * takes it again.
 */
#include "yolvara/devices/device_session.hpp"

#include "yolvara/motion/snapshot_json.hpp"
#include "yolvara/system/executable_path.hpp"
#include "yolvara/system/settings.hpp"
#include "yolvara/worker/progress.hpp"

#include <thread>
#include <utility>

namespace yolvara::devices {
namespace {

// A missing key and a value of another type both give the fallback, so {"message": 5} reads like a
// line without a message.
std::string text_or(const Json& line, const char* key, std::string fallback) {
    const auto it = line.find(key);
    if (it == line.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

// The record's "progress" of a worker's "progress" line; nothing when the line
// lacks a known stage or a byte count (a whole number from 0 up; the total
// may be null).
std::optional<Json> progress_of(const Json& line) {
    const auto stage = line.find("stage");
    const auto done = line.find("done");
    const auto total = line.find("total");
    if (stage == line.end() || !stage->is_string() ||
        !worker::parse_progress_stage(stage->get_ref<const std::string&>())) {
        return std::nullopt;
    }
    if (done == line.end() || !done->is_number_unsigned()) return std::nullopt;
    // A null total is accepted, but a line without the key is refused.
    if (total == line.end() || !(total->is_null() || total->is_number_unsigned())) {
        return std::nullopt;
    }
    Json progress = Json::object();
    progress["stage"] = *stage;
    progress["done"] = *done;
    progress["total"] = *total;
    return progress;
}

}  // namespace

system::EnvironmentChanges worker_environment() {
    return {{"YOLVARA_DDI_URL", settings::ddi_url()}};
}

// The environment is built inside the lambda, so each launch, a retry included, asks the settings
// for the address anew.
WorkerLauncher worker_launcher(std::filesystem::path executable) {
    return [executable = std::move(executable)](const std::string& udid) {
        return system::Subprocess::start(executable, {"--worker", udid}, worker_environment());
    };
}

// The worker is this same program, started again with "--worker" and the serial number.
WorkerLauncher default_worker_launcher() {
    return worker_launcher(system::executable_path());
}

// Leaves _mover empty; create fills it in before anyone else gets the session, and other methods
// use it without a check.
DeviceSession::DeviceSession(std::string udid_, Connection connection, EventSink emit,
                             WorkerLauncher launcher, SessionTiming timing,
                             SessionObserver observer)
    : udid(std::move(udid_)),
      _emit(std::move(emit)),
      _launcher(std::move(launcher)),
      _timing(timing),
      _observer(std::move(observer)),
      _connection(connection) {}

// Built in two steps because the mover's sinks need a weak pointer, which exists only once a
// shared pointer owns the session. start relies on that ownership too, through shared_from_this.
std::shared_ptr<DeviceSession> DeviceSession::create(std::string udid, Connection connection,
                                                     EventSink emit, WorkerLauncher launcher,
                                                     SessionTiming timing,
                                                     SessionObserver observer) {
    std::shared_ptr<DeviceSession> session(new DeviceSession(std::move(udid), connection,
                                                             std::move(emit), std::move(launcher),
                                                             timing, std::move(observer)));
    // The mover's sinks hold the session weakly: a step still delivering after
    // the session has gone finds nothing to deliver to.
    std::weak_ptr<DeviceSession> weak = session;
    session->_mover = std::make_unique<motion::Mover>(
        [weak](double lat, double lon) {
            if (auto s = weak.lock()) s->_send_location(lat, lon);
        },
        [weak](const motion::MotionSnapshot& snapshot) {
            if (auto s = weak.lock()) s->_on_motion(snapshot);
        });
    // Gives the first record a motion value before the mover has reported anything.
    session->_motion = session->_mover->snapshot();
    return session;
}

DeviceSession::~DeviceSession() {
    // The mover is missing if creating it threw in create.
    if (_mover) _mover->shutdown();
}

// The fields are copied under one lock, so a record never mixes two states of the session.
Json DeviceSession::to_dict() const {
    std::lock_guard lock(_guard);
    Json record = Json::object();
    record["udid"] = udid;
    record["name"] = _name;
    record["model"] = _model;
    record["ios"] = _ios;
    record["carrier"] = _carrier;
    record["battery"] = _battery;
    record["charging"] = _charging;
    record["freeBytes"] = _free_bytes;
    record["connection"] = to_string(_connection);
    record["status"] = to_string(_status);
    record["stage"] = _stage;
    record["stageKey"] = _stage_key;
    record["errorCode"] = _error_code;
    record["errorMessage"] = _error_message;
    record["motion"] = motion::to_json(_motion);
    record["progress"] = _progress;
    return record;
}

// Call without holding _guard: to_dict locks it.
void DeviceSession::_changed() {
    _emit("device", to_dict());
}

SessionStatus DeviceSession::status() const {
    std::lock_guard lock(_guard);
    return _status;
}

Connection DeviceSession::connection() const {
    std::lock_guard lock(_guard);
    return _connection;
}

void DeviceSession::set_connection(Connection connection) {
    std::lock_guard lock(_guard);
    _connection = connection;
}

// The returned pointer keeps the process object alive for the caller even if a start replaces
// _proc meanwhile.
std::shared_ptr<system::Subprocess> DeviceSession::proc() const {
    std::lock_guard lock(_guard);
    return _proc;
}

int DeviceSession::auto_retries() const {
    std::lock_guard lock(_guard);
    return _auto_retries;
}

// Does nothing once the session is stopped or while its worker runs. _start_lock is held to the
// end, so two callers cannot both pass that check and launch two workers. If the launcher throws,
// the exception reaches the caller with the status already "connecting".
void DeviceSession::start(bool manual) {
    std::lock_guard start_lock(_start_lock);
    {
        std::lock_guard lock(_guard);
        if (_stopped || (_proc && _proc->running())) return;
        // A manual start grants a fresh set of retries; an automatic one keeps counting.
        if (manual) _auto_retries = 0;
        _status = SessionStatus::connecting;
        _stage = "Bağlanıyor";
        _stage_key = "starting";
        _progress = nullptr;
        _error_code = nullptr;
        _error_category.reset();
        _error_message.clear();
    }
    _changed();
    std::shared_ptr<system::Subprocess> proc = _launcher(udid);
    {
        std::lock_guard lock(_guard);
        _proc = proc;
    }
    // The thread holds the session and its own worker: the session outlives the reading, and a
    // later start cannot switch this reader to another process.
    std::thread([self = shared_from_this(), proc] { self->_read_events(proc); }).detach();
}

// Returns false for a malformed "info" or "progress" line, which then changes nothing and is
// neither observed nor emitted. An unknown event returns true: no field changes, but the observer
// sees it and the record is emitted. `ready` is set only by a "ready" line.
bool DeviceSession::_apply_event(const Json& line, bool& ready) {
    const auto it = line.find("event");
    const std::string event = (it != line.end() && it->is_string()) ? it->get<std::string>() : "";
    if (event == "info") {
        const auto name = line.find("name");
        const auto ios = line.find("ios");
        if (name == line.end() || !name->is_string() || ios == line.end() || !ios->is_string()) {
            return false;
        }
        std::lock_guard lock(_guard);
        _name = name->get<std::string>();
        _model = text_or(line, "model", "");
        _ios = ios->get<std::string>();
        const auto carrier = line.find("carrier");
        // A line without a carrier clears the earlier one to null.
        _carrier = (carrier != line.end() && carrier->is_string()) ? *carrier : Json(nullptr);
        return true;
    }
    if (event == "progress") {
        auto progress = progress_of(line);
        if (!progress) return false;
        std::lock_guard lock(_guard);
        _progress = std::move(*progress);
        return true;
    }
    std::lock_guard lock(_guard);
    // Progress belongs to the step that reported it: any other line that
    // moves the worker on ends it.
    if (event == "stage" || event == "ready" || event == "error" || event == "closed") {
        _progress = nullptr;
    }
    if (event == "stage") {
        _stage = text_or(line, "message", "");
        _stage_key = text_or(line, "stage", "");
    } else if (event == "status") {
        // Each member the line contains is taken as sent, null included.
        if (auto v = line.find("battery"); v != line.end()) _battery = *v;
        if (auto v = line.find("charging"); v != line.end()) _charging = *v;
        if (auto v = line.find("freeBytes"); v != line.end()) _free_bytes = *v;
    } else if (event == "ready") {
        _status = SessionStatus::ready;
        _stage = "Hazır";
        _stage_key.clear();
        // The limit thus counts failures since the worker was last ready, not over the whole run.
        _auto_retries = 0;
        ready = true;
    } else if (event == "error") {
        _status = SessionStatus::error;
        const auto code = line.find("code");
        const bool has_code = code != line.end() && code->is_string();
        _error_code = has_code ? *code : Json(nullptr);
        // The record keeps the code as sent; the parsed category only serves the retry decision in
        // _after_output_ended.
        _error_category =
            has_code ? worker::parse_error_code(code->get_ref<const std::string&>()) : std::nullopt;
        _error_message = text_or(line, "message", "");
    } else if (event == "closed") {
        // An error outlasts the "closed" line after it, otherwise _after_output_ended would see
        // "offline" and not retry.
        if (_status != SessionStatus::error) _status = SessionStatus::offline;
    }
    return true;
}

// Runs on the thread made by start until the worker's output ends. Text that is not a JSON object
// is skipped.
void DeviceSession::_read_events(const std::shared_ptr<system::Subprocess>& proc) {
    while (auto text = proc->read_line()) {
        const auto line = json::parse_line(*text);
        if (!line || !line->is_object()) continue;
        bool ready = false;
        if (!_apply_event(*line, ready)) continue;
        if (_observer.received) _observer.received(udid, *line);
        if (ready) {
            // A worker that has just (re)connected gets the last position first.
            if (const auto position = _mover->position()) {
                // Works only because _apply_event has already set the status to ready;
                // _send_location drops positions in any other state.
                _send_location(position->lat, position->lon);
            }
        }
        _changed();
    }
    _after_output_ended(proc);
}

// Settles how the run ended. A worker lost while connecting or ready goes offline; one that
// reported an error may be retried; a session already offline is left as it is.
void DeviceSession::_after_output_ended(const std::shared_ptr<system::Subprocess>& proc) {
    bool went_offline = false;
    int attempt = 0;
    {
        std::lock_guard lock(_guard);
        if (_status == SessionStatus::connecting || _status == SessionStatus::ready) {
            _status = SessionStatus::offline;
            _progress = nullptr;  // a worker that ended part-way took its step with it
            went_offline = true;
        }
        // These three categories are not retried automatically; the error stays until another
        // start.
        const bool needs_user = _error_category == worker::ErrorCode::developer_mode ||
                                _error_category == worker::ErrorCode::pairing ||
                                _error_category == worker::ErrorCode::image_source;
        if (_status == SessionStatus::error && !needs_user && _auto_retries < MAX_AUTO_RETRIES) {
            // Counts from 1, so an attempt of 0 below means no retry.
            attempt = ++_auto_retries;
        }
    }
    if (went_offline) _changed();
    if (attempt != 0) _restart_after_backoff(proc, attempt);
    // Whatever follows, the worker is reaped: its output has ended, so it is
    // on its way out (or was killed), and nothing else waits for it.
    proc->wait();
}

void DeviceSession::_restart_after_backoff(const std::shared_ptr<system::Subprocess>& proc,
                                           int attempt) {
    // start refuses to launch while the old worker still runs, so its exit is awaited first.
    proc->wait_for(_timing.exit_wait);  // a time-out is ignored; nothing is killed here
    {
        std::lock_guard lock(_guard);
        _status = SessionStatus::connecting;
        _stage = "Bağlantı yenileniyor (" + std::to_string(attempt) + "/" +
                 std::to_string(MAX_AUTO_RETRIES) + ")";
    }
    _changed();
    // The pause grows with the attempt: with a unit of 2 seconds, the third waits 6.
    std::this_thread::sleep_for(_timing.backoff_unit * attempt);
    // Unplugged, or a manual start got there first.
    if (status() != SessionStatus::connecting) return;
    try {
        // Passing false keeps the retry count; a manual start would reset it and the limit would
        // never be reached.
        start(false);
    } catch (const std::exception&) {
        // The worker could not be started: the session stays "connecting".
    }
}

// Returns false without a running worker; the command is dropped, not queued. The lock keeps lines
// from several threads whole and lets the observer see commands in the order they are written.
bool DeviceSession::_write(const Json& command) {
    const auto proc = this->proc();
    if (!proc || !proc->running()) return false;
    const std::string line = json::dump(command, json::NonAscii::escaped);
    std::lock_guard lock(_write_lock);
    if (_observer.writing) _observer.writing(udid, command);
    return proc->write_line(line);
}

void DeviceSession::_send_location(double lat, double lon) {
    // A position dropped here is not lost for good: _read_events sends the mover's latest one when
    // the worker becomes ready.
    if (status() != SessionStatus::ready) return;
    Json command = Json::object();
    command["cmd"] = "set";
    command["lat"] = lat;
    command["lon"] = lon;
    _write(command);
}

void DeviceSession::reset_location() {
    // The mover comes first: in the other order, a step in between could send a new "set" after
    // the "clear".
    _mover->forget();
    _write(Json{{"cmd", "clear"}});
}

// The status changes before the kill, so the reader thread, on seeing the output end, finds
// "offline" and neither retries nor emits a second change.
void DeviceSession::mark_offline() {
    std::shared_ptr<system::Subprocess> proc;
    {
        std::lock_guard lock(_guard);
        _status = SessionStatus::offline;
        _progress = nullptr;
        proc = _proc;
    }
    if (proc && proc->running()) proc->kill();
    _changed();
}

// Asks the worker to quit, waits up to quit_wait and kills it if it is still there, then shuts the
// mover down. _stopped is never cleared here, so later starts, a pending retry included, return at
// once.
void DeviceSession::stop() {
    {
        // A start under way finishes first, so its worker is the one told to quit.
        std::lock_guard start_lock(_start_lock);
        std::lock_guard lock(_guard);
        _stopped = true;
    }
    _write(Json{{"cmd", "quit"}});
    // Empty when no worker was ever launched.
    if (const auto proc = this->proc()) {
        if (!proc->wait_for(_timing.quit_wait)) proc->kill();
    }
    _mover->shutdown();
}

// Called through the mover's sink; the snapshot is stored first so that the emitted record
// contains it.
void DeviceSession::_on_motion(const motion::MotionSnapshot& snapshot) {
    {
        std::lock_guard lock(_guard);
        _motion = snapshot;
    }
    _changed();
}

}  // namespace yolvara::devices
