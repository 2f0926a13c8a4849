#pragma once
// The clock of a mover's run loop: the time it measures steps with and the
// wait between them, which the wake signal cuts short. The run loop is given
// one (the real steady clock unless told otherwise), so that tests can drive
// it with a clock whose time moves only when they say.
//
// The run loop calls the clock once or twice per tick (a second or a quarter
// of one), never inside a step, so a virtual call costs nothing that counts.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace yolvara::motion {

// A flag with its own mutex and condition variable: `signal` sets it and
// wakes a waiting clock; a signal set outside a wait is kept until the next
// wait, which then returns at once. Waits clear it as they return.
struct WakeSignal {
    std::mutex mutex;
    std::condition_variable cv;
    // Written under `mutex`; atomic so that a test clock may peek at it
    // without the mutex.
    std::atomic<bool> flag{false};

    void signal();
};

class Clock {
  public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;

    virtual time_point now() = 0;
    // Returns once `timeout` has passed on this clock or `wake` is set, then
    // clears `wake`. Several threads may wait at once, each on its own signal.
    virtual void wait_for(WakeSignal& wake, duration timeout) = 0;
};

// std::chrono::steady_clock, and a condition variable's timed wait.
class SteadyClock final : public Clock {
  public:
    time_point now() override;
    void wait_for(WakeSignal& wake, duration timeout) override;
};

// The one real clock of the process, shared by every mover that is given none.
const std::shared_ptr<Clock>& real_clock();

}  // namespace yolvara::motion
