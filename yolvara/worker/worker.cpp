#include "yolvara/worker/worker.hpp"

#include "yolvara/worker/detail/device_facts.hpp"
#include "yolvara/worker/device_facts.hpp"
#include "yolvara/worker/error_code.hpp"
#include "yolvara/worker/progress_reporter.hpp"
#include "yolvara/worker/release_list.hpp"
#include "yolvara/worker/status_task.hpp"

#include "yolvara/system/standard_streams.hpp"
#include "yolvara/system/stop_signal.hpp"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

namespace yolvara::worker {
namespace {

constexpr const char* PAIRING_MESSAGE = "iPhone ile eşleşiliyor — telefonda 'Güven'e dokun";
constexpr const char* TUNNEL_MESSAGE = "Güvenli bağlantı kuruluyor";
constexpr const char* MOUNTING_MESSAGE =
    "Geliştirici paketi hazırlanıyor (ilk seferde biraz sürebilir)";
constexpr const char* DEVELOPER_MODE_MESSAGE = "Geliştirici Modu kapalı";

void warn(const char* what, const std::exception_ptr& failure) {
    const Failure f = describe(failure);
    std::fprintf(stderr, "warning: %s: %s: %s\n", what, f.kind.c_str(), f.message.c_str());
}

// The command's `cmd` when it is an object with a text `cmd`, else "".
std::string command_name(const Json& command) {
    if (!command.is_object()) return "";
    const auto cmd = command.find("cmd");
    return cmd != command.end() && cmd->is_string() ? cmd->get<std::string>() : "";
}

double coordinate(const Json& command, const char* key) {
    const auto it = command.find(key);
    if (it == command.end()) {
        throw DeviceError("InvalidCommandError", std::string("Geçersiz konum: ") + key + " eksik");
    }
    if (!it->is_number()) {
        throw DeviceError("InvalidCommandError",
                          std::string("Geçersiz konum: ") + key + " bir sayı değil");
    }
    return it->get<double>();
}

Json seq_of(const Json& command) {
    const auto seq = command.find("seq");
    return seq == command.end() ? Json(nullptr) : *seq;
}

// Mounts the developer disk image, its progress written as "progress" lines;
// one that is already mounted counts as success, any other failure passes on.
// `Target` is a LockdownSession or a ServiceDiscovery.
template <typename Target>
void _mount_developer_image(DeviceServices& services, Target& target, EventWriter& out) {
    ProgressReporter reporter(out);
    // Both outcomes end the step: only a failure (an exception) passes on.
    [[maybe_unused]] const MountResult result = services.mount_disk_image(target, reporter.sink());
}

// One run against one phone. The handles are fields so that they outlive the
// release list, which holds plain references to them.
class Run {
  public:
    Run(const std::string& udid, DeviceServices& services, EventWriter& out,
        std::chrono::milliseconds status_interval, std::shared_ptr<CommandQueue> queue)
        : _udid(udid),
          _services(services),
          _out(out),
          _status_interval(status_interval),
          _queue(std::move(queue)) {}

    void execute() {
        std::exception_ptr failure;
        try {
            _sequence();
        } catch (...) {
            failure = std::current_exception();
        }
        const std::exception_ptr release_failure = _releases.release();
        // One "error" at most: the failure that ended the run wins over a
        // failed release, and a run that has written its own "error" reports
        // a failed release only as a diagnostic.
        if (failure) {
            if (release_failure) warn("release after a failure", release_failure);
            std::rethrow_exception(failure);
        }
        if (release_failure) {
            if (_error_written) {
                warn("release", release_failure);
            } else {
                std::rethrow_exception(release_failure);
            }
        }
    }

  private:
    void _sequence() {
        _out.emit("stage", {{"stage", "pairing"}, {"message", PAIRING_MESSAGE}});
        _session = _services.open_lockdown(_udid, true);
        _releases.enter([session = _session.get()] { session->close(); });

        const std::string version = _session->ios_version();
        const int major = ios_major(version);
        _emit_info(version);
        // Nothing else runs yet, so this first reading takes no lock.
        _out.emit("status", detail::_device_status(*_session));

        if (major >= 16 && !_session->developer_mode_enabled()) {
            try {
                _services.show_developer_mode_option(*_session);
            } catch (...) {
                warn("showing the Developer Mode option", std::current_exception());
            }
            _write_error(ErrorCode::developer_mode, DEVELOPER_MODE_MESSAGE);
            return;
        }

        if (major >= 17) {
            _out.emit("stage", {{"stage", "tunnel"}, {"message", TUNNEL_MESSAGE}});
            _tunnel = _services.open_userspace_tunnel(_udid);
            _releases.enter([tunnel = _tunnel.get()] { tunnel->close(); });
            ServiceDiscovery& discovery = _tunnel->discovery();
            _out.emit("stage", {{"stage", "mounting"}, {"message", MOUNTING_MESSAGE}});
            _mount_developer_image(_services, discovery, _out);
            _channel = _services.open_instrument_channel(discovery);
            _releases.enter([channel = _channel.get()] { channel->close(); });
            _location = _services.open_instrument_location(*_channel);
            _releases.enter([location = _location.get()] { location->close(); });
        } else {
            _out.emit("stage", {{"stage", "mounting"}, {"message", MOUNTING_MESSAGE}});
            _mount_developer_image(_services, *_session, _out);
            // The legacy simulator needs no close.
            _location = _services.open_legacy_location(*_session);
        }

        _out.emit("ready");
        _status = std::make_unique<StatusTask>(*_session, _device_lock, _out, _status_interval);
        _releases.enter([status = _status.get()] { status->stop(); });
        _command_loop();
    }

    void _emit_info(const std::string& version) {
        const Json values = _session->device_values();
        Json name = "iPhone";
        if (values.is_object()) {
            const auto it = values.find("DeviceName");
            if (it != values.end() && it->is_string() &&
                !it->get_ref<const std::string&>().empty()) {
                name = *it;
            }
        }
        Json model = nullptr;
        if (auto marketing = _session->marketing_name(); marketing && !marketing->empty()) {
            model = *marketing;
        } else if (auto hardware = _session->hardware_model(); hardware && !hardware->empty()) {
            model = *hardware;
        }
        _out.emit("info", {{"name", name},
                           {"model", model},
                           {"ios", version},
                           {"carrier", detail::_carrier_name(values)}});
    }

    void _command_loop() {
        for (;;) {
            const Json command = _queue->pop();
            const std::string name = command_name(command);
            if (name == "set" || name == "clear") {
                try {
                    std::lock_guard device(_device_lock);
                    if (name == "set") {
                        const double lat = coordinate(command, "lat");
                        const double lon = coordinate(command, "lon");
                        _location->set_location(lat, lon);
                    } else {
                        _location->clear_location();
                    }
                } catch (...) {
                    // No status line may come between this "error" and "closed".
                    _status->stop();
                    _write_error(ErrorCode::command_failed,
                                 describe(std::current_exception()).message);
                    return;
                }
                _out.emit("ok", {{"cmd", name}, {"seq", seq_of(command)}});
            } else if (name == "quit") {
                // The status task may be reading right now: this clear takes no
                // lock, so that quitting never waits for a slow reading.
                try {
                    _location->clear_location();
                } catch (...) {
                    warn("clearing the location on quit", std::current_exception());
                }
                return;
            }
        }
    }

    void _write_error(ErrorCode code, const std::string& message) {
        _out.emit("error", {{"code", to_string(code)}, {"message", message}});
        _error_written = true;
    }

    const std::string& _udid;
    DeviceServices& _services;
    EventWriter& _out;
    const std::chrono::milliseconds _status_interval;
    const std::shared_ptr<CommandQueue> _queue;

    std::mutex _device_lock;  // one request to the phone at a time
    std::unique_ptr<LockdownSession> _session;
    std::unique_ptr<UserspaceTunnel> _tunnel;
    std::unique_ptr<InstrumentChannel> _channel;
    std::unique_ptr<LocationSimulator> _location;
    std::unique_ptr<StatusTask> _status;
    ReleaseList _releases;  // declared last: released before the handles go
    bool _error_written = false;
};

// An interruption (SIGINT) is taken by a thread of its own: it writes
// "closed" (whole, after any line being written) and lets the interruption end
// the process as it would have. Must run before any other thread starts, so
// that all inherit the blocked signal.
void watch_interruption(std::shared_ptr<EventWriter> out) {
    system::watch_stop_signal([out = std::move(out)] { out->emit_closed(); });
}

}  // namespace

void run(const std::string& udid, DeviceServices& services, EventWriter& out,
         const RunOptions& options) {
    auto queue = std::make_shared<CommandQueue>();
    start_command_reader(options.input, queue);
    Run(udid, services, out, options.status_interval, std::move(queue)).execute();
}

void serve(const std::string& udid, DeviceServices& services, EventWriter& out,
           const RunOptions& options) {
    try {
        run(udid, services, out, options);
    } catch (...) {
        const Failure failure = describe(std::current_exception());
        out.emit("error", {{"code", to_string(detail::_classify(failure.kind))},
                           {"message", failure.message}});
    }
    out.emit_closed();
}

int main(const std::string& udid, DeviceServices& services,
         std::chrono::milliseconds status_interval) {
    // Standard output may be closed by a vanished reader: the write fails and
    // the worker carries on to the end of its input instead of dying mid-way.
    system::ignore_broken_pipes();
    // Command and event lines are UTF-8 bytes ending in a line feed everywhere.
    system::use_binary_standard_streams();
    auto out = std::make_shared<EventWriter>(STDOUT_FILENO);
    watch_interruption(out);
    RunOptions options;
    options.status_interval = status_interval;
    serve(udid, services, *out, options);
    return 0;
}

}  // namespace yolvara::worker
