// A console control handler: Windows calls it on a thread of its own for
// Ctrl+C and Ctrl+Break. It answers FALSE, so that the next handler, the
// system's default one, ends the process as the event would have.
#include "yolvara/system/stop_signal.hpp"

#include <windows.h>

#include <mutex>
#include <utility>

namespace yolvara::system {
namespace {

// Set once, before the handler is installed; never destroyed, since the
// handler may run while the process is ending.
std::function<void()>* last_words_fn = nullptr;
std::once_flag said;

BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    // A second event waits here until the first one's words are said.
    std::call_once(said, [] { (*last_words_fn)(); });
    return FALSE;
}

}  // namespace

void watch_stop_signal(std::function<void()> last_words) {
    last_words_fn = new std::function<void()>(std::move(last_words));
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace yolvara::system
