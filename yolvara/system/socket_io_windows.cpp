#include "yolvara/system/socket_io.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "yolvara/system/wide_text_windows.hpp"

#include <algorithm>

namespace yolvara::system::net {
namespace {

SOCKET handle(Socket socket) {
    return static_cast<SOCKET>(socket);
}

Ready wait(Socket socket, short events, std::chrono::milliseconds timeout) {
    WSAPOLLFD want{handle(socket), events, 0};
    const int n = ::WSAPoll(&want, 1, static_cast<INT>(timeout.count()));
    if (n > 0) return Ready::yes;
    if (n == 0 || ::WSAGetLastError() == WSAEINTR) return Ready::timeout;
    return Ready::failed;
}

// Windows has no per-call "do not wait" flag, and the socket's own mode is
// shared with the library (and its other threads) that use it too: a call is
// made only once a wait of no time says it will not block. One reader per
// socket, so what that wait saw is still there for the call.
template <typename Call>
long without_waiting(Socket socket, short events, Call call) {
    WSAPOLLFD want{handle(socket), events, 0};
    const int ready = ::WSAPoll(&want, 1, 0);
    if (ready == SOCKET_ERROR) return -1;
    if (ready == 0) {
        ::WSASetLastError(WSAEWOULDBLOCK);
        return -1;
    }
    const int n = call();
    return n == SOCKET_ERROR ? -1 : static_cast<long>(n);
}

int clamp(std::size_t size) {
    return size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
}

}  // namespace

Ready wait_readable(Socket socket, std::chrono::milliseconds timeout) {
    return wait(socket, POLLRDNORM, timeout);
}

Ready wait_writable(Socket socket, std::chrono::milliseconds timeout) {
    return wait(socket, POLLWRNORM, timeout);
}

// A send into a writable socket is taken at once up to its buffer's room;
// it is cut to this so that one call never waits for the phone to read.
constexpr std::size_t SEND_SLICE = 16 * 1024;

long send_now(Socket socket, const void* bytes, std::size_t size) {
    return without_waiting(socket, POLLWRNORM, [&] {
        return ::send(handle(socket), static_cast<const char*>(bytes),
                      clamp(std::min(size, SEND_SLICE)), 0);
    });
}

long receive_now(Socket socket, void* buffer, std::size_t size) {
    return without_waiting(socket, POLLRDNORM, [&] {
        return ::recv(handle(socket), static_cast<char*>(buffer), clamp(size), 0);
    });
}

long peek_now(Socket socket, void* buffer, std::size_t size) {
    return without_waiting(socket, POLLRDNORM, [&] {
        return ::recv(handle(socket), static_cast<char*>(buffer), clamp(size), MSG_PEEK);
    });
}

bool would_block() {
    const int error = ::WSAGetLastError();
    return error == WSAEWOULDBLOCK || error == WSAEINTR;
}

std::string last_error_text() {
    const int error = ::WSAGetLastError();
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = n > 0 ? narrow(std::wstring_view(text, n)) : std::string();
    if (text != nullptr) ::LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.')) {
        message.pop_back();
    }
    return message.empty() ? "Winsock error " + std::to_string(error) : message;
}

void shut_down(Socket socket) {
    ::shutdown(handle(socket), SD_BOTH);
}

bool is_ipv6_text(const std::string& text) {
    IN6_ADDR parsed{};
    return ::inet_pton(AF_INET6, text.c_str(), &parsed) == 1;
}

}  // namespace yolvara::system::net
