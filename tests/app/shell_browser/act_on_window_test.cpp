// act_on_window on a real top-level window of another thread, under Wine on a
// virtual display.
#include "yolvara/app/shell_browser/browser_platform.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/app/shell_browser/test_window.hpp"
#include "tests/support/wait_until.hpp"

namespace yolvara::app::browser {
namespace {

using yolvara::testing::TestWindow;
using yolvara::testing::wait_until;

// Asks act_on_window to change windows owned by this very process, then reads the result back with
// Win32 state queries such as IsIconic and IsWindow. The process id passed in comes from
// GetCurrentProcessId, and the title is the narrow form of the wide one given to TestWindow. The
// window handles requests on its own thread, so a successful call is followed by wait_until, while
// a refused one is judged by its return value and by the window's state afterwards.
long this_process() {
    return static_cast<long>(GetCurrentProcessId());
}

TEST(ActOnWindow, EachActionReachesTheWindowOfThatProcessAndTitle) {
    TestWindow window(L"Yolvara");
    const HWND handle = window.handle();
    struct Step {
        WindowAction action;
        const char* what;
        std::function<bool()> holds;
    };
    // The steps share one window and depend on their order: each restore undoes the state left by
    // the step before it, and close comes last because it destroys the handle.
    const Step steps[] = {
        {WindowAction::minimize, "minimized", [&] { return IsIconic(handle) != FALSE; }},
        {WindowAction::restore, "restored from minimized",
         [&] { return !IsIconic(handle) && !IsZoomed(handle); }},
        {WindowAction::maximize, "maximized",
         [&] { return IsZoomed(handle) && !IsIconic(handle); }},
        {WindowAction::restore, "restored from maximized",
         [&] { return !IsIconic(handle) && !IsZoomed(handle); }},
        {WindowAction::close, "closed",
         [&] { return window.received_close() && !IsWindow(handle); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_TRUE(act_on_window(this_process(), "Yolvara", step.action));
        EXPECT_TRUE(wait_until(step.holds));
    }
}

TEST(ActOnWindow, TitleBeyondAscii) {
    // The escapes spell the same text as the UTF-8 title passed below, so the match holds only if
    // both are compared in one encoding.
    TestWindow window(L"Yolvara \u2014 G\u00fczerg\u00e2h \u0131\u015f\u0131\u011f\u0131");
    EXPECT_TRUE(act_on_window(this_process(), "Yolvara — Güzergâh ışığı", WindowAction::minimize));
    EXPECT_TRUE(wait_until([&] { return IsIconic(window.handle()) != FALSE; }));
}

TEST(ActOnWindow, NothingWhenProcessTitleOrVisibilityDiffer) {
    TestWindow window(L"Yolvara");
    // It has the right process and, in the last case, the exact title, which leaves its being
    // hidden as the reason for refusal.
    TestWindow hidden(L"Yolvara gizli", TestWindow::Shown::hidden);
    struct Case {
        long pid;
        const char* title;
    };
    // The title rows differ from the real one by case, a trailing space, a cut to the first
    // letters, and emptiness, so nothing short of an exact match may count.
    const Case cases[] = {
        {this_process() + 4, "Yolvara"},  // Windows' process ids are multiples of 4
        {0, "Yolvara"},
        {-1, "Yolvara"},
        {this_process(), "yolvara"},
        {this_process(), "Yolvara "},
        {this_process(), "Yolv"},
        {this_process(), ""},
        {this_process(), "Yolvara gizli"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pid) + " '" + c.title + "'");
        for (auto action : {WindowAction::minimize, WindowAction::maximize, WindowAction::close}) {
            EXPECT_FALSE(act_on_window(c.pid, c.title, action));
        }
    }
    // Then one that is found: the window's thread, idle meanwhile, has handled
    // whatever a wrong match posted by the time this one takes effect.
    EXPECT_TRUE(act_on_window(this_process(), "Yolvara", WindowAction::minimize));
    EXPECT_TRUE(wait_until([&] { return IsIconic(window.handle()) != FALSE; }));
    EXPECT_FALSE(IsZoomed(window.handle()));
    EXPECT_FALSE(window.received_close());
    EXPECT_FALSE(hidden.received_close());
    EXPECT_FALSE(IsWindowVisible(hidden.handle()));
}

}  // namespace
}  // namespace yolvara::app::browser
