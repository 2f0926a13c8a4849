/*
 * Answers the device service calls of a worker from the scenario file. open_lockdown loads the
 * phone and keeps it in _phone; the later steps fetch that same object through _current, and the
 * lockdown and location objects share ownership of it. Its count of sets and its log therefore
 * span all location simulators opened in one run. Operations on the phone call enter under their
 * own name before they answer, so a script can delay or fail each step separately.
 */
#include "yolvara/simulator/simulated_services.hpp"

#include "yolvara/system/json_lines.hpp"

namespace yolvara::simulator {
namespace {

using worker::DeviceError;

// Strings are returned as they are, since dumping them would add quotes; another value becomes its
// JSON text, so a number 17 gives "17".
std::string text_of(const Json& value) {
    return value.is_string() ? value.get<std::string>() : json::dump(value, json::NonAscii::raw);
}

std::optional<std::string> optional_text(const Json& value) {
    if (value.is_null()) return std::nullopt;
    return text_of(value);
}

class SimulatedLockdown : public worker::LockdownSession {
  public:
    explicit SimulatedLockdown(std::shared_ptr<SimulatedPhone> phone) : _phone(std::move(phone)) {}

    Json device_values() override {
        _phone->enter("device_values");
        return _phone->member("values", Json::object());
    }
    std::string ios_version() override {
        _phone->enter("ios_version");
        return text_of(_phone->member("ios", "17.4.1"));
    }
    std::optional<std::string> marketing_name() override {
        _phone->enter("marketing_name");
        return optional_text(_phone->member("marketing_name", nullptr));
    }
    std::optional<std::string> hardware_model() override {
        _phone->enter("hardware_model");
        return optional_text(_phone->member("hardware_model", "iPhone"));
    }
    Json read_domain(const std::string& domain) override {
        // The second name lets the script delay or fail a single domain while the others keep
        // answering.
        _phone->enter("read_domain", "read_domain:" + domain);
        // A named copy, because the iterator found below points into it until the value is
        // returned. A domain the script does not list reads as an empty object, not as an error.
        const Json domains = _phone->member("domains", Json::object());
        const auto it = domains.is_object() ? domains.find(domain) : domains.end();
        return it != domains.end() ? *it : Json::object();
    }
    bool developer_mode_enabled() override {
        _phone->enter("developer_mode_enabled");
        const Json on = _phone->member("developer_mode", true);
        // Only a literal false turns the mode off; a missing member or one of another type counts
        // as enabled.
        return !on.is_boolean() || on.get<bool>();
    }
    void close() override {}

  private:
    std::shared_ptr<SimulatedPhone> _phone;
};

// Carries no data: it only gives callers something to hand back to the methods that take a
// discovery, and those ignore it.
class SimulatedDiscovery : public worker::ServiceDiscovery {};

class SimulatedTunnel : public worker::UserspaceTunnel {
  public:
    // The reference points into the tunnel, so the tunnel must outlive its use.
    worker::ServiceDiscovery& discovery() override { return _discovery; }
    void close() override {}

  private:
    SimulatedDiscovery _discovery;
};

class SimulatedChannel : public worker::InstrumentChannel {
  public:
    void close() override {}
};

// Every location is logged as it is applied; a failed set is not applied.
class SimulatedLocation : public worker::LocationSimulator {
  public:
    explicit SimulatedLocation(std::shared_ptr<SimulatedPhone> phone) : _phone(std::move(phone)) {}

    void set_location(double lat, double lon) override {
        _phone->enter("set_location");
        // A set that enter makes fail never reaches the counter, while one that fails here has
        // been counted. With fail_set_at 2, the second set to get this far throws and leaves no
        // log line, and a retry is number 3 and goes through.
        if (_phone->next_set_fails()) throw DeviceError("LocationSimulationError", "set failed");
        _phone->log(Json{{"op", "set"}, {"lat", lat}, {"lon", lon}});
    }
    void clear_location() override {
        _phone->enter("clear_location");
        _phone->log(Json{{"op", "clear"}});
    }
    void close() override {}

  private:
    std::shared_ptr<SimulatedPhone> _phone;
};

}  // namespace

SimulatedDeviceServices::SimulatedDeviceServices(std::string scenario_path)
    : _scenario_path(std::move(scenario_path)) {}

std::vector<worker::ListedDevice> SimulatedDeviceServices::list_devices() {
    const Json scenario = load_scenario(_scenario_path);
    // Checked before the devices, so a scripted listing error wins even when phones are listed
    // too.
    if (const auto error = scenario.find("list_error");
        error != scenario.end() && error->is_object()) {
        throw DeviceError(error->value("kind", std::string("MuxError")),
                          error->value("message", std::string()));
    }
    std::vector<worker::ListedDevice> listed;
    const auto devices = scenario.find("devices");
    if (devices == scenario.end() || !devices->is_array()) return listed;
    for (const Json& device : *devices) {
        // An entry without a text udid is skipped, so it does not spoil the listing of the others.
        if (!device.is_object() || !device.contains("udid") || !device["udid"].is_string())
            continue;
        const auto connection = device.find("connection");
        listed.push_back({device["udid"].get<std::string>(),
                          connection == device.end() ? "USB" : text_of(*connection)});
    }
    return listed;
}

std::shared_ptr<SimulatedPhone> SimulatedDeviceServices::_load_phone(
    const std::string& udid) const {
    const Json scenario = load_scenario(_scenario_path);
    const auto devices = scenario.find("devices");
    if (devices != scenario.end() && devices->is_array()) {
        for (const Json& device : *devices) {
            // The first match wins if a udid occurs twice. A udid written as a number never equals
            // the text searched for.
            if (device.is_object() && device.contains("udid") && device["udid"] == udid) {
                return std::make_shared<SimulatedPhone>(device, _scenario_path);
            }
        }
    }
    throw DeviceError("NoDeviceConnectedError", "no device with udid " + udid);
}

std::shared_ptr<SimulatedPhone> SimulatedDeviceServices::_current(const std::string& udid) {
    std::lock_guard guard(_lock);
    // `udid` matters only while no phone is held; afterwards the held one is returned whatever is
    // passed. Loading under the lock keeps two callers from creating two phones with separate
    // counts.
    if (!_phone) _phone = _load_phone(udid);
    return _phone;
}

std::unique_ptr<worker::LockdownSession> SimulatedDeviceServices::open_lockdown(
    const std::string& udid, bool /*auto_pair*/) {
    // Loads afresh instead of using _current, so each opening sees the file as it is now and
    // starts with a set count of zero.
    auto phone = _load_phone(udid);
    phone->enter("open_lockdown");
    {
        // Reached only when enter did not throw, so a failed opening leaves the previous phone in
        // place. The scripted delay has also passed by now and does not hold the lock.
        std::lock_guard guard(_lock);
        _phone = phone;
    }
    return std::make_unique<SimulatedLockdown>(std::move(phone));
}

void SimulatedDeviceServices::show_developer_mode_option(worker::LockdownSession& /*session*/) {
    _current("")->enter("show_developer_mode_option");
}

std::unique_ptr<worker::UserspaceTunnel> SimulatedDeviceServices::open_userspace_tunnel(
    const std::string& udid) {
    _current(udid)->enter("open_userspace_tunnel");
    return std::make_unique<SimulatedTunnel>();
}

worker::MountResult SimulatedDeviceServices::_mount(SimulatedPhone& phone) const {
    phone.enter("mount_disk_image");
    const Json mounted = phone.member("image_already_mounted", false);
    // Both overloads end here, so they share one script entry; anything but a literal true reports
    // a fresh mount.
    return mounted.is_boolean() && mounted.get<bool>() ? worker::MountResult::already_mounted
                                                       : worker::MountResult::mounted;
}

worker::MountResult SimulatedDeviceServices::mount_disk_image(
    worker::LockdownSession& /*session*/, const worker::ProgressSink& /*progress*/) {
    return _mount(*_current(""));
}

worker::MountResult SimulatedDeviceServices::mount_disk_image(
    worker::ServiceDiscovery& /*discovery*/, const worker::ProgressSink& /*progress*/) {
    return _mount(*_current(""));
}

std::unique_ptr<worker::InstrumentChannel> SimulatedDeviceServices::open_instrument_channel(
    worker::ServiceDiscovery& /*discovery*/) {
    _current("")->enter("open_instrument_channel");
    return std::make_unique<SimulatedChannel>();
}

std::unique_ptr<worker::LocationSimulator> SimulatedDeviceServices::open_instrument_location(
    worker::InstrumentChannel& /*channel*/) {
    auto phone = _current("");
    phone->enter("open_instrument_location");
    // The same class serves the legacy path below; the two differ only in the operation name the
    // script can address.
    return std::make_unique<SimulatedLocation>(std::move(phone));
}

std::unique_ptr<worker::LocationSimulator> SimulatedDeviceServices::open_legacy_location(
    worker::LockdownSession& /*session*/) {
    auto phone = _current("");
    phone->enter("open_legacy_location");
    return std::make_unique<SimulatedLocation>(std::move(phone));
}

}  // namespace yolvara::simulator
