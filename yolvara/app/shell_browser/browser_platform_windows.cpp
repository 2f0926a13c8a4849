// The browser-window shell on Windows: the browser through the registered
// application paths and the usual install folders, its window through the
// window list (no call waits on another process's window thread), and the
// common item dialogs on the calling thread.
#include "yolvara/app/shell_browser/browser_platform.hpp"

#include "yolvara/app/shell_gtk/file_filter.hpp"
#include "yolvara/system/environment.hpp"
#include "yolvara/system/wide_text_windows.hpp"

#include <windows.h>
// after windows.h, which they need
#include <objbase.h>
#include <shobjidl.h>

#include <array>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace yolvara::app::browser {
namespace {

// ---- the browser ----------------------------------------------------------

// One Chromium-family browser: its registered program name and where its
// installers put it, below %ProgramFiles(x86)%, %ProgramFiles% or %LOCALAPPDATA%.
struct KnownBrowser {
    const wchar_t* program;
    std::array<const wchar_t*, 2> folders;  // relative program paths; nullptr: none
};

// Microsoft Edge first: every Windows 10 and 11 has it.
constexpr std::array<KnownBrowser, 5> KNOWN_BROWSERS{{
    {L"msedge.exe", {L"Microsoft\\Edge\\Application\\msedge.exe", nullptr}},
    {L"chrome.exe", {L"Google\\Chrome\\Application\\chrome.exe", nullptr}},
    {L"brave.exe", {L"BraveSoftware\\Brave-Browser\\Application\\brave.exe", nullptr}},
    // Chromium's own builds install their program as chrome.exe.
    {L"chromium.exe",
     {L"Chromium\\Application\\chrome.exe", L"Chromium\\Application\\chromium.exe"}},
    {L"vivaldi.exe", {L"Vivaldi\\Application\\vivaldi.exe", nullptr}},
}};

constexpr std::array<const char*, 3> INSTALL_ROOTS{"ProgramFiles(x86)", "ProgramFiles",
                                                   "LOCALAPPDATA"};

bool is_file(const std::filesystem::path& path) {
    std::error_code ignored;
    return !path.empty() && std::filesystem::is_regular_file(path, ignored);
}

// The default value of "App Paths\<program>" under `root` in the given
// registry view, with the quotes some installers put around it removed.
std::optional<std::filesystem::path> registered_path(HKEY root, REGSAM view,
                                                     const wchar_t* program) {
    const std::wstring key =
        std::wstring(L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + program;
    HKEY opened = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | view, &opened) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    const std::unique_ptr<std::remove_pointer_t<HKEY>, decltype(&RegCloseKey)> guard(opened,
                                                                                     &RegCloseKey);
    // REG_SZ alone: RegGetValueW then takes REG_EXPAND_SZ too and expands it
    // (asking for REG_EXPAND_SZ itself is refused unless unexpanded), and it
    // terminates the text.
    constexpr DWORD TYPES = RRF_RT_REG_SZ;
    DWORD bytes = 0;
    if (RegGetValueW(opened, nullptr, nullptr, TYPES, nullptr, nullptr, &bytes) != ERROR_SUCCESS ||
        bytes < sizeof(wchar_t)) {
        return std::nullopt;
    }
    std::wstring value(bytes / sizeof(wchar_t), L'\0');
    if (RegGetValueW(opened, nullptr, nullptr, TYPES, nullptr, value.data(), &bytes) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    value.resize(wcsnlen(value.c_str(), value.size()));
    std::wstring_view path = value;
    while (!path.empty() && (path.front() == L' ' || path.front() == L'"')) path.remove_prefix(1);
    while (!path.empty() && (path.back() == L' ' || path.back() == L'"')) path.remove_suffix(1);
    if (path.empty()) return std::nullopt;
    return std::filesystem::path(path);
}

std::optional<std::filesystem::path> find_installed(const KnownBrowser& browser) {
    const std::array<std::pair<HKEY, REGSAM>, 3> registrations{{
        {HKEY_CURRENT_USER, 0},
        {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY},
        {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY},
    }};
    for (const auto& [root, view] : registrations) {
        auto path = registered_path(root, view, browser.program);
        if (path && is_file(*path)) return path;
    }
    for (const char* root : INSTALL_ROOTS) {
        const auto folder = system::environment_value(root);
        if (!folder || folder->empty()) continue;
        for (const wchar_t* relative : browser.folders) {
            if (relative == nullptr) continue;
            auto path = std::filesystem::path(system::widen(*folder)) / relative;
            if (is_file(path)) return path;
        }
    }
    return std::nullopt;
}

// ---- the window -----------------------------------------------------------

struct WindowQuery {
    DWORD pid;
    std::wstring title;
    HWND found = nullptr;
};

BOOL CALLBACK match_window(HWND window, LPARAM param) {
    auto& query = *reinterpret_cast<WindowQuery*>(param);
    if (!IsWindowVisible(window)) return TRUE;
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid != query.pid) return TRUE;
    // Another process's title is read without a message to its thread.
    const int length = GetWindowTextLengthW(window);
    if (length != static_cast<int>(query.title.size())) return TRUE;
    std::wstring title(static_cast<std::size_t>(length) + 1, L'\0');
    const int n = GetWindowTextW(window, title.data(), length + 1);
    title.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    if (title != query.title) return TRUE;
    query.found = window;
    return FALSE;
}

HWND find_window(long pid, const std::string& title) {
    if (pid <= 0 || static_cast<unsigned long>(pid) > MAXDWORD) return nullptr;
    WindowQuery query{static_cast<DWORD>(pid), system::widen(title)};
    EnumWindows(&match_window, reinterpret_cast<LPARAM>(&query));
    return query.found;
}

// ---- the file dialogs -----------------------------------------------------

struct ComRelease {
    void operator()(IUnknown* object) const { object->Release(); }
};
template <typename T>
using ComPtr = std::unique_ptr<T, ComRelease>;

struct CoTaskMemFreeText {
    void operator()(wchar_t* text) const { CoTaskMemFree(text); }
};

// The system's text for `hr`, without its closing line break; empty when it
// has none.
std::string error_text(HRESULT hr) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(hr), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (n == 0 || buffer == nullptr) return {};
    std::wstring text(buffer, n);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.pop_back();
    }
    return system::narrow(text);
}

// The user's message for a dialog that could not be shown.
[[noreturn]] void fail(const char* step, HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    const std::string reason = error_text(hr);
    throw std::runtime_error(std::string("Dosya penceresi açılamadı: ") + step + " " + code +
                             (reason.empty() ? "" : " (" + reason + ")"));
}

void check(HRESULT hr, const char* step) {
    if (FAILED(hr)) fail(step, hr);
}

// COM for the calling thread, as the dialogs need it (single-threaded
// apartment); balanced on every path. A thread already in the multithreaded
// apartment cannot show them.
class ComApartment {
  public:
    ComApartment() {
        const HRESULT hr =
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        check(hr, "CoInitializeEx");
    }
    ~ComApartment() { CoUninitialize(); }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
};

// The filter as the dialog takes it: the description and the patterns joined
// by ';'. No patterns: no filter, every file shows.
struct DialogFilter {
    std::wstring name;
    std::wstring patterns;           // "*.a;*.b"
    std::wstring default_extension;  // the first pattern without "*.", or empty
};

std::optional<DialogFilter> dialog_filter(const std::string& text) {
    const FileFilter parsed = parse_file_filter(text);
    if (parsed.patterns.empty()) return std::nullopt;
    DialogFilter filter;
    filter.name = system::widen(parsed.name);
    std::string patterns;
    for (const auto& pattern : parsed.patterns) {
        if (!patterns.empty()) patterns += ';';
        patterns += pattern;
    }
    filter.patterns = system::widen(patterns);
    const std::string_view first = parsed.patterns.front();
    if (first.size() > 2 && first.substr(0, 2) == "*." &&
        first.find_first_of("*?", 2) == std::string_view::npos) {
        filter.default_extension = system::widen(first.substr(2));
    }
    return filter;
}

// Shows `dialog` over `owner`'s window and returns the chosen file system
// path; nothing when the user cancelled.
std::optional<std::string> show(IFileDialog& dialog, long owner_pid, const std::string& owner_title,
                                const std::wstring& title,
                                const std::optional<DialogFilter>& filter,
                                FILEOPENDIALOGOPTIONS options) {
    FILEOPENDIALOGOPTIONS current = 0;
    check(dialog.GetOptions(&current), "GetOptions");
    check(dialog.SetOptions(current | options), "SetOptions");
    check(dialog.SetTitle(title.c_str()), "SetTitle");
    if (filter) {
        const COMDLG_FILTERSPEC type{filter->name.c_str(), filter->patterns.c_str()};
        check(dialog.SetFileTypes(1, &type), "SetFileTypes");
        check(dialog.SetFileTypeIndex(1), "SetFileTypeIndex");
    }
    const HRESULT shown = dialog.Show(find_window(owner_pid, owner_title));
    if (shown == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::nullopt;
    check(shown, "Show");
    IShellItem* raw_item = nullptr;
    check(dialog.GetResult(&raw_item), "GetResult");
    const ComPtr<IShellItem> item(raw_item);
    wchar_t* raw_path = nullptr;
    check(item->GetDisplayName(SIGDN_FILESYSPATH, &raw_path), "GetDisplayName");
    const std::unique_ptr<wchar_t, CoTaskMemFreeText> path(raw_path);
    return system::narrow(path.get());
}

template <typename Dialog>
ComPtr<Dialog> create_dialog(REFCLSID type) {
    Dialog* raw = nullptr;
    check(CoCreateInstance(type, nullptr, CLSCTX_INPROC_SERVER, __uuidof(Dialog),
                           reinterpret_cast<void**>(&raw)),
          "CoCreateInstance");
    return ComPtr<Dialog>(raw);
}

}  // namespace

std::optional<std::filesystem::path> find_browser() {
    if (auto chosen = system::environment_value("YOLVARA_BROWSER")) {
        std::filesystem::path path(system::widen(*chosen));
        if (is_file(path)) return path;
    }
    for (const auto& browser : KNOWN_BROWSERS) {
        if (auto path = find_installed(browser)) return path;
    }
    return std::nullopt;
}

void report_missing_browser() {
    const std::wstring text = system::widen(
        "Yolvara'nın penceresi için Microsoft Edge (ya da Google Chrome gibi Chromium tabanlı "
        "başka bir tarayıcı) gerekiyor, ancak bu bilgisayarda hiçbiri bulunamadı.\n\n"
        "Microsoft Edge'i microsoft.com/edge adresinden kurup Yolvara'yı yeniden başlatın.");
    MessageBoxW(nullptr, text.c_str(), L"Yolvara", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

bool act_on_window(long pid, const std::string& title, WindowAction action) {
    const HWND window = find_window(pid, title);
    if (window == nullptr) return false;
    // The window belongs to another thread: the asynchronous forms only post.
    switch (action) {
        case WindowAction::minimize:
            return ShowWindowAsync(window, SW_MINIMIZE) != FALSE;
        case WindowAction::maximize:
            return ShowWindowAsync(window, SW_MAXIMIZE) != FALSE;
        case WindowAction::restore:
            if (ShowWindowAsync(window, SW_RESTORE) == FALSE) return false;
            SetForegroundWindow(window);
            return true;
        case WindowAction::close:
            return PostMessageW(window, WM_CLOSE, 0, 0) != FALSE;
    }
    return false;
}

std::optional<std::vector<std::string>> ask_open_file(long owner_pid,
                                                      const std::string& owner_title,
                                                      const std::string& filter) {
    const ComApartment apartment;
    const auto dialog = create_dialog<IFileOpenDialog>(CLSID_FileOpenDialog);
    auto path = show(*dialog, owner_pid, owner_title, L"Dosya aç", dialog_filter(filter),
                     FOS_FILEMUSTEXIST | FOS_FORCEFILESYSTEM);
    if (!path) return std::nullopt;
    return std::vector<std::string>{std::move(*path)};
}

std::optional<std::vector<std::string>> ask_save_file(long owner_pid,
                                                      const std::string& owner_title,
                                                      const std::string& suggested_name,
                                                      const std::string& filter) {
    const ComApartment apartment;
    const auto dialog = create_dialog<IFileSaveDialog>(CLSID_FileSaveDialog);
    const auto file_filter = dialog_filter(filter);
    if (!suggested_name.empty()) {
        check(dialog->SetFileName(system::widen(suggested_name).c_str()), "SetFileName");
    }
    if (file_filter && !file_filter->default_extension.empty()) {
        check(dialog->SetDefaultExtension(file_filter->default_extension.c_str()),
              "SetDefaultExtension");
    }
    auto path = show(*dialog, owner_pid, owner_title, L"Dosyayı kaydet", file_filter,
                     FOS_OVERWRITEPROMPT | FOS_FORCEFILESYSTEM);
    if (!path) return std::nullopt;
    return std::vector<std::string>{std::move(*path)};
}

}  // namespace yolvara::app::browser
