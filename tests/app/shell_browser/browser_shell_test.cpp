// The browser-window shell without a browser: the page server's refusals,
// calls and channel, and the shell's life with a stand-in browser process.
#include "yolvara/app/shell_browser/browser_window_shell.hpp"
#include "yolvara/app/shell_browser/page_server.hpp"

#include "tests/support/fake_process.hpp"
#include "tests/support/portable.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/wait_until.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace yolvara::app {
namespace {

using api::Json;
using testing::TempFolder;
using testing::wait_until;

// Talks to PageServer over loopback HTTP and runs BrowserWindowShell against a fake browser
// process. RecordingCalls sits behind the server and counts what gets through, PageFolder supplies
// the files, Channel records the open and close reports, and ChannelReader plays the page's end of
// the event stream. Server tests build their addresses from the server's port and secret, while
// shell tests let ShellRun run the loop on a thread and take the address from page_url. Much of
// this happens on other threads, so results are waited for before they are checked.
class RecordingCalls : public api::PageCalls {
  public:
    Json call(const std::string& name, const Json& args) override {
        // Counted before the throw below, so a failing call counts as well, and an unchanged count
        // means that a request never got this far.
        ++count;
        if (name == "fail") throw std::runtime_error("Dosya yazılamadı: ğüşiöç");
        return Json{{"name", name}, {"args", args}};
    }
    std::atomic<int> count{0};
};

void write(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // server reads it.
    std::ofstream(file, std::ios::binary) << text;
}

// A page folder with a file beside it that must stay out of reach.
struct PageFolder {
    // Must stay ahead of root, whose initializer reads this folder's path.
    TempFolder folder{"yolvara-page"};
    std::filesystem::path root = folder.path() / "ui";
    PageFolder() {
        write(root / "index.html", "<title>Yolvara</title>");
        write(root / "js" / "app.js", "let a = 1;");
        write(folder.path() / "secret.txt", "not for the page");
    }
};

struct Channel {
    std::mutex mutex;
    std::vector<bool> changes;
    PageServer::ChannelHandler handler() {
        // The handler keeps a pointer to this Channel, so the Channel has to outlive the server.
        // The tests declare it first, which destroys it last. The lock is there because reports
        // can arrive while the test thread reads the list.
        return [this](bool open) {
            const std::lock_guard lock(mutex);
            changes.push_back(open);
        };
    }
    std::vector<bool> seen() {
        const std::lock_guard lock(mutex);
        return changes;
    }
};

httplib::Headers headers_for(const PageServer& server, const std::string& host,
                             const std::string& origin) {
    httplib::Headers headers{
        {"Host", host.empty() ? "127.0.0.1:" + std::to_string(server.port()) : host}};
    if (!origin.empty()) headers.emplace("Origin", origin);
    return headers;
}

TEST(PageServer, RefusesWhatLacksTheSecretOrComesFromElsewhere) {
    PageFolder page;
    RecordingCalls calls;
    Channel channel;
    PageServer server(page.root, calls, channel.handler());
    const std::string s = "/" + server.secret();
    const std::string own = "http://127.0.0.1:" + std::to_string(server.port());
    struct Case {
        std::string path;
        std::string host;    // empty: the server's own
        std::string origin;  // empty: none sent
        int status;
    };
    // A wrong secret, host or origin gives 403, while a right one with a path that is missing or
    // leads out of the page folder gives 404. The near misses matter most: the secret without a
    // slash after it, the secret with an "x" added, the host without its port, and the own origin
    // with a "0" added, which turns port 5000 into 50000 and would pass a mere prefix comparison.
    const Case cases[] = {
        {s + "/index.html", "", "", 200},
        {s + "/", "", "", 200},
        {s + "/js/app.js", "", own, 200},
        {s + "/missing.js", "", "", 404},
        {"/index.html", "", "", 403},
        {"/" + std::string(server.secret().size(), '0') + "/index.html", "", "", 403},
        {s + "x/index.html", "", "", 403},
        {s, "", "", 403},
        {s + "/%2e%2e/secret.txt", "", "", 404},
        {s + "/js/%2e%2e/%2e%2e/secret.txt", "", "", 404},
        {s + "/index.html", "localhost:" + std::to_string(server.port()), "", 403},
        {s + "/index.html", "attacker.example:" + std::to_string(server.port()), "", 403},
        {s + "/index.html", "127.0.0.1", "", 403},
        {s + "/index.html", "", "http://attacker.example", 403},
        {s + "/index.html", "", "null", 403},
        {s + "/index.html", "", own + "0", 403},
    };
    httplib::Client client("127.0.0.1", server.port());
    for (const auto& c : cases) {
        const auto res = client.Get(c.path, headers_for(server, c.host, c.origin));
        // A failed request yields an empty result, which the next line would dereference, so this
        // has to stop the test.
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path << " host=" << c.host << " origin=" << c.origin;
        if (c.status != 200) {
            EXPECT_EQ(res->body.find("not for the page"), std::string::npos);
        }
    }
    // Uncompressed whatever the browser accepts: compressing costs more than
    // loopback saves.
    auto accepting = headers_for(server, "", "");
    accepting.emplace("Accept-Encoding", "br, gzip, deflate");
    const auto page_res = client.Get(s + "/", accepting);
    ASSERT_TRUE(page_res);
    EXPECT_FALSE(page_res->has_header("Content-Encoding"));
    EXPECT_EQ(page_res->body, "<title>Yolvara</title>");
    EXPECT_EQ(page_res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    // Asking for files, whether served or refused, runs no call.
    EXPECT_EQ(calls.count.load(), 0);
}

TEST(PageServer, RunsCallsOnlyWhenAllowedAndAnswersTheirOutcome) {
    PageFolder page;
    RecordingCalls calls;
    Channel channel;
    PageServer server(page.root, calls, channel.handler());
    // The name of the call follows this prefix, so posting to it with "teleport" added arrives as
    // call("teleport", args).
    const std::string call = "/" + server.secret() + "/call/";
    const std::string own = "http://127.0.0.1:" + std::to_string(server.port());
    httplib::Client client("127.0.0.1", server.port());

    // Refused before anything runs.
    const std::pair<std::string, httplib::Headers> refused[] = {
        {"/call/teleport", headers_for(server, "", own)},
        {call + "teleport", headers_for(server, "", "https://attacker.example")},
        {call + "teleport", headers_for(server, "rebound.example", "")},
    };
    for (const auto& [path, headers] : refused) {
        const auto res = client.Post(path, headers, "[1]", "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403) << path;
    }
    EXPECT_EQ(calls.count.load(), 0);

    // The body is the array of arguments, here three of them. RecordingCalls echoes name and
    // arguments, so comparing the answer shows that both arrived whole, including the letter
    // beyond ASCII.
    const auto ok = client.Post(call + "teleport", headers_for(server, "", own),
                                R"([["A"],41.5,"ş"])", "application/json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(Json::parse(ok->body),
              (Json{{"name", "teleport"}, {"args", Json::parse(R"([["A"],41.5,"ş"])")}}));

    // An exception from the call becomes status 422, with its message as the plain body rather
    // than as JSON.
    const auto failed =
        client.Post(call + "fail", headers_for(server, "", own), "[]", "application/json");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 422);
    EXPECT_EQ(failed->body, "Dosya yazılamadı: ğüşiöç");

    // Arguments that are not a JSON array never reach the bridge.
    const int before = calls.count.load();
    // Valid JSON of the wrong kind, an array cut short, and no body at all.
    for (const char* body : {"{}", "[1,", ""}) {
        const auto bad =
            client.Post(call + "teleport", headers_for(server, "", own), body, "application/json");
        ASSERT_TRUE(bad);
        EXPECT_EQ(bad->status, 422) << body;
    }
    // Still 2, from the successful call and the failing one above.
    EXPECT_EQ(calls.count.load(), before);
}

// Reads the channel on a thread of its own until told to stop.
class ChannelReader {
  public:
    explicit ChannelReader(const PageServer& server)
        : ChannelReader(server.port(), "/" + server.secret() + "/events") {}
    ChannelReader(int port, std::string path) : _client("127.0.0.1", port), _path(std::move(path)) {
        // A quiet channel may send nothing for a while, and a read timeout would end the request
        // and set _ended as if the server had closed it.
        _client.set_read_timeout(30, 0);
        // Started in the constructor's body, when all members exist. In the initializer list the
        // thread could use the mutex and the flags before they were initialized.
        _thread = std::thread(
            [this, headers = httplib::Headers{{"Host", "127.0.0.1:" + std::to_string(port)}}] {
                // Blocks for as long as the stream lasts. Data comes in pieces of any size, so it
                // is gathered in _text and searched there. Returning false cancels the request.
                _client.Get(_path, headers, [this](const char* data, std::size_t size) {
                    const std::lock_guard lock(_mutex);
                    _text.append(data, size);
                    return !_stop.load();
                });
                // Set however the request ended, so it tells of the server closing the channel
                // only where the test has not called close() itself.
                _ended = true;
            });
    }
    ~ChannelReader() { close(); }
    std::string text() {
        const std::lock_guard lock(_mutex);
        return _text;
    }
    // The flag ends the request at the next piece of data, and stopping the client ends one that
    // is waiting for data. Only then can the join return. The joinable check lets the destructor
    // call this again after a test has.
    void close() {
        _stop = true;
        _client.stop();
        if (_thread.joinable()) _thread.join();
    }
    bool ended() const { return _ended.load(); }

  private:
    httplib::Client _client;
    std::string _path;
    std::thread _thread;
    std::mutex _mutex;
    std::string _text;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _ended{false};
};

TEST(PageServer, ChannelCarriesScriptsWhileOpenAndANewOneReplacesIt) {
    PageFolder page;
    RecordingCalls calls;
    Channel channel;
    PageServer server(page.root, calls, channel.handler());
    server.push_script("dropped();");  // nobody listens yet

    ChannelReader first(server);
    // A script pushed before the channel is open would be dropped like the one above.
    ASSERT_TRUE(wait_until([&] { return server.channel_open(); }));
    server.push_script("window.yv && window.yv.onEvent({\"type\":\"device\"})");
    // A line break cannot stand inside a data line of an event stream, so this one script is
    // expected as two data lines, with the carriage return gone and a blank line closing the
    // event.
    server.push_script("one();\r\ntwo();");
    // This is the later of the two scripts, so once it is here the earlier one is too, and a
    // single copy of the text serves all the checks below.
    ASSERT_TRUE(wait_until([&] { return first.text().find("two();") != std::string::npos; }));
    const std::string text = first.text();
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_NE(text.find("data: window.yv && window.yv.onEvent({\"type\":\"device\"})\n\n"),
              std::string::npos);
    EXPECT_NE(text.find("data: one();\ndata: two();\n\n"), std::string::npos);

    // A reload: the new channel takes over and the old one ends.
    ChannelReader second(server);
    // The first reader was not told to close, so its end comes from the server giving way to the
    // second.
    ASSERT_TRUE(wait_until([&] { return first.ended(); }));
    server.push_script("after();");
    ASSERT_TRUE(
        wait_until([&] { return second.text().find("data: after();") != std::string::npos; }));
    EXPECT_EQ(first.text().find("after"), std::string::npos);
    EXPECT_TRUE(server.channel_open());

    second.close();
    ASSERT_TRUE(wait_until([&] { return !server.channel_open(); }));
    const auto changes = channel.seen();
    // Only a lower bound, as the checks fix the first and last reports and leave open what the
    // replacement reports in between.
    ASSERT_GE(changes.size(), 3u);
    EXPECT_TRUE(changes.front());
    EXPECT_FALSE(changes.back());
}

// The shell stops the server when the window goes and its destructor stops
// it again, while an open channel keeps the server's loop winding down.
TEST(PageServer, StopsOnceHoweverOftenItIsAsked) {
    PageFolder page;
    RecordingCalls calls;
    Channel channel;
    PageServer server(page.root, calls, channel.handler());
    ChannelReader reader(server);
    ASSERT_TRUE(wait_until([&] { return server.channel_open(); }));
    // Two threads ask at about the same time, and the call after the join covers a server that has
    // already stopped.
    std::thread other([&] { server.stop(); });
    server.stop();
    other.join();
    server.stop();
    ASSERT_TRUE(wait_until([&] { return reader.ended(); }));
}

TEST(PageServer, SecretsAre128RandomBitsInHex) {
    const std::string a = make_secret();
    const std::string b = make_secret();
    // Each hex digit carries 4 bits, so 128 bits take 32 digits.
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

// The shell with yolvara_fake_process standing in for the browser: it skips
// the browser's switches and runs the steps of YOLVARA_BROWSER_ARGS.
struct ShellRun {
    PageFolder page;
    RecordingCalls calls;
    // Declared after the page and the calls it is given, so it is destroyed before them.
    BrowserWindowShell shell;
    std::atomic<int> shown{0};
    std::atomic<int> closed{0};
    std::atomic<bool> returned{false};
    std::thread loop;
    // Both variables are set before the constructor's body runs and last as long as this object,
    // because the browser is started later, from the loop's thread.
    testing::ScopedEnv browser{"YOLVARA_BROWSER", testing::fake_process().string().c_str()};
    testing::ScopedEnv args;

    explicit ShellRun(const char* browser_steps) : args("YOLVARA_BROWSER_ARGS", browser_steps) {
        api::WindowSettings window;
        window.title = "Yolvara";
        window.page = page.root / "index.html";
        window.width = 800;
        window.height = 600;
        // The window is opened here rather than on the loop's thread, so page_url can be read as
        // soon as the constructor returns. The handlers are added before the loop starts, so they
        // miss nothing.
        shell.open_window(window, calls);
        shell.on_shown([this] { ++shown; });
        shell.on_closed([this] { ++closed; });
        loop = std::thread([this] {
            api::RunSettings run;
            run.storage = page.folder.path() / "webview";
            shell.run_loop(run);
            // Set after run_loop is back, so a test that sees it can check the closed count
            // without a further wait.
            returned = true;
        });
    }
    ~ShellRun() {
        // Repeats a close some tests have already made. Where a failed assertion leaves a test
        // early, it is what lets the join below finish.
        shell.close_window();
        loop.join();
    }
};

TEST(BrowserWindowShell, PageCloseEndsTheBrowserAndRunsTheClosedHandlersOnce) {
    // The fake browser keeps running, so the loop's return is due to close_window and not to the
    // process ending.
    ShellRun run("sleep 60000");
    ASSERT_FALSE(run.shell.page_url().empty());
    // A result of 0 from rfind with start 0 means that the address begins with this text.
    EXPECT_EQ(run.shell.page_url().rfind("http://127.0.0.1:", 0), 0u);
    run.shell.close_window();
    ASSERT_TRUE(wait_until([&] { return run.returned.load(); }));
    EXPECT_EQ(run.closed.load(), 1);
    // Scripts after the window has gone are dropped, not queued.
    run.shell.run_script("late();");
}

// The page's channel, as the page would open it, given the shell's page address.
std::unique_ptr<ChannelReader> page_channel(const std::string& url) {
    const auto port_start = url.find(':', 5) + 1;
    // The conversion stops at the slash after the digits, giving 5000 in that example.
    const int port = std::stoi(url.substr(port_start));
    const std::string path = url.substr(url.find('/', port_start));
    // Cuts the path at its last slash and adds the channel's name, so "/abc/index.html" becomes
    // "/abc/events".
    return std::make_unique<ChannelReader>(port, path.substr(0, path.rfind('/')) + "/events");
}

TEST(BrowserWindowShell, TheBrowserEndingWithNoPageIsTheWindowGone) {
    ShellRun run("sleep 300");
    ASSERT_TRUE(wait_until([&] { return run.returned.load(); }));
    EXPECT_EQ(run.closed.load(), 1);
    // No channel was ever opened, and without one the window does not count as shown.
    EXPECT_EQ(run.shown.load(), 0);
}

TEST(BrowserWindowShell, ABrowserThatHandedTheWindowOverLeavesItOpenUntilThePageGoes) {
    ShellRun run("sleep 300");
    // Opened at once, to be there before the process ends after its short sleep. An end with no
    // page would close the window, as in the test above.
    auto page = page_channel(run.shell.page_url());
    ASSERT_TRUE(wait_until([&] { return run.shown.load() == 1; }));
    // Meant to show that nothing happens: the browser process has long ended,
    // the page it handed over stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(run.returned.load());
    page->close();
    ASSERT_TRUE(wait_until([&] { return run.returned.load(); }));
    EXPECT_EQ(run.closed.load(), 1);
}

TEST(BrowserWindowShell, AChannelClosedPastTheGraceIsTheWindowGoneAReloadIsNot) {
    ShellRun run("sleep 60000");
    // The page loads and reloads at once: its channel closes and opens again.
    {
        // The reader's destructor closes this channel at the end of the block, and the wait makes
        // sure that it had really opened by then.
        auto first = page_channel(run.shell.page_url());
        ASSERT_TRUE(wait_until([&] { return run.shown.load() == 1; }));
    }
    auto second_page = page_channel(run.shell.page_url());
    ChannelReader& second = *second_page;
    // The server's own first text on the stream shows that the second channel is connected, so the
    // script sent next is not dropped.
    ASSERT_TRUE(wait_until([&] { return second.text().find("retry:") != std::string::npos; }));
    run.shell.run_script("after_reload();");
    ASSERT_TRUE(
        wait_until([&] { return second.text().find("after_reload") != std::string::npos; }));
    // Meant to show that nothing happens: well past the grace, the window stays.
    std::this_thread::sleep_for(BrowserWindowShell::kCloseGrace + std::chrono::seconds(1));
    EXPECT_FALSE(run.returned.load());
    // The reopened channel is not reported as a second showing.
    EXPECT_EQ(run.shown.load(), 1);

    // The page goes for good.
    second.close();
    // The browser process is still asleep, so it is the closed channel that ends the run here.
    ASSERT_TRUE(wait_until([&] { return run.returned.load(); }));
    EXPECT_EQ(run.closed.load(), 1);
}

#ifndef _WIN32
TEST(BrowserWindowShell, NoBrowserToStartEndsTheRunAtOnce) {
    TempFolder empty("yolvara-no-browser");
    // With an empty folder as the whole search path and a chosen browser that does not exist,
    // neither way leads to a program.
    const testing::ScopedEnv path("PATH", empty.path().string().c_str());
    const testing::ScopedEnv browser("YOLVARA_BROWSER", (empty.path() / "none").string().c_str());
    PageFolder page;
    RecordingCalls calls;
    BrowserWindowShell shell;
    api::WindowSettings window;
    window.title = "Yolvara";
    window.page = page.root / "index.html";
    shell.open_window(window, calls);
    int closed = 0;
    shell.on_closed([&] { ++closed; });
    // Runs on the test's own thread, so a loop that failed to end would hang the test here.
    shell.run_loop({});
    EXPECT_EQ(closed, 1);
}
#endif

}  // namespace
}  // namespace yolvara::app
