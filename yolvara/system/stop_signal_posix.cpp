// SIGINT is blocked here and in every thread started later, and taken by one
// thread of its own through sigwait: the callback runs there as ordinary code,
// not in a signal handler, so it may lock and write as it likes.
#include "yolvara/system/stop_signal.hpp"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdlib>
#include <thread>
#include <utility>

namespace yolvara::system {

void watch_stop_signal(std::function<void()> last_words) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([last_words = std::move(last_words), set] {
        int signal = 0;
        while (sigwait(&set, &signal) != 0) {
        }
        last_words();
        std::signal(SIGINT, SIG_DFL);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        std::raise(SIGINT);
        std::_Exit(128 + SIGINT);
    }).detach();
}

}  // namespace yolvara::system
