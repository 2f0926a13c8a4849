#include "yolvara/app/shell_browser/page_server.hpp"

#include "yolvara/app/shell_gtk/call_threads.hpp"
#include "yolvara/app/shell_gtk/page_message.hpp"
#include "yolvara/system/atomic_file.hpp"
#include "yolvara/system/utf8_path.hpp"

#include <httplib.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace yolvara::app {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxCallBytes = 16 * 1024 * 1024;
// The channel says something at least this often, so that a page gone without
// a word is noticed by the failed write.
constexpr auto kHeartbeat = std::chrono::seconds(1);

// Every connection on a thread of its own: the channel holds one for as long
// as the page is open, and calls may wait for seconds.
class ThreadPerConnection : public httplib::TaskQueue {
  public:
    void enqueue(std::function<void()> fn) override { _threads.start(std::move(fn)); }
    void shutdown() override { _threads.join_all(); }

  private:
    CallThreads _threads;
};

bool same_text(std::string_view a, std::string_view b) {
    // No early exit on the first differing byte: the time taken tells
    // nothing about how much of a guessed secret was right.
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

const char* content_type(const fs::path& file) {
    static constexpr std::array<std::pair<std::string_view, const char*>, 10> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".jpg", "image/jpeg"},
        {".gif", "image/gif"},
    }};
    const std::string extension = file.extension().string();
    for (const auto& [suffix, type] : kTypes) {
        if (extension == suffix) return type;
    }
    return "application/octet-stream";
}

// The file under `root` that `relative` ("js/app.js") names; nothing for a
// name that could leave the folder or is not a plain file.
std::optional<fs::path> page_file(const fs::path& root, std::string_view relative) {
    if (relative.empty()) relative = "index.html";
    if (relative.find('\\') != std::string_view::npos ||
        relative.find(':') != std::string_view::npos ||
        relative.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    fs::path file = root;
    std::size_t start = 0;
    while (start <= relative.size()) {
        const std::size_t end = std::min(relative.find('/', start), relative.size());
        const std::string_view part = relative.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        file /= system::path_from_utf8(std::string(part));
        start = end + 1;
    }
    std::error_code error;
    const fs::path real = fs::weakly_canonical(file, error);
    if (error || !fs::is_regular_file(real, error)) return std::nullopt;
    // A link inside the folder must not lead out of it.
    const auto [root_end, real_it] =
        std::mismatch(root.begin(), root.end(), real.begin(), real.end());
    if (root_end != root.end()) return std::nullopt;
    return real;
}

// One server-sent event: every line of the script as a "data:" line.
void append_event(std::string& out, std::string_view script) {
    std::size_t start = 0;
    while (true) {
        const std::size_t end = script.find('\n', start);
        std::string_view line =
            script.substr(start, end == std::string_view::npos ? end : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out += "data: ";
        out += line;
        out += '\n';
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    out += '\n';
}

}  // namespace

std::string make_secret() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("no secure random bytes for the page's secret");
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0f];
    }
    return text;
}

struct PageServer::State {
    fs::path root;
    api::PageCalls* calls = nullptr;
    ChannelHandler on_channel;
    std::string secret;
    int port = 0;
    std::string host;    // "127.0.0.1:<port>"
    std::string origin;  // "http://127.0.0.1:<port>"
    httplib::Server server;
    std::thread listener;

    std::mutex mutex;
    std::condition_variable wake;
    std::uint64_t channel = 0;  // the current channel's number; 0 before the first
    bool open = false;
    bool stopping = false;
    std::deque<std::string> scripts;

    void channel_ended(std::uint64_t number) {
        {
            const std::lock_guard lock(mutex);
            if (number != channel || !open) return;
            open = false;
            scripts.clear();
        }
        if (on_channel) on_channel(false);
    }
};

namespace {

using State = PageServer::State;

httplib::Server::HandlerResponse refuse(httplib::Response& res, const char* why) {
    res.status = 403;
    res.set_content(why, "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
}

httplib::Server::HandlerResponse check_request(const State& state, const httplib::Request& req,
                                               httplib::Response& res) {
    // Answers go out uncompressed: on loopback, compressing costs far more
    // than it saves (the server's brotli takes a quarter of a second for the
    // map library). The library offers no switch; it compresses whatever the
    // request accepts, so the request is made to accept nothing. The server
    // made this request as a mutable object and lends it to its handlers.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    if (req.get_header_value("Host") != state.host) return refuse(res, "wrong host\n");
    if (req.has_header("Origin") && req.get_header_value("Origin") != state.origin) {
        return refuse(res, "wrong origin\n");
    }
    const std::string_view path = req.path;
    const std::size_t length = state.secret.size();
    if (path.size() < length + 2 || path[0] != '/' || path[length + 1] != '/' ||
        !same_text(path.substr(1, length), state.secret)) {
        return refuse(res, "forbidden\n");
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

void serve_file(const State& state, const httplib::Request& req, httplib::Response& res) {
    const std::string_view relative = std::string_view(req.path).substr(state.secret.size() + 2);
    const auto file = page_file(state.root, relative);
    const auto bytes = file ? system::read_file(*file) : std::nullopt;
    if (!bytes) {
        res.status = 404;
        res.set_content("not found\n", "text/plain; charset=utf-8");
        return;
    }
    // The page changes with the program: always asked again (cheap on loopback).
    res.set_header("Cache-Control", "no-cache");
    res.set_content(*bytes, content_type(*file));
}

void run_call(State& state, const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    try {
        const api::Json args = parse_call_args(req.body);
        const api::Json result = state.calls->call(name, args);
        res.set_content(result.dump(-1, ' ', false, api::Json::error_handler_t::replace),
                        "application/json; charset=utf-8");
    } catch (const std::exception& e) {
        res.status = 422;
        res.set_content(e.what(), "text/plain; charset=utf-8");
    } catch (...) {
        res.status = 422;
        res.set_content("Bilinmeyen hata.", "text/plain; charset=utf-8");
    }
    res.set_header("Cache-Control", "no-store");
}

void open_channel(const std::shared_ptr<State>& state, httplib::Response& res) {
    std::uint64_t number = 0;
    {
        const std::lock_guard lock(state->mutex);
        if (state->stopping) {
            res.status = 503;
            return;
        }
        number = ++state->channel;
        state->open = true;
        state->scripts.clear();
    }
    state->wake.notify_all();  // the channel before this one ends
    if (state->on_channel) state->on_channel(true);
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [state, number, first = true](std::size_t, httplib::DataSink& sink) mutable {
            std::string out;
            if (first) {
                // The page's channel comes back quickly after a broken connection.
                out = "retry: 500\n\n";
                first = false;
            } else {
                std::unique_lock lock(state->mutex);
                state->wake.wait_for(lock, kHeartbeat, [&] {
                    return state->stopping || number != state->channel || !state->scripts.empty();
                });
                if (state->stopping || number != state->channel) {
                    lock.unlock();
                    sink.done();
                    return true;
                }
                if (state->scripts.empty()) {
                    out = ":\n\n";
                } else {
                    for (const auto& script : state->scripts) append_event(out, script);
                    state->scripts.clear();
                }
            }
            return sink.write(out.data(), out.size());
        },
        [state, number](bool) { state->channel_ended(number); });
}

}  // namespace

PageServer::PageServer(fs::path root, api::PageCalls& calls, ChannelHandler on_channel)
    : _state(std::make_shared<State>()) {
    State& state = *_state;
    std::error_code error;
    state.root = fs::weakly_canonical(root, error);
    if (error) state.root = std::move(root);
    state.calls = &calls;
    state.on_channel = std::move(on_channel);
    state.secret = make_secret();

    auto& server = state.server;
    server.new_task_queue = [] {
        // The server takes this queue and deletes it when it stops.
        return new ThreadPerConnection;  // NOLINT(cppcoreguidelines-owning-memory)
    };
    server.set_payload_max_length(kMaxCallBytes);
    server.set_pre_routing_handler(
        [&state](const auto& req, auto& res) { return check_request(state, req, res); });
    const std::string base = "/" + state.secret + "/";
    server.Post(base + "call/([A-Za-z0-9_]+)",
                [&state](const auto& req, auto& res) { run_call(state, req, res); });
    server.Get(base + "events", [weak = std::weak_ptr<State>(_state)](const auto&, auto& res) {
        if (const auto shared = weak.lock()) open_channel(shared, res);
    });
    server.Get(base + ".*", [&state](const auto& req, auto& res) { serve_file(state, req, res); });

    state.port = server.bind_to_any_port("127.0.0.1");
    if (state.port <= 0) throw std::runtime_error("the page server cannot listen on 127.0.0.1");
    state.host = "127.0.0.1:" + std::to_string(state.port);
    state.origin = "http://" + state.host;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    state.listener = std::thread([&server, ended] {
        server.listen_after_bind();
        ended->store(true);
    });
    // A stop before the loop runs would be lost: the server says nothing when
    // it starts, so its flag is watched for the moment it takes.
    while (!server.is_running()) {
        if (ended->load()) {
            state.listener.join();
            throw std::runtime_error("the page server stopped as it started");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

PageServer::~PageServer() {
    stop();
    if (_state->listener.joinable()) _state->listener.join();
}

int PageServer::port() const {
    return _state->port;
}

const std::string& PageServer::secret() const {
    return _state->secret;
}

std::string PageServer::url(const std::string& file) const {
    return _state->origin + "/" + _state->secret + "/" + file;
}

void PageServer::push_script(std::string script) {
    {
        const std::lock_guard lock(_state->mutex);
        if (!_state->open || _state->stopping) return;
        _state->scripts.push_back(std::move(script));
    }
    _state->wake.notify_all();
}

bool PageServer::channel_open() const {
    const std::lock_guard lock(_state->mutex);
    return _state->open;
}

void PageServer::stop() {
    bool first = false;
    {
        const std::lock_guard lock(_state->mutex);
        first = !_state->stopping;
        _state->stopping = true;
    }
    _state->wake.notify_all();
    // The server's own stop may be asked once only: while its loop winds down
    // (waiting for the connections' threads) a second one finds its socket
    // gone and fails an assertion.
    if (first) _state->server.stop();
}

}  // namespace yolvara::app
