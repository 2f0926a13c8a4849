#pragma once
// One thread per page call, so that a call waiting on the network or on an
// open dialog never holds up the window or the other calls. Finished
// threads are joined as new ones start; the rest when the owner goes.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace yolvara::app {

class CallThreads {
  public:
    CallThreads() = default;
    CallThreads(const CallThreads&) = delete;
    CallThreads& operator=(const CallThreads&) = delete;
    ~CallThreads() { join_all(); }

    void start(std::function<void()> work);
    // Waits for every call still running; not from one of these threads.
    void join_all();

  private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex_;
    std::list<Entry> entries_;
};

}  // namespace yolvara::app
