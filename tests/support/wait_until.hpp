#pragma once
// Waiting for state that no event announces (a file the worker writes, a
// record another thread updates, a window the display server maps): poll it
// with a deadline. Where the code under test offers a signal, a future, a
// latch or a condition variable, wait on that instead.
#include <chrono>
#include <thread>

namespace yolvara::testing {

// True as soon as `done()` holds, false when it still does not once `timeout`
// has passed (the limit only bounds a failure). `done` runs on the calling
// thread, every `poll`, and once more at the deadline.
template <typename Predicate>
bool wait_until(Predicate&& done, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace yolvara::testing
