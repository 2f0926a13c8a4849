#pragma once
// The window shell on GTK 3 and WebKitGTK: one GtkApplication window with a
// web view. The application id makes the first instance in a user session
// the only one; a later start brings that window forward and ends.
#include "yolvara/api/window_shell.hpp"

#include <memory>

namespace yolvara::app {

struct ShellState;

// Default application id; YOLVARA_APP_ID overrides it (side-by-side builds, tests).
inline constexpr const char* kApplicationId = "app.yolvara.Yolvara";

class GtkWindowShell final : public api::WindowShell {
  public:
    GtkWindowShell();
    ~GtkWindowShell() override;
    GtkWindowShell(const GtkWindowShell&) = delete;
    GtkWindowShell& operator=(const GtkWindowShell&) = delete;

    // Main thread, before open_window: true when another instance runs
    // (its window was brought forward).
    bool forward_to_running_instance();

    void open_window(const api::WindowSettings& settings, api::PageCalls& bridge) override;
    void run_loop(const api::RunSettings& settings) override;
    void run_script(std::string script) override;
    std::optional<std::vector<std::string>> ask_open_file(const std::string& filter) override;
    std::optional<std::vector<std::string>> ask_save_file(const std::string& suggested_name,
                                                          const std::string& filter) override;
    void minimize() override;
    void maximize() override;
    void restore() override;
    void close_window() override;
    void on_shown(std::function<void()> handler) override;
    void on_closed(std::function<void()> handler) override;

  private:
    std::shared_ptr<ShellState> state_;
};

}  // namespace yolvara::app
