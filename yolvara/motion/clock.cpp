#include "yolvara/motion/clock.hpp"

namespace yolvara::motion {

void WakeSignal::signal() {
    {
        std::lock_guard lock(mutex);
        flag.store(true);
    }
    cv.notify_one();
}

SteadyClock::time_point SteadyClock::now() {
    return std::chrono::steady_clock::now();
}

void SteadyClock::wait_for(WakeSignal& wake, duration timeout) {
    std::unique_lock lock(wake.mutex);
    wake.cv.wait_for(lock, timeout, [&wake] { return wake.flag.load(); });
    wake.flag.store(false);
}

const std::shared_ptr<Clock>& real_clock() {
    // Movers hold their own copies, so a run thread still waiting at exit
    // keeps the clock alive past this one's destruction.
    static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
    return clock;
}

}  // namespace yolvara::motion
