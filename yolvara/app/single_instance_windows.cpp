#include "yolvara/app/detail/single_instance.hpp"

#include "yolvara/system/executable_path.hpp"
#include "yolvara/system/subprocess.hpp"

#include <windows.h>

#include <string>

namespace yolvara::app::detail {

bool _already_running() {
    // Only its existence counts: never waited on, owned or released; the
    // handle stays open until the process ends.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\Yolvara.SingleInstance");
    return mutex != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
}

bool _focus_existing_window() {
    HWND window = FindWindowW(nullptr, L"Yolvara");
    if (window == nullptr) return false;
    ShowWindow(window, SW_RESTORE);
    SetForegroundWindow(window);
    return true;
}

void _kill_stale_instances() {
    try {
        const std::string exe = system::executable_path().filename().string();
        auto taskkill = system::Subprocess::start(
            "C:\\Windows\\System32\\taskkill.exe",
            {"/F", "/IM", exe, "/FI", "PID ne " + std::to_string(GetCurrentProcessId())});
        taskkill->close_input();
        while (taskkill->read_line()) {
        }
        taskkill->wait_for(std::chrono::seconds(30));
    } catch (...) {
        // Failing or finding nothing to end changes nothing.
    }
}

}  // namespace yolvara::app::detail
