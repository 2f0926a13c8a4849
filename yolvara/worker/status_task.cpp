#include "yolvara/worker/status_task.hpp"

#include "yolvara/worker/device_facts.hpp"

namespace yolvara::worker {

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
        const Json status = _device_status(session);
        if (!status.empty()) out.emit("status", status);
    }
}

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
