#pragma once
// The interruption of a process (SIGINT; Ctrl+C or Ctrl+Break on Windows),
// taken so that the process can say its last words before it ends. One file
// per platform family: stop_signal_posix.cpp and stop_signal_windows.cpp.
#include <functional>

namespace yolvara::system {

// Once the process is interrupted, runs `last_words` once, on a thread of its
// own, then lets the interruption end the process as it would have (on POSIX
// the signal is raised again with its default action). Call it once, before
// any other thread starts: on POSIX every thread must inherit the blocked
// signal, so that only the watcher takes it.
void watch_stop_signal(std::function<void()> last_words);

}  // namespace yolvara::system
