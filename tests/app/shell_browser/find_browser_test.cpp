// find_browser on Windows: the test decides what exists. The install roots
// (%ProgramFiles(x86)%, %ProgramFiles%, %LOCALAPPDATA%) point into a
// temporary folder, the registrations it needs are written under HKCU and
// removed afterwards, and a machine with a browser registered already skips.
#include "yolvara/app/shell_browser/browser_platform.hpp"

#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/portable.hpp"
#include "tests/support/temp_folder.hpp"

namespace yolvara::app::browser {
namespace {

namespace fs = std::filesystem;
using yolvara::testing::ScopedEnv;
using yolvara::testing::TempFolder;

// Arranges files, registry keys and environment variables, then compares the path find_browser
// returns with the one expected. Cases in a table share one fixture, so each starts with reset(),
// after which install(), register_app() and choose() build up what exists. Keys written are noted
// in _registered, and unregister() deletes just those, between cases and at the end. The last test
// uses none of this and checks the message a file dialog gives on an unsuitable thread.
const wchar_t* const APP_PATHS = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
// A registration of one of these on the machine itself could be found ahead of what a test
// arranges.
const wchar_t* const PROGRAMS[] = {L"msedge.exe", L"chrome.exe", L"brave.exe", L"chromium.exe",
                                   L"vivaldi.exe"};

const char* const EDGE = "Microsoft\\Edge\\Application\\msedge.exe";
const char* const CHROME = "Google\\Chrome\\Application\\chrome.exe";

// Copies the UTF-8 bytes into a plain string, as char8_t text does not convert by itself.
// path.string() would go through the system's code page on Windows, which may not have letters
// such as "ş".
std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

bool registered_anywhere(const wchar_t* program) {
    const std::wstring key = std::wstring(APP_PATHS) + program;
    // Windows can keep separate 64-bit and 32-bit views of the machine's software keys, so both
    // are asked for by name, whatever this test was built as.
    const std::pair<HKEY, REGSAM> places[] = {
        {HKEY_CURRENT_USER, 0},
        {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY},
        {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY},
    };
    for (const auto& [root, view] : places) {
        HKEY opened = nullptr;
        // The key's existence is enough, whatever its value. One that cannot be opened counts as
        // absent.
        if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | view, &opened) == ERROR_SUCCESS) {
            RegCloseKey(opened);
            return true;
        }
    }
    return false;
}

class FindBrowser : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const wchar_t* program : PROGRAMS) {
            if (registered_anywhere(program)) {
                // Skipping in SetUp keeps the test's body from running.
                GTEST_SKIP() << "this machine registers a browser already; what exists cannot be "
                                "arranged here";
            }
        }
    }
    // Runs after a skip or a failure too. After a skip the list is empty, so the machine's own
    // registrations stay.
    void TearDown() override { unregister(); }

    // Nothing chosen, registered or installed.
    void reset() {
        // A choice left from an earlier case would win over whatever the next one arranges.
        chosen.reset();
        unregister();
        // Removing a folder that does not exist is no error, so the first reset works as well.
        // Afterwards all four exist and are empty.
        for (const auto& root : {x86, program_files, local_app_data, elsewhere}) {
            fs::remove_all(root);
            fs::create_directories(root);
        }
    }

    void unregister() {
        for (const auto& program : _registered) {
            // The result is ignored, so a key that is already gone or listed twice does no harm.
            RegDeleteTreeW(HKEY_CURRENT_USER, (std::wstring(APP_PATHS) + program).c_str());
        }
        _registered.clear();
    }

    // Makes a small file at `relative` below `root`; returns its path.
    fs::path install(const fs::path& root, const fs::path& relative) {
        const fs::path path = root / relative;
        fs::create_directories(path.parent_path());
        // The content does not matter beyond making a file, since the tests compare paths and
        // start nothing.
        std::ofstream(path) << "MZ";
        return path;
    }

    // Registers `value` as the default value of App Paths\<program> in HKCU.
    void register_app(const wchar_t* program, const std::wstring& value, DWORD type = REG_SZ) {
        const std::wstring key = std::wstring(APP_PATHS) + program;
        HKEY created = nullptr;
        // A failure here leaves only this function, not the test that called it.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                  nullptr, &created, nullptr),
                  ERROR_SUCCESS);
        // Noted as soon as the key exists, so it is removed even if writing the value fails.
        _registered.push_back(program);
        // The registry wants the size in bytes with the ending null included: three letters give
        // (3 + 1) * 2 = 8.
        const auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
        EXPECT_EQ(RegSetValueExW(created, nullptr, 0, type,
                                 reinterpret_cast<const BYTE*>(value.c_str()), bytes),
                  ERROR_SUCCESS);
        RegCloseKey(created);
    }

    void choose(const fs::path& program) {
        chosen.emplace("YOLVARA_BROWSER", utf8(program).c_str());
    }

    // Has to come first, as the paths below are built from it and the variables after them from
    // those paths. Members are initialized in this order and destroyed in reverse.
    TempFolder folder{"yolvara-browser"};
    // The install roots, each empty until a test installs there; `elsewhere`
    // holds what only a registration or YOLVARA_BROWSER names. Beyond ASCII,
    // as users' folders are.
    const fs::path x86 = folder.path() / "Program Files (x86)";
    const fs::path program_files = folder.path() / "Program Files";
    const fs::path local_app_data = folder.path() / u8"Ayşe AppData Local";
    const fs::path elsewhere = folder.path() / u8"Taşınabilir";
    const ScopedEnv x86_env{"ProgramFiles(x86)", utf8(x86).c_str()};
    const ScopedEnv program_files_env{"ProgramFiles", utf8(program_files).c_str()};
    const ScopedEnv local_env{"LOCALAPPDATA", utf8(local_app_data).c_str()};
    const ScopedEnv no_choice{"YOLVARA_BROWSER", nullptr};
    std::optional<ScopedEnv> chosen;

  private:
    std::vector<std::wstring> _registered;
};

TEST_F(FindBrowser, NothingWhenNoneIsInstalled) {
    reset();
    EXPECT_EQ(find_browser(), std::nullopt);
}

TEST_F(FindBrowser, EachBrowserInEachUsualFolder) {
    struct Case {
        const fs::path& root;
        const char* relative;
    };
    // One browser in one folder at a time, so a location the search leaves out shows up as nothing
    // found instead of being hidden by another.
    const Case cases[] = {
        {x86, EDGE},
        {program_files, EDGE},
        {local_app_data, EDGE},
        {x86, CHROME},
        {program_files, CHROME},
        {local_app_data, CHROME},
        {program_files, "BraveSoftware\\Brave-Browser\\Application\\brave.exe"},
        {local_app_data, "BraveSoftware\\Brave-Browser\\Application\\brave.exe"},
        {local_app_data, "Chromium\\Application\\chrome.exe"},
        {local_app_data, "Chromium\\Application\\chromium.exe"},
        {local_app_data, "Vivaldi\\Application\\vivaldi.exe"},
        {program_files, "Vivaldi\\Application\\vivaldi.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8(c.root / c.relative));
        reset();
        const fs::path installed = install(c.root, c.relative);
        EXPECT_EQ(find_browser(), installed);
    }
}

TEST_F(FindBrowser, OrderOfTheSearch) {
    struct Case {
        const char* what;
        // Arranges what exists; returns what is to be found.
        std::function<fs::path()> arrange;
    };
    // The table only stores these functions. Each is called in the loop after reset(), which would
    // otherwise wipe what it had made.
    const Case cases[] = {
        {"YOLVARA_BROWSER before everything",
         [&] {
             // Three programs exist at once here: Edge in its usual folder, Edge by registration,
             // and the chosen one, which has to win.
             install(x86, EDGE);
             register_app(L"msedge.exe", install(elsewhere, "Edge\\msedge.exe").wstring());
             const fs::path mine = install(elsewhere, u8"Tarayıcım\\tarayıcı.exe");
             choose(mine);
             return mine;
         }},
        {"YOLVARA_BROWSER naming no file is passed over",
         [&] {
             // The file is never created, so the search has to go on to the usual folders.
             choose(elsewhere / "yok.exe");
             return install(local_app_data, EDGE);
         }},
        {"Edge's registration before its folders",
         [&] {
             install(x86, EDGE);
             const fs::path registered = install(elsewhere, u8"Kenar Ş\\msedge.exe");
             register_app(L"msedge.exe", registered.wstring());
             return registered;
         }},
        {"a registration in quotes",
         [&] {
             const fs::path registered = install(elsewhere, "Edge\\msedge.exe");
             // The quotes belong to the stored value, and the path expected back is without them.
             register_app(L"msedge.exe", L"\"" + registered.wstring() + L"\"");
             return registered;
         }},
        {"a registration to expand",
         [&] {
             // The variable points at the fixture's own folder. The file made there is not in
             // Edge's usual subfolder, so only the expanded registration can lead to it.
             register_app(L"msedge.exe", L"%LOCALAPPDATA%\\Edge\\msedge.exe", REG_EXPAND_SZ);
             return install(local_app_data, "Edge\\msedge.exe");
         }},
        {"a registration naming no file is passed over",
         [&] {
             // The key exists but its file does not, so the folder search for the same browser has
             // to follow.
             register_app(L"msedge.exe", (elsewhere / "yok\\msedge.exe").wstring());
             return install(program_files, EDGE);
         }},
        {"Edge's folder before another browser's registration",
         [&] {
             // Edge lies in a usual folder and Chrome is registered, yet Edge is expected: each
             // browser is looked for in both ways before the next one's turn.
             register_app(L"chrome.exe", install(elsewhere, "Chrome\\chrome.exe").wstring());
             return install(local_app_data, EDGE);
         }},
        {"another browser by its registration",
         [&] {
             const fs::path registered = install(elsewhere, "Chrome\\chrome.exe");
             register_app(L"chrome.exe", registered.wstring());
             return registered;
         }},
        {"Chrome before Vivaldi",
         [&] {
             // The same rule further down the list, where Chrome's folder beats Vivaldi's
             // registration.
             register_app(L"vivaldi.exe", install(elsewhere, "Vivaldi\\vivaldi.exe").wstring());
             return install(x86, CHROME);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        const fs::path expected = c.arrange();
        EXPECT_EQ(find_browser(), expected);
    }
}

// The dialogs need a single-threaded apartment: a thread in the multithreaded
// one cannot show them, and is told so in words for the user.
TEST(FileDialogs, AThreadThatCannotShowThemGetsTheUsersMessage) {
    std::string message;
    // A thread of its own keeps the apartment chosen here away from the test's main thread. The
    // message is read only after the join.
    std::thread([&] {
        // Once a thread is in the multithreaded apartment, asking for a single-threaded one fails
        // with RPC_E_CHANGED_MODE, the 0x80010106 in the message below.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        try {
            ask_open_file(0, "", "GPX dosyası (*.gpx)");
            // Reached only if the dialog call returns, and then the comparison below fails and
            // prints this text.
            message = "no exception";
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        CoUninitialize();
    }).join();
    // Compares just the beginning, so more text may follow the error code.
    EXPECT_EQ(message.rfind("Dosya penceresi açılamadı: CoInitializeEx 0x80010106", 0), 0u)
        << message;
}

}  // namespace
}  // namespace yolvara::app::browser
