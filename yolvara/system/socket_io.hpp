#pragma once
// Waits, sends and receives on a connected stream socket that a platform
// library opened (the phone's multiplexer connections), without changing how
// that library uses it. One file per platform family: socket_io_posix.cpp
// (poll, MSG_DONTWAIT) and socket_io_windows.cpp (WSAPoll, then a call only
// when a wait of no time says it cannot block; the socket's mode, shared with
// that library's threads, is never changed).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace yolvara::system::net {

// A socket as the platform library hands it out: a file descriptor on POSIX,
// a SOCKET on Windows (both fit; negative means none).
using Socket = std::intptr_t;

enum class Ready { yes, timeout, failed };

// Waits until `socket` can be read (or has reached its end), or written.
// `failed` leaves the reason in last_error_text().
Ready wait_readable(Socket socket, std::chrono::milliseconds timeout);
Ready wait_writable(Socket socket, std::chrono::milliseconds timeout);

// One send or receive that never waits. More than zero: bytes moved; zero from
// a receive: the other side has ended the stream; -1: nothing moved, and
// would_block() says whether that is only for now.
long send_now(Socket socket, const void* bytes, std::size_t size);
long receive_now(Socket socket, void* buffer, std::size_t size);
long peek_now(Socket socket, void* buffer, std::size_t size);
bool would_block();
std::string last_error_text();

// Ends both directions, which wakes any wait on the socket.
void shut_down(Socket socket);

// Whether `text` is an IPv6 address in its textual form.
bool is_ipv6_text(const std::string& text);

}  // namespace yolvara::system::net
