#pragma once
// A clock for run-loop tests: its time moves only when the test advances it,
// and a wait returns when the time passes its deadline or its signal is set.
// The test synchronises with the loop through `await_waiting` (the loop is
// blocked in a wait and has done everything before it), never through sleeps.
//
// Locks: a waiter holds its signal's mutex while it takes `_mutex`, never the
// reverse; `advance` takes the signals' mutexes only after letting `_mutex`
// go, and a waiter leaves the list only once no `advance` is still notifying
// it, so a signal is never touched after its wait has returned.
#include "yolvara/motion/clock.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace yolvara::motion::testing {

class ManualClock final : public Clock {
  public:
    // Time starts here rather than at the epoch, so that no test mistakes
    // time_point{} for a moment on this clock.
    static constexpr time_point START = time_point(std::chrono::hours(1));

    time_point now() override { return time_point(duration(_now.load())); }

    void wait_for(WakeSignal& wake, duration timeout) override {
        std::unique_lock wake_lock(wake.mutex);
        std::list<Waiter>::iterator me;
        {
            std::lock_guard lock(_mutex);
            me = _waiters.insert(_waiters.end(), Waiter{&wake, now() + timeout});
        }
        while (!wake.flag.load() && now() < me->deadline) {
            set_blocked(*me, true);
            wake.cv.wait(wake_lock);
            set_blocked(*me, false);
        }
        wake.flag.store(false);
        wake_lock.unlock();
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [&] { return me->notifying == 0; });
        _waiters.erase(me);
    }

    // Moves the time forward by `d` (not negative) and wakes the waits it
    // ends. Call it while the loop waits (after `await_waiting`), so that the
    // jump falls between two of its steps.
    void advance(duration d) {
        std::vector<Waiter*> woken;
        {
            std::lock_guard lock(_mutex);
            _now.store(_now.load() + d.count());
            for (Waiter& w : _waiters) {
                ++w.notifying;
                woken.push_back(&w);
            }
        }
        for (Waiter* w : woken) {
            // Taking the mutex orders the new time before the waiter's next
            // look at it: it is either not yet waiting or wakes up now.
            { std::lock_guard wake_lock(w->wake->mutex); }
            w->wake->cv.notify_all();
        }
        {
            std::lock_guard lock(_mutex);
            for (Waiter* w : woken) --w->notifying;
        }
        _changed.notify_all();
    }

    // Blocks until some thread waits on this clock and every wait is blocked:
    // neither signalled nor due. Returns the earliest deadline. Throws when
    // nothing waits within a few seconds of real time (a loop that ended or
    // hangs), so that a broken loop fails the test rather than stalling it.
    time_point await_waiting() {
        std::unique_lock lock(_mutex);
        const bool waiting = _changed.wait_for(lock, std::chrono::seconds(10), [&] {
            if (_waiters.empty()) return false;
            for (const Waiter& w : _waiters) {
                if (!w.blocked || w.wake->flag.load() || now() >= w.deadline) return false;
            }
            return true;
        });
        if (!waiting) throw std::runtime_error("the run loop never came to wait");
        time_point earliest = time_point::max();
        for (const Waiter& w : _waiters) earliest = std::min(earliest, w.deadline);
        return earliest;
    }

    // Lets `span` pass as the real clock would, wait by wait: each wait that
    // ends within it ends at its own deadline, and the loop runs up to its
    // next wait before the time moves on. Stops early, with true, once
    // `done()` holds (checked whenever the loop waits); false at the end of
    // the span otherwise.
    template <class Done>
    bool run_until(duration span, Done done) {
        const time_point end = now() + span;
        for (;;) {
            const time_point next = await_waiting();
            if (done()) return true;
            if (next > end) {
                if (end > now()) advance(end - now());
                return false;
            }
            advance(next - now());
        }
    }

    void run_for(duration span) {
        run_until(span, [] { return false; });
    }

  private:
    struct Waiter {
        WakeSignal* wake;
        time_point deadline;
        bool blocked = false;  // between its look at the time and its wake-up
        int notifying = 0;     // advances still touching `wake`
    };

    void set_blocked(Waiter& w, bool blocked) {
        {
            std::lock_guard lock(_mutex);
            w.blocked = blocked;
        }
        _changed.notify_all();
    }

    std::atomic<duration::rep> _now{START.time_since_epoch().count()};
    std::mutex _mutex;  // guards `_waiters` and their fields
    std::condition_variable _changed;
    std::list<Waiter> _waiters;
};

}  // namespace yolvara::motion::testing
