#pragma once
// The tests' HTTP server: cpp-httplib on 127.0.0.1 at an ephemeral port, serving on its own thread
// for the life of the object, one request at a time, and recording every request as it arrives.
// Connections made before its accept loop runs wait in the listen backlog, so it is usable as soon
// as it is built.
//
// A one-shot server instead answers its first connection with 404 and no body and keeps that
// request's head byte for byte, which a parsing server would trim (a blank after a header value,
// a header with no value); it closes later connections unanswered.
#include <httplib.h>
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace yolvara::testing {

// One request as the server received it.
struct SeenRequest {
    std::string method;
    std::string target;  // path and query exactly as sent
    std::string path;    // the target's path, decoded
    // As sent by the client, in the server's order (names sorted without regard to case).
    std::vector<std::pair<std::string, std::string>> headers;

    // The value of header `name` (in any case); nothing when it was not sent.
    std::optional<std::string> header(std::string_view name) const {
        const auto same = [name](const std::string& other) {
            return std::equal(other.begin(), other.end(), name.begin(), name.end(),
                              [](char a, char b) {
                                  return std::tolower(static_cast<unsigned char>(a)) ==
                                         std::tolower(static_cast<unsigned char>(b));
                              });
        };
        for (const auto& [n, v] : headers) {
            if (same(n)) return v;
        }
        return std::nullopt;
    }

    // The names of the headers sent, but "Connection", which an HTTP stack
    // may add for its own connection handling (WinHTTP always does).
    std::vector<std::string> header_names() const {
        std::vector<std::string> names;
        for (const auto& header : headers) {
            if (header.first != "Connection") names.push_back(header.first);
        }
        return names;
    }
};

namespace detail {

// The socket calls of the one-shot server, the same on POSIX and Windows
// (where httplib has brought in Winsock).
inline void limit_receive_wait(socket_t sock, int seconds) {
#ifdef _WIN32
    const DWORD limit = static_cast<DWORD>(seconds) * 1000;  // milliseconds there
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
                 sizeof limit);
#else
    const timeval limit{seconds, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
#endif
}

inline long receive_some(socket_t sock, char* buffer, std::size_t size) {
#ifdef _WIN32
    return ::recv(sock, buffer, static_cast<int>(size), 0);
#else
    return static_cast<long>(::recv(sock, buffer, size, 0));
#endif
}

inline void send_once(socket_t sock, const std::string& bytes) {
#ifdef _WIN32
    ::send(sock, bytes.data(), static_cast<int>(bytes.size()), 0);
#else
    ::send(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL);
#endif
}

inline void close_socket(socket_t sock) {
#ifdef _WIN32
    ::closesocket(sock);
#else
    ::close(sock);
#endif
}

// Takes each connection over from the library, as its own TLS server does, so that the request
// head is read unparsed: the first connection gets 404, later ones are closed unanswered.
class RawHeadServer final : public httplib::Server {
  public:
    std::future<std::string> head() { return _head.get_future(); }

  private:
    bool process_and_close_socket(socket_t sock) override {
        if (!_answered.exchange(true)) {
            // A client that stops mid-head must not hold the server's shutdown forever.
            limit_receive_wait(sock, 10);
            std::string head;
            char buffer[1024];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const long n = receive_some(sock, buffer, sizeof buffer);
                if (n <= 0) break;
                head.append(buffer, static_cast<size_t>(n));
            }
            send_once(sock, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            _head.set_value(std::move(head));
        }
        close_socket(sock);
        return true;
    }

    std::atomic<bool> _answered{false};
    std::promise<std::string> _head;
};

}  // namespace detail

class LoopbackServer {
  public:
    // Registers the server's handlers before it starts.
    using Routes = std::function<void(httplib::Server&)>;

    // Serves what `routes` registers; `server` may be an httplib::SSLServer. The pre-routing
    // handler is the recorder's.
    explicit LoopbackServer(const Routes& routes, std::unique_ptr<httplib::Server> server =
                                                      std::make_unique<httplib::Server>())
        : _server(std::move(server)) {
        _server->set_pre_routing_handler(
            [this](const httplib::Request& request, httplib::Response&) {
                record(request);
                return httplib::Server::HandlerResponse::Unhandled;
            });
        routes(*_server);
        start();
    }

    // Answers every GET, whatever its path, through `handler`.
    explicit LoopbackServer(httplib::Server::Handler handler)
        : LoopbackServer(
              [&handler](httplib::Server& server) { server.Get(".*", std::move(handler)); }) {}

    // Answers its first connection with 404 and no body, keeping the request's head for
    // request_head(); closes later connections unanswered.
    static LoopbackServer one_shot() { return LoopbackServer(OneShot{}); }

    ~LoopbackServer() {
        // stop() does nothing before the accept loop has started.
        {
            std::unique_lock lock(_start_lock);
            _started.wait(lock, [this] { return _accepting; });
        }
        _server->stop();
        _thread.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return _port; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port); }

    // Every request so far, in the order they arrived (none for a one-shot server).
    std::vector<SeenRequest> requests() const {
        std::lock_guard lock(_seen_lock);
        return _seen;
    }

    // A one-shot server's request line and headers up to the blank line, as received.
    // Throws when no request has come within `limit`.
    std::string request_head(std::chrono::seconds limit = std::chrono::seconds(30)) {
        if (!_head.valid())
            throw std::logic_error("request_head() of a server that is no one-shot");
        if (_head.wait_for(limit) != std::future_status::ready) {
            throw std::runtime_error("no request reached the one-shot server");
        }
        return _head.get();
    }

  private:
    struct OneShot {};

    explicit LoopbackServer(OneShot) {
        auto server = std::make_unique<detail::RawHeadServer>();
        _head = server->head().share();
        _server = std::move(server);
        start();
    }

    void start() {
        // One worker thread: the Debian library is not built for the thread sanitizer, which then
        // reports its worker threads' shared statics as races; requests that arrive together
        // simply wait their turn. The library makes the queue as its accept loop starts (the
        // only sign of that start it gives) and takes ownership of it.
        _server->new_task_queue = [this] {
            mark_accepting();
            return new httplib::ThreadPool(1);
        };
        _port = _server->bind_to_any_port("127.0.0.1");
        if (_port <= 0) throw std::runtime_error("loopback server: no port");
        _thread = std::thread([this] {
            _server->listen_after_bind();
            mark_accepting();  // the loop may have ended without starting
        });
    }

    void mark_accepting() {
        {
            std::lock_guard lock(_start_lock);
            _accepting = true;
        }
        _started.notify_all();
    }

    void record(const httplib::Request& request) {
        // The library adds the connection's addresses to the headers it hands over.
        static const char* const added[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR",
                                            "LOCAL_PORT"};
        SeenRequest seen{request.method, request.target, request.path, {}};
        for (const auto& [name, value] : request.headers) {
            if (std::find(std::begin(added), std::end(added), name) == std::end(added)) {
                seen.headers.emplace_back(name, value);
            }
        }
        std::lock_guard lock(_seen_lock);
        _seen.push_back(std::move(seen));
    }

    std::unique_ptr<httplib::Server> _server;
    int _port = 0;
    std::shared_future<std::string> _head;  // one-shot servers only

    std::mutex _start_lock;  // guards _accepting
    std::condition_variable _started;
    bool _accepting = false;

    mutable std::mutex _seen_lock;  // guards _seen
    std::vector<SeenRequest> _seen;

    std::thread _thread;  // last: starts once everything above exists
};

// The URL of a loopback port that nothing listens on any more.
inline std::string closed_port_url() {
    const LoopbackServer gone([](httplib::Server&) {});
    return gone.url();
}

}  // namespace yolvara::testing
