#pragma once
// A stand-in for one map service: a cpp-httplib server on 127.0.0.1 with an
// ephemeral port that records every request as it arrived (raw target and
// headers) and answers through the handler the test gives.
#include <httplib.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace yolvara::api::testing {

struct SeenRequest {
    std::string target;                                        // path and query exactly as sent
    std::vector<std::pair<std::string, std::string>> headers;  // sent by the client

    std::string header(const std::string& name) const {
        const auto lower = [](std::string s) {
            for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return s;
        };
        for (const auto& [n, v] : headers) {
            if (lower(n) == lower(name)) return v;
        }
        return "<absent>";
    }
};

class FakeMapService {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    explicit FakeMapService(Handler handler) : _handler(std::move(handler)) {
        _server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            _handler(req, res);
        });
        // One worker: the Debian library is not built for the thread
        // sanitizer; concurrent clients simply queue. The server owns the pool.
        _server.new_task_queue = [] { return new httplib::ThreadPool(1); };
        _port = _server.bind_to_any_port("127.0.0.1");
        if (_port <= 0) throw std::runtime_error("fake map service: no port");
        _thread = std::thread([this] {
            _server.listen_after_bind();
            _listen_returned = true;
        });
    }
    ~FakeMapService() {
        // stop() does nothing before the accept loop runs, and the library
        // gives no signal for its start.
        while (!_server.is_running() && !_listen_returned) std::this_thread::yield();
        _server.stop();
        _thread.join();
    }
    FakeMapService(const FakeMapService&) = delete;
    FakeMapService& operator=(const FakeMapService&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port); }

    std::vector<SeenRequest> requests() const {
        std::lock_guard lock(_lock);
        return _requests;
    }

  private:
    void record(const httplib::Request& req) {
        // The server adds the connection's addresses to the headers it hands over.
        static const std::set<std::string> added{"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR",
                                                 "LOCAL_PORT"};
        SeenRequest seen{req.target, {}};
        for (const auto& [name, value] : req.headers) {
            if (!added.count(name)) seen.headers.emplace_back(name, value);
        }
        std::lock_guard lock(_lock);
        _requests.push_back(std::move(seen));
    }

    Handler _handler;
    httplib::Server _server;
    int _port = 0;
    std::atomic<bool> _listen_returned{false};
    std::thread _thread;
    mutable std::mutex _lock;
    std::vector<SeenRequest> _requests;
};

// Answers every request with `status` and `body` as JSON.
inline FakeMapService::Handler answer(int status, std::string body) {
    return [status, body = std::move(body)](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, "application/json");
    };
}

}  // namespace yolvara::api::testing
