/*
 * The constructor binds and listens before it starts the thread, so a client can connect as soon
 * as the object exists. The thread runs serve() once, and a promise carries the head from there to
 * request_head(), which blocks until it is set.
 */
#pragma once
// Accepts one connection on 127.0.0.1, keeps the request head byte for byte
// (which a parsing server would trim) and answers 404 with no body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace yolvara::testing {

class OneShotServer {
  public:
    OneShotServer() {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        // The port stays 0, so the system picks a free one; getsockname then writes it back here.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(_fd, 1) != 0 ||
            ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("one-shot server: no socket");
        }
        _port = ntohs(address.sin_port);
        _thread = std::thread([this] { serve(); });
    }
    ~OneShotServer() {
        ::shutdown(_fd, SHUT_RDWR);  // wakes a pending accept
        // Joined before the close, so that serve() cannot call accept on a closed or reused
        // descriptor.
        _thread.join();
        ::close(_fd);
    }
    OneShotServer(const OneShotServer&) = delete;
    OneShotServer& operator=(const OneShotServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port); }
    // The request line and headers up to the blank line, as received.
    std::string request_head() { return _head.get_future().get(); }

  private:
    void serve() {
        const int client = ::accept(_fd, nullptr, nullptr);
        if (client < 0) {
            // An empty head releases a caller waiting in request_head().
            _head.set_value("");
            return;
        }
        std::string head;
        char buffer[1024];
        // Searches all bytes so far, since the blank line may be split between reads, as "\r\n"
        // and "\r\n".
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<size_t>(n));
        }
        const std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(client);
        _head.set_value(head);
    }

    int _fd = -1;
    int _port = 0;
    // Gives out its future once: a second request_head() throws std::future_error.
    std::promise<std::string> _head;
    std::thread _thread;
};

}  // namespace yolvara::testing
