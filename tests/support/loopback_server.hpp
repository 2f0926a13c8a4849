#pragma once
// A cpp-httplib server on 127.0.0.1 with an ephemeral port, serving on its own
// thread for the life of the object, one request at a time. Connections made
// before its accept loop runs wait in the listen backlog, so it is usable as
// soon as it is built.
#include <httplib.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace yolvara::testing {

class LoopbackServer {
  public:
    // `routes` registers the handlers before the server starts; `server` may be
    // an httplib::SSLServer.
    template <typename Routes>
    explicit LoopbackServer(Routes&& routes, std::unique_ptr<httplib::Server> server =
                                                 std::make_unique<httplib::Server>())
        : _server_owner(std::move(server)), _server(*_server_owner) {
        routes(_server);
        // One worker thread: the Debian library is not built for the thread
        // sanitizer, which then reports its worker threads' shared statics as
        // races; requests that arrive together simply wait their turn. The
        // library takes ownership of the queue it is handed.
        _server.new_task_queue = [] { return new httplib::ThreadPool(1); };
        _port = _server.bind_to_any_port("127.0.0.1");
        if (_port <= 0) throw std::runtime_error("loopback server: no port");
        _thread = std::thread([this] {
            _server.listen_after_bind();
            _listen_returned = true;
        });
    }
    ~LoopbackServer() {
        // stop() does nothing before the accept loop has started; the library
        // offers no signal for that start, so wait for its running flag.
        while (!_server.is_running() && !_listen_returned) std::this_thread::yield();
        _server.stop();
        _thread.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return _port; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port); }

  private:
    std::unique_ptr<httplib::Server> _server_owner;
    httplib::Server& _server;
    int _port = 0;
    std::atomic<bool> _listen_returned{false};
    std::thread _thread;
};

}  // namespace yolvara::testing
