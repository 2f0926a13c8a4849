#pragma once
// Test support: an event sink that records every event, with waits on what
// it has seen; and launchers for real and scripted workers.
#include "yolvara/devices/device_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_process.hpp"
#include "tests/support/wait_until.hpp"
#include "tests/support/yolvara_exe.hpp"

namespace yolvara::devices::testing {

using namespace std::chrono_literals;

struct Event {
    std::string kind;
    Json data;
};

// Records events; the sink shares the record, so threads that still deliver
// after a test has ended find it alive. Waits poll: their predicates run
// without any lock of the recorder held, so they may call into the manager.
class Recorder {
  public:
    EventSink sink() {
        return [inner = _inner](const std::string& kind, const Json& data) {
            std::lock_guard lock(inner->lock);
            inner->events.push_back({kind, data});
        };
    }

    std::vector<Event> events() const {
        std::lock_guard lock(_inner->lock);
        return _inner->events;
    }

    // Waits until `pred(events)` holds; false after `timeout`.
    bool wait(const std::function<bool(const std::vector<Event>&)>& pred,
              std::chrono::milliseconds timeout = 20s) {
        return yolvara::testing::wait_until([&] { return pred(events()); }, timeout);
    }

    // Waits for a "device" event of `udid` whose record satisfies `pred`.
    bool wait_record(const std::string& udid, const std::function<bool(const Json&)>& pred,
                     std::chrono::milliseconds timeout = 20s) {
        return wait(
            [&](const std::vector<Event>& events) {
                for (const auto& e : events) {
                    if (e.kind == "device" && e.data["udid"] == udid && pred(e.data)) return true;
                }
                return false;
            },
            timeout);
    }

    // The "stage" texts of `udid`'s records, each change once.
    std::vector<std::string> stages(const std::string& udid) const {
        return stages_of(events(), udid);
    }

    static std::vector<std::string> stages_of(const std::vector<Event>& events,
                                              const std::string& udid) {
        std::vector<std::string> out;
        for (const auto& e : events) {
            if (e.kind != "device" || e.data["udid"] != udid) continue;
            const auto stage = e.data["stage"].get<std::string>();
            if (out.empty() || out.back() != stage) out.push_back(stage);
        }
        return out;
    }

  private:
    struct Inner {
        std::mutex lock;
        std::vector<Event> events;
    };
    std::shared_ptr<Inner> _inner = std::make_shared<Inner>();
};

inline WorkerLauncher real_worker() {
    return worker_launcher(yolvara::testing::yolvara_exe());
}

// A "worker" of the fake process (tests/support/fake_process.cpp) that runs `steps`.
inline WorkerLauncher fake_worker(std::vector<std::string> steps) {
    return [steps = std::move(steps)](const std::string&) {
        return system::Subprocess::start(yolvara::testing::fake_process(), steps);
    };
}

// A "worker" that prints `lines` and ends its output.
inline WorkerLauncher scripted_worker(const std::vector<std::string>& lines) {
    return fake_worker(yolvara::testing::print_steps(lines));
}

// Quick restarts for tests; the product's waits are the defaults.
inline SessionTiming fast_timing() {
    return {std::chrono::milliseconds(2000), std::chrono::milliseconds(30),
            std::chrono::milliseconds(300)};
}

}  // namespace yolvara::devices::testing
