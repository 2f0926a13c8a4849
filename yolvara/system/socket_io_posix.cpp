/*
 * Waits on sockets with poll and moves bytes with send and recv. The transfers pass MSG_DONTWAIT,
 * so they return at once whatever mode the socket is in; on -1 a caller asks would_block() whether
 * to wait and try again, or last_error_text() for the reason. Both read errno, so ask before
 * another call changes it.
 */
#include "yolvara/system/socket_io.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace yolvara::system::net {
namespace {

Ready wait(Socket socket, short events, std::chrono::milliseconds timeout) {
    pollfd want{static_cast<int>(socket), events, 0};
    const int n = ::poll(&want, 1, static_cast<int>(timeout.count()));
    // POLLERR and POLLHUP also end up here, since poll reports them unasked; the next send or recv
    // then shows what happened.
    if (n > 0) return Ready::yes;
    if (n == 0 || errno == EINTR) return Ready::timeout;
    return Ready::failed;
}

}  // namespace

Ready wait_readable(Socket socket, std::chrono::milliseconds timeout) {
    return wait(socket, POLLIN, timeout);
}

Ready wait_writable(Socket socket, std::chrono::milliseconds timeout) {
    return wait(socket, POLLOUT, timeout);
}

long send_now(Socket socket, const void* bytes, std::size_t size) {
    // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE.
    return static_cast<long>(
        ::send(static_cast<int>(socket), bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT));
}

long receive_now(Socket socket, void* buffer, std::size_t size) {
    return static_cast<long>(::recv(static_cast<int>(socket), buffer, size, MSG_DONTWAIT));
}

long peek_now(Socket socket, void* buffer, std::size_t size) {
    return static_cast<long>(
        ::recv(static_cast<int>(socket), buffer, size, MSG_PEEK | MSG_DONTWAIT));
}

bool would_block() {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

std::string last_error_text() {
    return std::strerror(errno);
}

void shut_down(Socket socket) {
    ::shutdown(static_cast<int>(socket), SHUT_RDWR);
}

bool is_ipv6_text(const std::string& text) {
    in6_addr parsed{};
    return ::inet_pton(AF_INET6, text.c_str(), &parsed) == 1;
}

}  // namespace yolvara::system::net
