/*
 * Stands in for a device's services, so that worker code can run without a device.
 * FakeDeviceServices opens sessions, tunnels, channels and location simulators that hold a
 * reference back to it and report their calls there, so it must outlive them. Reported calls go
 * into one shared log, and a call listed in failures throws a DeviceError. Calls that must not run
 * at the same time also pass through a check that notices overlaps.
 */
#include "fake_device_services.hpp"

#include <chrono>
#include <thread>

namespace yolvara::testing {
namespace {

class FakeSession : public worker::LockdownSession {
  public:
    explicit FakeSession(FakeDeviceServices& fake) : _fake(fake) {}
    Json device_values() override {
        _fake.record("device_values");
        return Json::object();
    }
    std::string ios_version() override {
        _fake.record("ios_version");
        return _fake.version;
    }
    std::optional<std::string> marketing_name() override {
        _fake.record("marketing_name");
        return std::nullopt;
    }
    std::optional<std::string> hardware_model() override {
        _fake.record("hardware_model");
        return "iPhone";
    }
    Json read_domain(const std::string& domain) override {
        // The domain is part of the logged text, so a failure has to be keyed with it, as
        // "read_domain " followed by the domain.
        _fake.exclusive("read_domain " + domain);
        return Json::object();
    }
    bool developer_mode_enabled() override {
        _fake.record("developer_mode_enabled");
        return _fake.developer_mode;
    }
    void close() override { _fake.record("close lockdown"); }

  private:
    FakeDeviceServices& _fake;
};

class FakeTunnel : public worker::UserspaceTunnel {
  public:
    explicit FakeTunnel(FakeDeviceServices& fake) : _fake(fake) {}
    // Callers get a reference into this object, valid only as long as the tunnel exists. The call
    // is not logged.
    worker::ServiceDiscovery& discovery() override { return _discovery; }
    void close() override { _fake.record("close tunnel"); }

  private:
    FakeDeviceServices& _fake;
    worker::ServiceDiscovery _discovery;
};

class FakeChannel : public worker::InstrumentChannel {
  public:
    explicit FakeChannel(FakeDeviceServices& fake) : _fake(fake) {}
    void close() override { _fake.record("close channel"); }

  private:
    FakeDeviceServices& _fake;
};

class FakeLocation : public worker::LocationSimulator {
  public:
    // The name tells the two kinds apart on closing: "close location" or "close legacy location".
    FakeLocation(FakeDeviceServices& fake, std::string name)
        : _fake(fake), _name(std::move(name)) {}
    // The coordinates are dropped; the log shows only that a position was set.
    void set_location(double, double) override { _fake.exclusive("set_location"); }
    void clear_location() override { _fake.record("clear_location"); }
    void close() override { _fake.record("close " + _name); }

  private:
    FakeDeviceServices& _fake;
    std::string _name;
};

}  // namespace

void FakeDeviceServices::record(const std::string& call) {
    {
        // Flows on several threads may log at once, so the list is guarded. The lock is released
        // before the lookup below, so failures has to be filled in before such flows start.
        std::lock_guard guard(_lock);
        _calls.push_back(call);
    }
    // The call is logged before it fails, so a test still sees the attempt.
    if (const auto it = failures.find(call); it != failures.end()) {
        throw worker::DeviceError(it->second.first, it->second.second);
    }
}

void FakeDeviceServices::exclusive(const std::string& call) {
    // The counter's earlier value tells whether another call is inside: the first gets 0, a second
    // arriving meanwhile gets 1 and sets the flag, which is not cleared here.
    if (_in_flight.fetch_add(1) != 0) _overlap = true;
    // Long enough for a second flow to run into this one if it could.
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    // The count must drop before record, which may throw; otherwise it would stay raised and each
    // later call would look like an overlap.
    _in_flight.fetch_sub(1);
    record(call);
}

std::unique_ptr<worker::LockdownSession> FakeDeviceServices::open_lockdown(const std::string&,
                                                                           bool) {
    // Recording comes first in each open function, so a planned failure throws before any object
    // is made.
    record("open_lockdown");
    return std::make_unique<FakeSession>(*this);
}

std::unique_ptr<worker::UserspaceTunnel> FakeDeviceServices::open_userspace_tunnel(
    const std::string&) {
    record("open_userspace_tunnel");
    return std::make_unique<FakeTunnel>(*this);
}

std::unique_ptr<worker::InstrumentChannel> FakeDeviceServices::open_instrument_channel(
    worker::ServiceDiscovery&) {
    record("open_instrument_channel");
    return std::make_unique<FakeChannel>(*this);
}

std::unique_ptr<worker::LocationSimulator> FakeDeviceServices::open_instrument_location(
    worker::InstrumentChannel&) {
    record("open_instrument_location");
    return std::make_unique<FakeLocation>(*this, "location");
}

std::unique_ptr<worker::LocationSimulator> FakeDeviceServices::open_legacy_location(
    worker::LockdownSession&) {
    record("open_legacy_location");
    // Same class as the instrument location; only the name in the log differs.
    return std::make_unique<FakeLocation>(*this, "legacy location");
}

}  // namespace yolvara::testing
