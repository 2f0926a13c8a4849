#include "yolvara/devices/device_manager.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace yolvara::devices {

struct DeviceManager::State {
    EventSink emit;
    DeviceLister list;
    WorkerLauncher launcher;
    ManagerOptions options;

    mutable std::mutex _lock;  // guards `sessions`
    std::vector<std::pair<std::string, std::shared_ptr<DeviceSession>>> sessions;
    mutable std::mutex service_lock;      // guards `service`
    std::optional<ServiceState> service;  // unset until the first listing
    std::atomic<bool> _alive = true;

    // Cuts the pause short once the manager is shut down or destroyed.
    std::mutex wake_lock;
    std::condition_variable wake;

    std::shared_ptr<DeviceSession> find(const std::string& udid) const;  // under `_lock`
    void _poll_loop();
    void _set_service(ServiceState now);
    void _sync(const std::vector<worker::ListedDevice>& found);
    void end_loop();
};

DeviceManager::DeviceManager(EventSink emit, DeviceLister list, WorkerLauncher launcher,
                             ManagerOptions options)
    : _state(std::make_shared<State>()) {
    _state->emit = std::move(emit);
    _state->list = std::move(list);
    _state->launcher = std::move(launcher);
    _state->options = options;
    std::thread([state = _state] { state->_poll_loop(); }).detach();
}

DeviceManager::~DeviceManager() {
    _state->end_loop();
}

std::shared_ptr<DeviceSession> DeviceManager::State::find(const std::string& udid) const {
    for (const auto& [key, session] : sessions) {
        if (key == udid) return session;
    }
    return nullptr;
}

void DeviceManager::State::end_loop() {
    {
        std::lock_guard lock(wake_lock);
        _alive = false;
    }
    wake.notify_all();
}

void DeviceManager::State::_poll_loop() {
    while (_alive) {
        std::vector<worker::ListedDevice> found;
        ServiceState now{true, {}};
        // Any failure of the listing: the service is down for this cycle.
        try {
            found = list();
        } catch (const std::exception& e) {
            now = {false, e.what()};
        } catch (...) {
            now = {false, "Bilinmeyen hata."};
        }
        _set_service(now);
        if (now.ok) _sync(found);
        std::unique_lock lock(wake_lock);
        wake.wait_for(lock, options.poll_interval, [this] { return !_alive; });
    }
}

// Runs on the poll thread alone, so events leave in the order of the changes.
void DeviceManager::State::_set_service(ServiceState now) {
    {
        std::lock_guard lock(service_lock);
        if (service == now) return;
        service = now;
    }
    Json data = Json::object();
    data["ok"] = now.ok;
    data["message"] = now.ok ? Json(nullptr) : Json(now.message);
    emit("service", data);
}

void DeviceManager::State::_sync(const std::vector<worker::ListedDevice>& found) {
    // Present devices in order of first appearance; a cable entry wins over a
    // network entry of the same serial number wherever it stands.
    std::vector<std::pair<std::string, Connection>> present;
    for (const auto& device : found) {
        const Connection connection = parse_connection(device.connection);
        auto it = std::find_if(present.begin(), present.end(),
                               [&](const auto& p) { return p.first == device.udid; });
        if (it == present.end()) {
            present.emplace_back(device.udid, connection);
        } else if (it->second != Connection::usb) {
            it->second = connection;
        }
    }

    std::lock_guard lock(_lock);
    // A listing that came back after the shut-down starts nothing: the
    // shut-down stops only the workers it finds.
    if (!_alive) return;
    for (const auto& [udid, connection] : present) {
        auto session = find(udid);
        try {
            if (!session) {
                session = DeviceSession::create(udid, connection, emit, launcher,
                                                options.session_timing, options.session_observer);
                sessions.emplace_back(udid, session);
                session->start();
            } else if (session->status() == SessionStatus::offline) {
                session->set_connection(connection);
                session->start();
            }
        } catch (const std::exception&) {
            // The worker could not be started: this session stays "connecting"
            // without a process; the next cycles and the other devices go on.
        }
    }
    for (const auto& [udid, session] : sessions) {
        // The binding is named again for the lambda: clang 14 cannot capture
        // a structured binding.
        const bool listed =
            std::any_of(present.begin(), present.end(),
                        [&, &name = udid](const auto& p) { return p.first == name; });
        if (listed || session->status() == SessionStatus::offline) continue;
        session->mark_offline();
    }
}

std::vector<Json> DeviceManager::snapshot() const {
    std::lock_guard lock(_state->_lock);
    std::vector<Json> records;
    records.reserve(_state->sessions.size());
    for (const auto& [udid, session] : _state->sessions) records.push_back(session->to_dict());
    return records;
}

std::shared_ptr<DeviceSession> DeviceManager::get(const std::string& udid) const {
    std::lock_guard lock(_state->_lock);
    return _state->find(udid);
}

std::vector<std::shared_ptr<DeviceSession>> DeviceManager::ready_sessions(
    const std::vector<std::string>& udids) const {
    std::vector<std::shared_ptr<DeviceSession>> found;
    {
        std::lock_guard lock(_state->_lock);
        for (const auto& udid : udids) {
            if (auto session = _state->find(udid)) found.push_back(std::move(session));
        }
    }
    std::erase_if(found,
                  [](const auto& session) { return session->status() != SessionStatus::ready; });
    return found;
}

void DeviceManager::shutdown() {
    _state->end_loop();
    std::vector<std::shared_ptr<DeviceSession>> all;
    {
        std::lock_guard lock(_state->_lock);
        for (const auto& [udid, session] : _state->sessions) all.push_back(session);
    }
    for (const auto& session : all) session->stop();
}

std::optional<bool> DeviceManager::service_ok() const {
    const auto now = service();
    if (!now) return std::nullopt;
    return now->ok;
}

std::optional<ServiceState> DeviceManager::service() const {
    std::lock_guard lock(_state->service_lock);
    return _state->service;
}

}  // namespace yolvara::devices
