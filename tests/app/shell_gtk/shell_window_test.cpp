#include "shell_harness.hpp"
#include "yolvara/app/shell_gtk/shell_loader.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/wait_until.hpp"

namespace yolvara::app::test {
namespace {

using namespace std::chrono_literals;
using yolvara::testing::wait_until;

// Output of a shell command (xdotool, the child process), trimmed.
std::string command_output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    std::array<char, 256> buffer{};
    while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) out += buffer.data();
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The window with this exact title, once it is mapped. xdotool's own wait
// gives up when a short-lived window of the desktop's helpers vanishes during
// its search (BadWindow), so the search is asked again until it answers.
std::string find_window(const std::string& title) {
    std::string id;
    wait_until(
        [&] {
            id = command_output("xdotool search --name '^" + title + "$' 2>/dev/null");
            return !id.empty();
        },
        30s, 100ms);
    return id;
}

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Geometry&) const = default;
};

Geometry geometry_of(const std::string& window) {
    // "X=.. Y=.. WIDTH=.. HEIGHT=.." lines from xdotool --shell.
    std::istringstream lines(command_output("xdotool getwindowgeometry --shell " + window));
    Geometry g;
    std::string line;
    while (std::getline(lines, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const int value = std::atoi(line.c_str() + eq + 1);
        const auto key = line.substr(0, eq);
        if (key == "X") g.x = value;
        if (key == "Y") g.y = value;
        if (key == "WIDTH") g.width = value;
        if (key == "HEIGHT") g.height = value;
    }
    return g;
}

// X events and the window manager are asynchronous: poll until the window's
// geometry has left `old` and then holds still.
Geometry geometry_change(const std::string& window, const Geometry& old) {
    Geometry last = old;
    int steady = 0;
    wait_until(
        [&] {
            const auto now = geometry_of(window);
            steady = (now == last && !(now == old)) ? steady + 1 : 0;
            last = now;
            return steady >= 4;
        },
        5s, 25ms);
    return last;
}

class ShellWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        shell_ = load_window_shell(std::filesystem::path(YOLVARA_SHELL_MODULE));
        bridge_.on("report", [this](const Json& args) {
            mailbox_.put(args.at(0).get<std::string>(), args.at(1));
            return Json();
        });
        shell_->on_shown([this] { ++shown_; });
        shell_->on_closed([this] { ++closed_; });
    }

    // Runs the window on this (main) thread and `driver` on another; the
    // driver's failures end the window instead of hanging the test.
    void run_window(const std::function<void()>& driver, api::RunSettings run = {}) {
        shell_->open_window(test_window(title_), bridge_);
        std::thread thread([&] {
            try {
                mailbox_.take("loaded");
                driver();
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
            shell_->close_window();
        });
        shell_->run_loop(run);
        thread.join();
    }

    // Result of a page call made with tryCall in the page.
    Json page_call(const std::string& tag, const std::string& name, const std::string& args) {
        shell_->run_script("tryCall(" + Json(tag).dump() + ", " + Json(name).dump() + ", " +
                           Json(args).dump() + ");");
        return mailbox_.take(tag);
    }

    std::string window_id() { return find_window(title_); }

    std::string title_ = "Kabuk deneme " + std::to_string(::getpid());
    FakeBridge bridge_;
    Mailbox mailbox_;
    std::atomic<int> shown_{0};
    std::atomic<int> closed_{0};
    // Last, so it goes first: its page calls end before the bridge and the
    // mailbox that they use.
    std::shared_ptr<api::WindowShell> shell_;
};

TEST_F(ShellWindow, CallsCarryArgumentsAndResultsAndRejectFailures) {
    std::atomic<int> echoes{0};
    bridge_.on("echo", [&](const Json& args) {
        ++echoes;
        return Json{{"got", args}};
    });
    bridge_.on("fail", [](const Json&) -> Json {
        throw std::runtime_error("Bağlantı kurulamadı: ağ yok");
    });
    run_window([&] {
        const auto args = R"([1,"ğüş \"tırnak\"",{"a":null},[true,2.5]])";
        const auto echo = page_call("echo", "echo", args);
        ASSERT_TRUE(echo.at("ok").get<bool>()) << echo.dump();
        EXPECT_EQ(Json::parse(echo.at("text").get<std::string>()),
                  (Json{{"got", Json::parse(args)}}));

        const auto failed = page_call("fail", "fail", "[]");
        EXPECT_FALSE(failed.at("ok").get<bool>());
        EXPECT_TRUE(failed.at("isError").get<bool>());
        EXPECT_EQ(failed.at("message"), "Bağlantı kurulamadı: ağ yok");

        EXPECT_EQ(page_call("unknown", "nope", "[]").at("message"), "unknown call: nope");
        const auto bad_args = page_call("bad", "echo", "{broken");
        EXPECT_FALSE(bad_args.at("ok").get<bool>());
        EXPECT_EQ(bad_args.at("message"), "Geçersiz çağrı argümanları.");

        // Messages the page posts by hand, past the injected script: ignored.
        shell_->run_script(R"(
            const h = window.webkit.messageHandlers.yvNative;
            for (const m of ['nonsense', 42, {k: 'call'},
                             JSON.stringify({k: 'call', id: 'x', name: 'echo', args: '[]'}),
                             JSON.stringify({k: 'call', id: 1.5, name: 'echo', args: '[]'}),
                             JSON.stringify({k: 'call', id: 5, name: 'echo', args: 7})]) {
              try { h.postMessage(m); } catch (e) {}
            }
            report('posted', true);)");
        mailbox_.take("posted");
        EXPECT_TRUE(page_call("after", "echo", "[3]").at("ok").get<bool>());
        EXPECT_EQ(echoes.load(), 2);  // only the two well-formed echo calls
    });
    EXPECT_EQ(shown_.load(), 1);
}

TEST_F(ShellWindow, ThePageCannotBeNavigatedAway) {
    // A loopback web server with a page of its own, which must see no request.
    yolvara::testing::LoopbackServer other([](const httplib::Request&, httplib::Response& res) {
        res.set_content("<title>gitti</title>", "text/html");
    });
    const std::string url = other.url() + "/";
    run_window([&] {
        // A scripted move away and a page in a new window: both refused, the
        // page that asked is still there to report, and no request went out.
        shell_->run_script("location.href = " + Json(url).dump() + "; window.open(" +
                           Json(url + "neu").dump() +
                           ", '_blank'); setTimeout(() => report('still', location.protocol), "
                           "1000);");
        EXPECT_EQ(mailbox_.take("still", std::chrono::seconds(15)), "file:");
    });
    EXPECT_EQ(other.requests().size(), 0u);
}

TEST_F(ShellWindow, SlowCallsRunAtOnceWhileTheWindowAnswers) {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    bool released = false;
    std::set<std::thread::id> threads;
    const auto main_thread = std::this_thread::get_id();
    bridge_.on("slow", [&](const Json& args) {
        std::unique_lock lock(mutex);
        threads.insert(std::this_thread::get_id());
        ++arrived;
        changed.notify_all();
        if (!changed.wait_for(lock, 60s, [&] { return released; })) {
            throw std::runtime_error("never released");
        }
        return args.at(0);
    });
    run_window([&] {
        shell_->run_script("for (const i of [1, 2, 3]) tryCall('slow' + i, 'slow', `[${i}]`);");
        {
            std::unique_lock lock(mutex);
            // Calls run one after another would never get all three here.
            ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return arrived == 3; }))
                << arrived << " of 3 calls running at once";
        }
        // All three still wait: the page and its other calls still answer.
        shell_->run_script("report('ping', 1 + 1);");
        EXPECT_EQ(mailbox_.take("ping"), 2);
        {
            const std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
        for (int i = 1; i <= 3; ++i) {
            const auto r = mailbox_.take("slow" + std::to_string(i));
            EXPECT_EQ(r.at("text"), std::to_string(i)) << r.dump();
        }
        const std::lock_guard lock(mutex);
        EXPECT_EQ(threads.size(), 3u);
        EXPECT_EQ(threads.count(main_thread), 0u);
    });
}

TEST_F(ShellWindow, ScriptsFromManyThreadsAllReachThePage) {
    run_window([&] {
        std::mutex held;  // callers may hold their own locks while handing scripts over
        std::vector<std::thread> senders;
        for (int t = 0; t < 4; ++t) {
            senders.emplace_back([&, t] {
                for (int i = 0; i < 25; ++i) {
                    const std::lock_guard lock(held);
                    shell_->run_script("report('n', " + std::to_string(t * 25 + i) + ");");
                }
            });
        }
        for (auto& s : senders) s.join();
        std::set<int> seen;
        for (int i = 0; i < 100; ++i) seen.insert(mailbox_.take("n").get<int>());
        EXPECT_EQ(seen.size(), 100u);
        EXPECT_EQ(*seen.begin(), 0);
        EXPECT_EQ(*seen.rbegin(), 99);
    });
}

TEST_F(ShellWindow, CloseFromAnotherThreadEndsTheLoopAndAnswersWaitingDialogs) {
    std::optional<std::vector<std::string>> chosen{std::vector<std::string>{"unset"}};
    std::thread asker;
    run_window([&] {
        asker = std::thread([&] { chosen = shell_->ask_open_file("GPX dosyası (*.gpx)"); });
        // The dialog is up (a window of its own) before the main window goes.
        EXPECT_FALSE(
            command_output("xdotool search --sync --onlyvisible --name '^Dosya aç$'").empty());
    });
    // run_loop has returned: the close came from the driver thread.
    asker.join();
    EXPECT_FALSE(chosen.has_value());
    EXPECT_EQ(closed_.load(), 1);
    EXPECT_EQ(shown_.load(), 1);
    // After the window: scripts are dropped, dialogs answer nothing at once.
    shell_->run_script("report('late', 1);");
    EXPECT_FALSE(shell_->ask_save_file("rota.gpx", "GPX dosyası (*.gpx)").has_value());
    shell_->close_window();
    EXPECT_EQ(closed_.load(), 1);
}

TEST_F(ShellWindow, SaveDialogCancelsToNothingAndReturnsTheTypedPath) {
    const yolvara::testing::TempFolder temp("yv-shell-save");
    const auto& folder = temp.path();
    run_window([&] {
        auto cancelled = std::async(std::launch::async, [&] {
            return shell_->ask_save_file("rota.gpx", "GPX dosyası (*.gpx)");
        });
        const auto dialog =
            command_output("xdotool search --sync --onlyvisible --name '^Dosyayı kaydet$'");
        command_output("xdotool windowactivate --sync " + dialog + " key --clearmodifiers Escape");
        EXPECT_FALSE(cancelled.get().has_value());
        // The cancelled dialog leaves the screen before the next one comes.
        wait_until(
            [] {
                return command_output("xdotool search --onlyvisible --name '^Dosyayı kaydet$'")
                    .empty();
            },
            5s, 25ms);

        auto saved = std::async(std::launch::async, [&] {
            return shell_->ask_save_file("rota.gpx", "GPX dosyası (*.gpx)");
        });
        const auto second =
            command_output("xdotool search --sync --onlyvisible --name '^Dosyayı kaydet$'");
        const auto target = (folder / "yeni rota.gpx").string();
        // The dialog gives its name field the focus once it has settled; no
        // event tells when, so give it a moment, and type again should the
        // keys have gone elsewhere on a busy machine.
        for (int attempt = 0; attempt < 4; ++attempt) {
            command_output("xdotool windowactivate --sync " + second +
                           " sleep 1 key --clearmodifiers ctrl+a type --delay 20 '" + target + "'");
            command_output("xdotool key --clearmodifiers Return");
            if (saved.wait_for(10s) == std::future_status::ready) break;
        }
        const auto paths = saved.get();
        ASSERT_TRUE(paths.has_value());
        ASSERT_EQ(paths->size(), 1u);
        EXPECT_EQ(paths->front(), target);
    });
}

TEST_F(ShellWindow, DragRegionsMoveAndToggleMaximiseAndEdgesResize) {
    const auto xdo = [](const std::string& args) { return command_output("xdotool " + args); };
    const auto at = [](int x, int y) { return std::to_string(x) + " " + std::to_string(y); };
    run_window([&] {
        const auto id = window_id();
        ASSERT_FALSE(id.empty());
        const auto start = geometry_of(id);
        ASSERT_GT(start.width, 0);

        // Drag from the bar, away from its button. The page's own report of
        // the press comes after the shell has seen it: the drag has begun.
        xdo("mousemove --sync " + at(start.x + start.width / 2, start.y + 60) + " mousedown 1");
        EXPECT_EQ(mailbox_.take("pressed"), 1);
        xdo("mousemove_relative --sync 60 40 sleep 0.1 mousemove_relative --sync 20 10 mouseup 1");
        const auto moved = geometry_change(id, start);
        EXPECT_EQ(moved.width, start.width);
        EXPECT_GT(moved.x, start.x);
        EXPECT_GT(moved.y, start.y);

        // A press on the button inside the bar does not move the window.
        xdo("mousemove --sync " + at(moved.x + 60, moved.y + 30) + " mousedown 1");
        mailbox_.take("pressed");
        xdo("mousemove_relative --sync 50 50 sleep 0.1 mouseup 1");
        shell_->run_script("report('settled', 1);");
        mailbox_.take("settled");
        EXPECT_EQ(geometry_of(id), moved);

        // The bottom-right corner resizes.
        xdo("mousemove --sync " + at(moved.x + moved.width - 2, moved.y + moved.height - 2) +
            " mousedown 1 sleep 0.2 mousemove_relative --sync 40 30 sleep 0.1"
            " mousemove_relative --sync 10 10 mouseup 1");
        const auto resized = geometry_change(id, moved);
        EXPECT_GT(resized.width, moved.width);
        EXPECT_GT(resized.height, moved.height);

        // A double click on the bar maximises, another one restores.
        xdo("mousemove --sync " + at(resized.x + resized.width / 2, resized.y + 70) +
            " click --repeat 2 --delay 80 1");
        const auto maximised = geometry_change(id, resized);
        EXPECT_GT(maximised.width, resized.width);
        xdo("mousemove --sync " + at(maximised.x + maximised.width / 2, maximised.y + 70) +
            " click --repeat 2 --delay 80 1");
        const auto restored = geometry_change(id, maximised);
        EXPECT_EQ(restored.width, resized.width);
    });
}

TEST_F(ShellWindow, LocalStorageSurvivesANewProcess) {
    const yolvara::testing::TempFolder temp("yv-shell-storage");
    const auto folder = temp.path() / "storage";  // made by the first child
    const std::string child = YOLVARA_SHELL_CHILD;
    EXPECT_EQ(command_output(child + " storage '" + folder.string() + "' birinci"), "<none>");
    EXPECT_EQ(command_output(child + " storage '" + folder.string() + "' ikinci"), "birinci");
    EXPECT_EQ(command_output(child + " storage '" + folder.string() + "' üçüncü"), "ikinci");
    // The engine's profile lives under the storage folder.
    EXPECT_TRUE(std::filesystem::exists(folder / "EBWebView" / "Default"));
}

TEST_F(ShellWindow, SecondStartBringsTheFirstForwardAndEnds) {
    const std::string child = YOLVARA_SHELL_CHILD;
    const std::string title = "Kabuk tek " + std::to_string(::getpid());
    ::setenv("YOLVARA_APP_ID", ("app.yolvara.Test" + std::to_string(::getpid())).c_str(), 1);
    FILE* first = popen((child + " instance '" + title + "' > /dev/null").c_str(), "w");
    ASSERT_NE(first, nullptr);
    const auto window = find_window(title);
    EXPECT_FALSE(window.empty());
    EXPECT_EQ(command_output(child + " instance '" + title + "' < /dev/null"), "forwarded");
    EXPECT_EQ(command_output("xdotool search --name '^" + title + "$'"), window);
    // Its standard input ends: the first instance closes its window and ends well.
    const int status = pclose(first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace yolvara::app::test
