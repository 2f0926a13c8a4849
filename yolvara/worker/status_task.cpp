#include "yolvara/worker/status_task.hpp"

#include "yolvara/worker/detail/device_facts.hpp"

namespace yolvara::worker {
namespace {

// The task's body: waits `interval`, reads `_device_status` with
// `device_lock` held and emits "status" when the record has a member; over
// and over until `stop` is set. The stop is tested again once the device
// lock is held, so a reading never starts after the stop.
void _status_loop(LockdownSession& session, std::mutex& device_lock, EventWriter& out,
                  std::chrono::milliseconds interval, StatusStop& stop) {
    for (;;) {
        {
            std::unique_lock guard(stop.lock);
            if (stop.wake.wait_for(guard, interval, [&] { return stop.stopped; })) return;
        }
        std::lock_guard device(device_lock);
        {
            std::lock_guard guard(stop.lock);
            if (stop.stopped) return;
        }
        const Json status = detail::_device_status(session);
        if (!status.empty()) out.emit("status", status);
    }
}

}  // namespace

StatusTask::StatusTask(LockdownSession& session, std::mutex& device_lock, EventWriter& out,
                       std::chrono::milliseconds interval)
    : _thread([this, &session, &device_lock, &out, interval] {
          _status_loop(session, device_lock, out, interval, _stop);
      }) {}

void StatusTask::stop() {
    {
        std::lock_guard guard(_stop.lock);
        _stop.stopped = true;
    }
    _stop.wake.notify_all();
    if (_thread.joinable()) _thread.join();
}

}  // namespace yolvara::worker
