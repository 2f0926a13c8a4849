#include "yolvara/system/socket_io.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "yolvara/system/wide_text_windows.hpp"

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

// Windows has no per-call "do not wait" flag: the socket is non-blocking for
// the one call only, so the library that owns it keeps its blocking socket.
template <typename Call>
long without_waiting(Socket socket, Call call) {
    u_long on = 1;
    if (::ioctlsocket(handle(socket), FIONBIO, &on) != 0) return -1;
    const int n = call();
    const int error = ::WSAGetLastError();
    u_long off = 0;
    ::ioctlsocket(handle(socket), FIONBIO, &off);
    ::WSASetLastError(error);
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

long send_now(Socket socket, const void* bytes, std::size_t size) {
    return without_waiting(socket, [&] {
        return ::send(handle(socket), static_cast<const char*>(bytes), clamp(size), 0);
    });
}

long receive_now(Socket socket, void* buffer, std::size_t size) {
    return without_waiting(
        socket, [&] { return ::recv(handle(socket), static_cast<char*>(buffer), clamp(size), 0); });
}

long peek_now(Socket socket, void* buffer, std::size_t size) {
    return without_waiting(socket, [&] {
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
