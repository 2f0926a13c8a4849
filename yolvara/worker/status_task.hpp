#pragma once
// The periodic status task: from "ready" until it is stopped, a status
// reading every interval under the device request lock.
#include "yolvara/worker/device_services.hpp"
#include "yolvara/worker/event_writer.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace yolvara::worker {

// The wake signal that stops the task; a stop set outside a wait is not lost.
struct StatusStop {
    std::mutex lock;  // guards stopped
    std::condition_variable wake;
    bool stopped = false;
};

// Runs the status loop on a thread of its own, owned by this object: every
// `interval`, a status reading under `device_lock`, until stopped.
class StatusTask {
  public:
    StatusTask(LockdownSession& session, std::mutex& device_lock, EventWriter& out,
               std::chrono::milliseconds interval);
    StatusTask(const StatusTask&) = delete;
    StatusTask& operator=(const StatusTask&) = delete;
    ~StatusTask() { stop(); }

    // Once this returns the task writes nothing more and no longer touches
    // the session: it waits for a reading under way to end. Safe to repeat;
    // called from the worker's main flow only.
    void stop();

  private:
    StatusStop _stop;
    std::thread _thread;
};

}  // namespace yolvara::worker
