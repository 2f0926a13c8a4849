// The single-instance rule on Windows, from outside: this test plays the
// first copy (its mutex held, its window "Yolvara" shown and minimised) and
// starts the executable as a user's second start would.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <memory>
#include <set>

#include "tests/app/shell_browser/test_window.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/scenario_folder.hpp"
#include "tests/support/wait_until.hpp"
#include "tests/support/yolvara_exe.hpp"

namespace yolvara::testing {
namespace {

struct CloseHandle {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using Handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, CloseHandle>;

// The top-level windows of process `pid` at this moment.
std::set<HWND> windows_of(DWORD pid) {
    struct Query {
        DWORD pid;
        std::set<HWND> found;
    } query{pid, {}};
    EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
            auto& q = *reinterpret_cast<Query*>(param);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner == q.pid) q.found.insert(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&query));
    return query.found;
}

TEST(SingleInstance, SecondStartRestoresTheFirstWindowAndEnds) {
    TestWindow first(L"Yolvara");
    ShowWindowAsync(first.handle(), SW_MINIMIZE);
    ASSERT_TRUE(wait_until([&] { return IsIconic(first.handle()) != FALSE; }));
    const Handle mutex(CreateMutexW(nullptr, FALSE, L"Local\\Yolvara.SingleInstance"));
    ASSERT_TRUE(mutex);

    // A phone to serve, so that a start that went on would start a worker.
    ScenarioFolder scenario;
    scenario.write({{"devices", {{{"udid", "SIM-0001"}}}}});
    // Every process the second copy starts joins its job and is counted there.
    const Handle job(CreateJobObjectW(nullptr, nullptr));
    ASSERT_TRUE(job);
    ChildProcess second(yolvara_exe(), {}, {{}, {scenario.env()}});
    const Handle process(OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                     static_cast<DWORD>(second.pid())));
    ASSERT_TRUE(process);
    ASSERT_TRUE(AssignProcessToJobObject(job.get(), process.get()));

    // Its windows while it runs (a window it opened would be one it keeps).
    std::set<HWND> its_windows;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (WaitForSingleObject(process.get(), 10) == WAIT_TIMEOUT) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the second copy did not end";
        its_windows.merge(windows_of(static_cast<DWORD>(second.pid())));
    }
    EXPECT_EQ(second.wait(), exited(0));
    EXPECT_TRUE(its_windows.empty()) << its_windows.size() << " window(s) of its own";

    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
    ASSERT_TRUE(QueryInformationJobObject(job.get(), JobObjectBasicAccountingInformation,
                                          &accounting, sizeof accounting, nullptr));
    EXPECT_EQ(accounting.TotalProcesses, 1u) << "it started processes (a worker, taskkill)";

    // The first copy's window was brought back from the taskbar.
    EXPECT_FALSE(IsIconic(first.handle()));
    EXPECT_TRUE(IsWindowVisible(first.handle()));
}

}  // namespace
}  // namespace yolvara::testing
