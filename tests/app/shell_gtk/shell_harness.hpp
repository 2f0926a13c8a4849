#pragma once
// A fake bridge and a mailbox for the window tests: the test page reports
// what it saw through the same call channel that is under test.
#include "yolvara/api/window_shell.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace yolvara::app::test {

using Json = api::Json;

class FakeBridge final : public api::PageCalls {
  public:
    using Handler = std::function<Json(const Json&)>;

    // Before the window opens; read-only afterwards.
    void on(const std::string& name, Handler handler) { handlers_[name] = std::move(handler); }

    Json call(const std::string& name, const Json& args) override {
        const auto it = handlers_.find(name);
        if (it == handlers_.end()) throw std::runtime_error("unknown call: " + name);
        return it->second(args);
    }

  private:
    std::map<std::string, Handler> handlers_;
};

class Mailbox {
  public:
    void put(const std::string& tag, Json value) {
        {
            const std::lock_guard lock(mutex_);
            items_.emplace_back(tag, std::move(value));
        }
        changed_.notify_all();
    }

    // The first report with `tag`; throws when none comes in time (a hung
    // window fails the test instead of stalling it).
    Json take(const std::string& tag, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        Json found;
        const bool got = changed_.wait_for(lock, limit, [&] {
            for (auto it = items_.begin(); it != items_.end(); ++it) {
                if (it->first == tag) {
                    found = std::move(it->second);
                    items_.erase(it);
                    return true;
                }
            }
            return false;
        });
        if (!got) throw std::runtime_error("no report \"" + tag + "\" from the page");
        return found;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<std::string, Json>> items_;
};

inline api::WindowSettings test_window(const std::string& title) {
    api::WindowSettings settings;
    settings.title = title;
    settings.page = YOLVARA_SHELL_TEST_PAGE;
    settings.width = 900;
    settings.height = 600;
    settings.min_width = 400;
    settings.min_height = 300;
    settings.frameless = true;
    settings.background = "#071330";
    return settings;
}

}  // namespace yolvara::app::test
