#pragma once
// A DeviceServices that records every call in order and fails the calls it
// is told to; it also notes whether a set and a status reading ever ran at
// the same time, which the device request lock must prevent.
#include "yolvara/worker/device_services.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace yolvara::testing {

using worker::Json;

class FakeDeviceServices : public worker::DeviceServices {
  public:
    std::string version = "17.4.1";
    bool developer_mode = true;
    // Call name -> {kind, message} of the failure it raises.
    std::map<std::string, std::pair<std::string, std::string>> failures;
    // What a mount reports to its progress sink, in order.
    struct Progress {
        worker::ProgressStage stage;
        std::uint64_t done;
        std::optional<std::uint64_t> total;
    };
    std::vector<Progress> mount_progress;

    std::vector<std::string> calls() {
        std::lock_guard guard(_lock);
        return _calls;
    }
    bool requests_overlapped() const { return _overlap; }

    // Records `call` and raises its failure, if it has one.
    void record(const std::string& call);
    // Records a request that must hold the device request lock.
    void exclusive(const std::string& call);

    std::vector<worker::ListedDevice> list_devices() override { return {}; }
    std::unique_ptr<worker::LockdownSession> open_lockdown(const std::string& udid,
                                                           bool auto_pair) override;
    void show_developer_mode_option(worker::LockdownSession&) override {
        record("show_developer_mode_option");
    }
    std::unique_ptr<worker::UserspaceTunnel> open_userspace_tunnel(const std::string&) override;
    worker::MountResult mount_disk_image(worker::LockdownSession&,
                                         const worker::ProgressSink& progress) override {
        record("mount_disk_image lockdown");
        report(progress);
        return worker::MountResult::mounted;
    }
    worker::MountResult mount_disk_image(worker::ServiceDiscovery&,
                                         const worker::ProgressSink& progress) override {
        record("mount_disk_image discovery");
        report(progress);
        return worker::MountResult::already_mounted;
    }
    std::unique_ptr<worker::InstrumentChannel> open_instrument_channel(
        worker::ServiceDiscovery&) override;
    std::unique_ptr<worker::LocationSimulator> open_instrument_location(
        worker::InstrumentChannel&) override;
    std::unique_ptr<worker::LocationSimulator> open_legacy_location(
        worker::LockdownSession&) override;

  private:
    void report(const worker::ProgressSink& progress) const {
        for (const auto& p : mount_progress) progress(p.stage, p.done, p.total);
    }

    std::mutex _lock;  // guards _calls
    std::vector<std::string> _calls;
    std::atomic<int> _in_flight{0};
    std::atomic<bool> _overlap{false};
};

}  // namespace yolvara::testing
