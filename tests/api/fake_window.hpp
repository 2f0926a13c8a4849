#pragma once
// A WindowShell that records what the bridge does to it and answers the file
// dialogs with what the test sets.
#include "yolvara/api/window_shell.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace yolvara::api::testing {

class FakeWindow : public WindowShell {
  public:
    void open_window(const WindowSettings&, PageCalls&) override {}
    void run_loop(const RunSettings&) override {}
    void run_script(std::string script) override { record(std::move(script)); }
    std::optional<std::vector<std::string>> ask_open_file(const std::string& filter) override {
        record("ask_open_file " + filter);
        return open_answer;
    }
    std::optional<std::vector<std::string>> ask_save_file(const std::string& name,
                                                          const std::string& filter) override {
        record("ask_save_file " + name + " " + filter);
        return save_answer;
    }
    void minimize() override { record("minimize"); }
    void maximize() override { record("maximize"); }
    void restore() override { record("restore"); }
    void close_window() override { record("close_window"); }
    void on_shown(std::function<void()>) override {}
    void on_closed(std::function<void()>) override {}

    std::vector<std::string> log() const {
        std::lock_guard lock(_lock);
        return _log;
    }
    std::vector<std::string> scripts() const {
        std::vector<std::string> out;
        for (const auto& l : log()) {
            if (l.rfind("window.yv", 0) == 0) out.push_back(l);
        }
        return out;
    }

    std::optional<std::vector<std::string>> open_answer;
    std::optional<std::vector<std::string>> save_answer;

  private:
    void record(std::string entry) {
        std::lock_guard lock(_lock);
        _log.push_back(std::move(entry));
    }
    mutable std::mutex _lock;
    std::vector<std::string> _log;
};

}  // namespace yolvara::api::testing
