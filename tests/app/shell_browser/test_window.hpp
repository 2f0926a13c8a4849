#pragma once
// A top-level window of this process on a thread of its own with a message
// loop: to the code under test it is another thread's window, as the
// browser's window is another process's. It notes the WM_CLOSE it receives
// (then closes as a window does) and is destroyed with the object.
#include <windows.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace yolvara::testing {

class TestWindow {
  public:
    enum class Shown { visible, hidden };

    explicit TestWindow(std::wstring title, Shown shown = Shown::visible) {
        const wchar_t* type = window_class();
        std::promise<HWND> created;
        auto handle = created.get_future();
        _thread = std::thread([this, type, title = std::move(title), shown, &created] {
            HWND window = CreateWindowExW(0, type, title.c_str(), WS_OVERLAPPEDWINDOW,
                                          CW_USEDEFAULT, CW_USEDEFAULT, 480, 320, nullptr, nullptr,
                                          GetModuleHandleW(nullptr), nullptr);
            if (window != nullptr) {
                SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&_closed));
                if (shown == Shown::visible) ShowWindow(window, SW_SHOWNORMAL);
            }
            _thread_id = GetCurrentThreadId();
            created.set_value(window);
            if (window == nullptr) return;
            MSG message;
            while (GetMessageW(&message, nullptr, 0, 0) > 0) {
                if (message.hwnd == nullptr && message.message == WM_APP) {
                    DestroyWindow(window);
                    continue;
                }
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
        });
        _window = handle.get();
        if (_window == nullptr) {
            _thread.join();
            throw std::runtime_error("the test window could not be made (is DISPLAY set?)");
        }
    }

    ~TestWindow() {
        // The window's own thread destroys it; its WM_DESTROY ends the loop
        // (which has ended already when the window was closed).
        PostThreadMessageW(_thread_id, WM_APP, 0, 0);
        _thread.join();
    }

    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    HWND handle() const { return _window; }
    bool received_close() const { return _closed.load(); }

  private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
        switch (message) {
            case WM_CLOSE:
                if (auto* closed = reinterpret_cast<std::atomic<bool>*>(
                        GetWindowLongPtrW(window, GWLP_USERDATA))) {
                    closed->store(true);
                }
                break;
            case WM_DESTROY:
                PostQuitMessage(0);
                return 0;
        }
        return DefWindowProcW(window, message, w, l);
    }

    static const wchar_t* window_class() {
        static const ATOM atom = [] {
            WNDCLASSW type{};
            type.lpfnWndProc = &procedure;
            type.hInstance = GetModuleHandleW(nullptr);
            type.lpszClassName = L"YolvaraTestWindow";
            return RegisterClassW(&type);
        }();
        if (atom == 0) throw std::runtime_error("the test window class could not be registered");
        return L"YolvaraTestWindow";
    }

    std::atomic<bool> _closed{false};
    DWORD _thread_id = 0;
    HWND _window = nullptr;
    std::thread _thread;
};

}  // namespace yolvara::testing
