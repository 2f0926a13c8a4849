/*
 * Ties the process's one lwIP stack to the tunnel: inbound packets enter through
 * LwipInterface::input, outbound ones leave through the PacketOutput given to start, and
 * LwipTcpStream runs TCP over lwIP's sockets in between. The order is claim, which also starts the
 * stack, then start, then input and connect; the slot is freed by the interface's destructor, not
 * by stop. A stream's calls poll in short slices and share an LwipSocketState with its owner, so
 * that ending it from another thread makes a waiting send or receive throw.
 */
#include "yolvara/ios/tunnel/lwip_stack.hpp"

#include "yolvara/worker/device_services.hpp"

// Debian's lwipopts.h declares the core-lock functions without C linkage.
extern "C" {
#include <lwip/ip6_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/sockets.h>
#include <lwip/tcpip.h>
}

#ifndef _WIN32
#include <netinet/tcp.h>  // TCP_NODELAY (lwIP takes the system's socket names)
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <stdexcept>

namespace yolvara::ios {
namespace {

using namespace std::chrono_literals;
using worker::DeviceError;

// A send the phone takes nothing of for this long is a dead connection.
constexpr auto SEND_TIMEOUT = 30s;
// A waiting send or receive looks at the stream's end flag at least this
// often, so that an end the stack did not signal still wakes it: lwIP cannot
// wake a send blocked inside it (only one that waits in a poll), so sends
// never block inside lwIP.
constexpr auto WAIT_SLICE = 100ms;
// The address slot: slot 0 would make lwIP send router solicitations.
constexpr s8_t ADDRESS_SLOT = 1;

std::mutex g_slot_lock;
bool g_slot_taken = false;  // guarded by g_slot_lock

// Returns once lwIP's own thread is running. The promise lives on this stack frame, so the wait
// must stay.
void start_stack_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::promise<void> started;
        tcpip_init([](void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); }, &started);
        started.get_future().wait();
    });
}

// One socket to wait on; the descriptor member is a SOCKET on Windows.
pollfd poll_entry(int fd, short events) {
    pollfd entry{};
    entry.fd = static_cast<decltype(entry.fd)>(fd);
    entry.events = events;
    return entry;
}

// Rounds up, so that 0.4 ms waits 1 ms rather than spinning at 0. A time already past becomes 0,
// because a negative value would make poll wait forever.
int poll_ms(std::chrono::steady_clock::duration d) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 1'000'000));
}

}  // namespace

struct LwipInterface::Impl {
    netif nif{};
    std::uint32_t mtu = 0;
    PacketOutput output;
    bool started = false;  // owner's thread only
    std::atomic<bool> stopped{false};

    static err_t init(netif* n) {
        auto* self = static_cast<Impl*>(n->state);
        n->output_ip6 = &Impl::send_out;
        n->mtu = static_cast<u16_t>(self->mtu);
        n->name[0] = 'y';
        n->name[1] = 't';
        // No Ethernet (input goes straight to IPv6), no MLD reports.
        n->flags = 0;
        return ERR_OK;
    }

    // On lwIP's thread under its core lock: copy and hand over, nothing more.
    static err_t send_out(netif* n, pbuf* p, const ip6_addr_t*) {
        auto* self = static_cast<Impl*>(n->state);
        // An exception must not unwind through lwIP's C frames, so a failure becomes an error
        // code.
        try {
            // The packet may lie in a chain of pbufs: tot_len counts the whole chain and the copy
            // joins it. lwIP still owns p, so it is not freed here.
            std::vector<std::uint8_t> packet(p->tot_len);
            pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
            self->output(std::move(packet));
            return ERR_OK;
        } catch (...) {
            return ERR_MEM;
        }
    }
};

LwipInterface::LwipInterface(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}

std::unique_ptr<LwipInterface> LwipInterface::claim() {
    {
        std::lock_guard guard(g_slot_lock);
        if (g_slot_taken) {
            throw DeviceError("TunnelInUseError",
                              "Bu süreçte zaten açık bir iPhone tüneli var; ikincisi açılamaz");
        }
        g_slot_taken = true;
    }
    try {
        start_stack_once();
        return std::unique_ptr<LwipInterface>(new LwipInterface(std::make_unique<Impl>()));
    } catch (...) {
        std::lock_guard guard(g_slot_lock);
        g_slot_taken = false;
        throw;
    }
}

LwipInterface::~LwipInterface() {
    // The interface must leave lwIP before the slot is freed and before Impl, which lwIP points
    // to, is destroyed.
    stop();
    std::lock_guard guard(g_slot_lock);
    g_slot_taken = false;
}

void LwipInterface::start(const std::string& address, std::uint32_t mtu, PacketOutput output) {
    if (_impl->started) throw std::logic_error("LwipInterface::start called twice");
    // The address is parsed before anything changes, so a bad one leaves start callable again.
    ip6_addr_t ours{};
    if (!ip6addr_aton(address.c_str(), &ours)) {
        throw DeviceError("TunnelHandshakeError", "Tünel adresi geçersiz: " + address);
    }
    _impl->mtu = mtu;
    _impl->output = std::move(output);
    LOCK_TCPIP_CORE();
    // mtu and output are set by now because lwIP may use both from here on. tcpip_input passes
    // packets to lwIP's thread, which is what lets input be called from any thread.
    netif_add_noaddr(&_impl->nif, _impl.get(), &Impl::init, tcpip_input);
    netif_ip6_addr_set(&_impl->nif, ADDRESS_SLOT, &ours);
    // A tentative address would drop inbound packets until detection ends.
    netif_ip6_addr_set_state(&_impl->nif, ADDRESS_SLOT, IP6_ADDR_PREFERRED);
    netif_set_default(&_impl->nif);
    netif_set_up(&_impl->nif);
    netif_set_link_up(&_impl->nif);
    UNLOCK_TCPIP_CORE();
    _impl->started = true;
}

bool LwipInterface::input(std::span<const std::uint8_t> packet) {
    if (!_impl->started || _impl->stopped.load() || packet.empty() || packet.size() > 0xFFFF)
        return false;
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
    if (!p) return false;
    pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
    // Once accepted, the pbuf belongs to lwIP, which frees it; on an error it is still ours.
    if (_impl->nif.input(p, &_impl->nif) != ERR_OK) {
        pbuf_free(p);
        return false;
    }
    return true;
}

// Must not run on lwIP's thread, so not from the output callback either: it would wait for a
// removal that same thread has to do. A second call returns at once, even if the first is still
// waiting.
void LwipInterface::stop() {
    if (!_impl->started || _impl->stopped.exchange(true)) return;
    // Removal goes through lwIP's own queue, behind every packet handed in
    // before it: those still name this interface.
    struct Removal {
        netif* nif;
        std::promise<void> done;
    } removal{&_impl->nif, {}};
    const auto remove = [](void* arg) {
        auto* r = static_cast<Removal*>(arg);
        netif_set_down(r->nif);
        netif_remove(r->nif);
        r->done.set_value();
    };
    if (tcpip_callback(remove, &removal) == ERR_OK) {
        removal.done.get_future().wait();
    } else {
        LOCK_TCPIP_CORE();
        remove(&removal);
        UNLOCK_TCPIP_CORE();
    }
}

void LwipSocketState::end(const std::string& reason) {
    std::lock_guard guard(lock);
    // The first end wins: the stream's own close, with its empty reason, does not wipe out a
    // tunnel failure recorded earlier.
    if (ended.load()) return;
    end_reason = reason;
    ended = true;
    // The lock is held across the shutdown so that the destructor cannot release the descriptor in
    // between; after it has, fd is -1 and there is nothing to do.
    if (fd >= 0) lwip_shutdown(fd, SHUT_RDWR);
}

std::unique_ptr<LwipTcpStream> LwipTcpStream::connect(const std::string& address,
                                                      std::uint16_t port,
                                                      std::chrono::milliseconds timeout) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, address.c_str(), &to.sin6_addr) != 1) {
        throw std::invalid_argument("not an IPv6 address: " + address);
    }
    auto state = std::make_shared<LwipSocketState>();
    state->fd = lwip_socket(AF_INET6, SOCK_STREAM, 0);
    if (state->fd < 0) {
        throw DeviceError("ConnectionFailedError", "Tünelde bağlantı açılamadı (soket yok)");
    }
    // Owned from here on, so every throw below closes the socket.
    std::unique_ptr<LwipTcpStream> stream(new LwipTcpStream(state));
    const int fd = state->fd;
    lwip_fcntl(fd, F_SETFL, O_NONBLOCK);
    if (lwip_connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
        errno != EINPROGRESS) {
        stream->fail("Bağlanma", errno);
    }
    // A failed attempt also ends this wait, so SO_ERROR below tells whether the connection stands.
    pollfd want = poll_entry(fd, POLLOUT);
    const int ready = lwip_poll(&want, 1, poll_ms(timeout));
    if (ready == 0) {
        throw DeviceError("TimeoutError", "iPhone'daki hizmete (port " + std::to_string(port) +
                                              ") zamanında bağlanılamadı");
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (ready < 0)
        err = errno;
    else if (lwip_getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    if (err != 0) stream->fail(("Port " + std::to_string(port) + " bağlantısı").c_str(), err);
    lwip_fcntl(fd, F_SETFL, 0);
    const int one = 1;
    lwip_setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return stream;
}

LwipTcpStream::~LwipTcpStream() {
    close();
    std::lock_guard guard(_state->lock);
    if (_state->fd >= 0) lwip_close(_state->fd);
    _state->fd = -1;
}

void LwipTcpStream::fail(const char* doing, int err) const {
    std::string reason;
    {
        std::lock_guard guard(_state->lock);
        reason = _state->end_reason;
    }
    // Once the stream is ended, the socket error is only a consequence, so the recorded reason
    // replaces it.
    if (_state->ended.load()) {
        throw DeviceError("ConnectionFailedError",
                          reason.empty() ? std::string("Tünel bağlantısı kapatıldı") : reason);
    }
    const std::string text = std::string(doing) + " başarısız: " + std::strerror(err);
    switch (err) {
        case EWOULDBLOCK:
        case ETIMEDOUT:
            throw DeviceError("TimeoutError", text + " (iPhone yanıt vermedi)");
        case ECONNREFUSED:
            throw DeviceError("ConnectionFailedError", text + " (iPhone bağlantıyı reddetti)");
        default:
            throw DeviceError("ConnectionFailedError", text);
    }
}

void LwipTcpStream::send_all(std::span<const std::uint8_t> bytes) {
    using Clock = std::chrono::steady_clock;
    std::size_t done = 0;
    Clock::time_point progress = Clock::now();
    while (done < bytes.size()) {
        if (_state->ended.load()) fail("Gönderme", ENOTCONN);
        // What fits in the stack's send buffer now, never waiting inside lwIP.
        const ssize_t n =
            lwip_send(_state->fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            // Any accepted byte restarts the 30 s, so the limit is on silence, not on the whole
            // send.
            progress = Clock::now();
            continue;
        }
        if (n < 0 && errno != EWOULDBLOCK && errno != EAGAIN && errno != EINTR) {
            fail("Gönderme", errno);
        }
        // The phone's window is full: wait for room, a slice at a time.
        const auto idle = Clock::now() - progress;
        if (idle >= SEND_TIMEOUT) fail("Gönderme", ETIMEDOUT);
        pollfd want = poll_entry(_state->fd, POLLOUT);
        // After 29.95 s idle this waits 50 ms, not a full slice. Whether room came or the slice
        // ran out, the loop starts over with the end flag and another send.
        const int ready = lwip_poll(
            &want, 1,
            poll_ms(std::min<Clock::duration>(SEND_TIMEOUT - idle, Clock::duration(WAIT_SLICE))));
        if (ready < 0 && errno != EINTR) fail("Gönderme", errno);
    }
}

std::size_t LwipTcpStream::receive(std::span<std::uint8_t> buffer,
                                   std::chrono::milliseconds timeout) {
    // A zero return means the phone ended the stream, and an empty buffer could give one by
    // mistake.
    if (buffer.empty()) throw std::invalid_argument("receive into an empty buffer");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (_state->ended.load()) fail("Alma", ENOTCONN);
        const auto left = deadline - std::chrono::steady_clock::now();
        pollfd want = poll_entry(_state->fd, POLLIN);
        // With the time used up, left is 0 or less and the poll only looks, so a timeout of 0
        // still returns data already there.
        const int ready = lwip_poll(
            &want, 1, poll_ms(std::min<std::chrono::steady_clock::duration>(left, WAIT_SLICE)));
        if (ready < 0 && errno != EINTR) fail("Alma", errno);
        if (ready > 0) {
            const ssize_t n = lwip_recv(_state->fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            // Our own shutdown makes recv return 0 too; without this check it would pass for the
            // phone's orderly end.
            if (_state->ended.load()) fail("Alma", ENOTCONN);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EWOULDBLOCK && errno != EAGAIN && errno != EINTR) fail("Alma", errno);
        }
        if (std::chrono::steady_clock::now() >= deadline) fail("Alma", ETIMEDOUT);
    }
}

// Only shuts down; the empty reason makes a later call fail with the general closed message.
void LwipTcpStream::close() {
    _state->end("");
}

}  // namespace yolvara::ios
