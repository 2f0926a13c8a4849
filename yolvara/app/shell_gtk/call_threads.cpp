/*
 * Runs each piece of work on a thread of its own and keeps that thread, with a flag it sets when
 * done, in a list under one mutex; each new start collects the threads already finished, and
 * join_all waits for the rest.
 */
#include "yolvara/app/shell_gtk/call_threads.hpp"

namespace yolvara::app {

void CallThreads::start(std::function<void()> work) {
    std::list<Entry> finished;
    {
        const std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->done->load(std::memory_order_acquire)) {
                auto next = std::next(it);
                // Moved out here and joined after the lock is released, so no join holds up
                // another start.
                finished.splice(finished.end(), entries_, it);
                it = next;
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        entries_.push_back(Entry{std::thread([work = std::move(work), done] {
                                     work();
                                     done->store(true, std::memory_order_release);
                                 }),
                                 done});
    }
    // Their work is over; joining only collects the thread's end.
    for (auto& entry : finished) entry.thread.join();
}

void CallThreads::join_all() {
    std::list<Entry> all;
    {
        const std::lock_guard lock(mutex_);
        all.swap(entries_);
    }
    for (auto& entry : all) entry.thread.join();
}

}  // namespace yolvara::app
