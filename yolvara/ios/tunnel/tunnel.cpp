#include "yolvara/ios/tunnel/tunnel.hpp"

#include "yolvara/ios/lockdown/lockdown_session.hpp"
#include "yolvara/ios/tunnel/lwip_stack.hpp"
#include "yolvara/system/socket_io.hpp"

#include <libimobiledevice/libimobiledevice.h>

#include <algorithm>
#include <atomic>
#include <climits>

namespace yolvara::ios {
namespace {

using worker::DeviceError;

// Packets waiting for the writer beyond this are dropped, as a full link
// would drop them; TCP sends them again.
constexpr std::size_t MAX_QUEUED_PACKETS = 8192;
// How long one wait on the service connection lasts before the shutdown flag
// is looked at again (shutting the socket down wakes it sooner).
constexpr unsigned WAIT_SLICE_MS = 500;

struct ConnectionFree {
    void operator()(idevice_connection_t c) const noexcept { idevice_disconnect(c); }
};
using Connection = std::unique_ptr<std::remove_pointer_t<idevice_connection_t>, ConnectionFree>;

DeviceError connection_error(idevice_error_t code, const std::string& doing) {
    return {"ConnectionFailedError",
            doing + " başarısız: iPhone bağlantısı koptu (" + std::to_string(code) + ")"};
}

// CoreDeviceProxy's connection, opened on the session's device handle. The
// connection is made here rather than through a service client so that its
// socket can be shut down to wake the reader.
class ServiceTransport final : public TunnelTransport {
  public:
    ServiceTransport(DeviceHandle device, const lockdownd_service_descriptor_t descriptor)
        : _device(std::move(device)) {
        idevice_connection_t raw = nullptr;
        const idevice_error_t err = idevice_connect(_device.get(), descriptor->port, &raw);
        _connection.reset(raw);
        if (err != IDEVICE_E_SUCCESS || !_connection)
            throw connection_error(err, "Tünel hizmetine bağlanma");
        if (descriptor->ssl_enabled) {
            const idevice_error_t tls = idevice_connection_enable_ssl(raw);
            if (tls != IDEVICE_E_SUCCESS) {
                throw DeviceError("ConnectionFailedError",
                                  "iPhone tünel hizmetiyle güvenli bağlantı kurulamadı");
            }
            _tls = true;
        }
        idevice_connection_get_fd(raw, &_fd);
    }

    std::size_t read_some(std::span<std::uint8_t> buffer) override {
        return _tls ? read_tls(buffer) : read_plain(buffer);
    }

    void write_all(std::span<const std::uint8_t> bytes) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // The platform library's send waits until everything is taken,
            // and a shutdown does not end that wait everywhere (Windows
            // sockets need not wake a send they already block in): the send
            // starts only once the socket has room, and a phone that stops
            // reading is waited for in slices that watch for our shutdown.
            if (_fd >= 0) wait_for_room();
            std::uint32_t sent = 0;
            idevice_error_t err;
            {
                std::unique_lock tls_turn(_tls_lock, std::defer_lock);
                if (_tls) tls_turn.lock();
                err = idevice_connection_send(
                    _connection.get(), reinterpret_cast<const char*>(bytes.data() + done),
                    static_cast<std::uint32_t>(bytes.size() - done), &sent);
            }
            if (err != IDEVICE_E_SUCCESS || sent == 0) throw connection_error(err, "Tünele yazma");
            done += sent;
        }
    }

    void shutdown() override {
        if (!_shut.exchange(true) && _fd >= 0) system::net::shut_down(_fd);
    }

  private:
    void wait_for_room() {
        for (;;) {
            if (_shut.load()) throw connection_error(IDEVICE_E_NOT_ENOUGH_DATA, "Tünele yazma");
            const auto ready =
                system::net::wait_writable(_fd, std::chrono::milliseconds(WAIT_SLICE_MS));
            if (ready == system::net::Ready::yes) return;
            if (ready == system::net::Ready::failed)
                throw connection_error(IDEVICE_E_UNKNOWN_ERROR, "Tünele yazma");
        }
    }

    std::size_t read_plain(std::span<std::uint8_t> buffer) {
        for (;;) {
            if (_shut.load()) return 0;
            std::uint32_t got = 0;
            const idevice_error_t err = idevice_connection_receive_timeout(
                _connection.get(), reinterpret_cast<char*>(buffer.data()),
                static_cast<std::uint32_t>(std::min<std::size_t>(buffer.size(), UINT32_MAX)), &got,
                WAIT_SLICE_MS);
            if (got > 0) return got;
            if (err == IDEVICE_E_SUCCESS || err == IDEVICE_E_TIMEOUT) continue;
            // The platform library reports the other side's end as "not
            // enough data"; after our own shutdown every error is the end.
            if (_shut.load() || err == IDEVICE_E_NOT_ENOUGH_DATA) return 0;
            throw connection_error(err, "Tünelden okuma");
        }
    }

    // The platform library's timed TLS receive waits to fill the whole
    // buffer and drops what it read when the time runs out, so TLS is read
    // with its plain receive (one record at a time, whatever its size), and
    // only once the socket has something: reads and writes of one TLS
    // session must take turns, and a receive that waits for the phone would
    // hold the writer up. A record is read whole into `_record`, so nothing
    // stays inside the TLS layer where the socket's readiness cannot see it.
    std::size_t read_tls(std::span<std::uint8_t> buffer) {
        while (_record_at == _record_size) {
            if (_shut.load()) return 0;
            const auto ready =
                system::net::wait_readable(_fd, std::chrono::milliseconds(WAIT_SLICE_MS));
            if (ready == system::net::Ready::failed)
                throw connection_error(IDEVICE_E_UNKNOWN_ERROR, "Tünelden okuma");
            if (ready == system::net::Ready::timeout) continue;
            std::uint32_t got = 0;
            {
                std::lock_guard tls_turn(_tls_lock);
                idevice_connection_receive(_connection.get(),
                                           reinterpret_cast<char*>(_record.data()),
                                           static_cast<std::uint32_t>(_record.size()), &got);
            }
            if (got == 0) {
                // A record that carried no data (a session ticket) gives
                // nothing too; only a socket at its end means the end.
                std::uint8_t probe = 0;
                const long left = system::net::peek_now(_fd, &probe, 1);
                if (left == 0 || (left < 0 && !system::net::would_block())) {
                    return 0;
                }
                continue;
            }
            _record_at = 0;
            _record_size = got;
        }
        const std::size_t n = std::min(buffer.size(), _record_size - _record_at);
        std::copy_n(_record.begin() + static_cast<std::ptrdiff_t>(_record_at), n, buffer.begin());
        _record_at += n;
        return n;
    }

    DeviceHandle _device;  // outlives the connection
    Connection _connection;
    int _fd = -1;
    bool _tls = false;
    std::mutex _tls_lock;
    std::atomic<bool> _shut{false};
    // The reader's TLS record: larger than any record (16 KiB of data).
    std::vector<std::uint8_t> _record = std::vector<std::uint8_t>(64 * 1024);
    std::size_t _record_at = 0;
    std::size_t _record_size = 0;
};

}  // namespace

std::unique_ptr<UserspaceTunnelCore> UserspaceTunnelCore::open(IosLockdownSession& session) {
    // Refused before the phone is asked anything when a tunnel is already open.
    auto interface = LwipInterface::claim();
    ServiceDescriptor descriptor;
    try {
        descriptor = session.start_service(CORE_DEVICE_PROXY_SERVICE);
    } catch (const DeviceError& e) {
        if (e.kind() == "InvalidServiceError") {
            throw DeviceError(
                "UnsupportedIosVersionError",
                "Bu iPhone'un iOS sürümü desteklenmiyor: iOS 17.4 veya sonrası gerekiyor; "
                "telefonu güncelleyin");
        }
        throw;
    }
    return bring_up(std::move(interface),
                    std::make_unique<ServiceTransport>(session.device_handle(), descriptor.get()));
}

std::unique_ptr<UserspaceTunnelCore> UserspaceTunnelCore::over(
    std::unique_ptr<TunnelTransport> transport) {
    return bring_up(LwipInterface::claim(), std::move(transport));
}

UserspaceTunnelCore::UserspaceTunnelCore(std::unique_ptr<LwipInterface> interface,
                                         std::unique_ptr<TunnelTransport> transport)
    : _interface(std::move(interface)), _transport(std::move(transport)) {}

std::unique_ptr<UserspaceTunnelCore> UserspaceTunnelCore::bring_up(
    std::unique_ptr<LwipInterface> interface, std::unique_ptr<TunnelTransport> transport) {
    std::unique_ptr<UserspaceTunnelCore> tunnel(
        new UserspaceTunnelCore(std::move(interface), std::move(transport)));

    // A phone that never answers would hold the handshake forever: a watchdog
    // ends the transport when the time is up.
    std::mutex watch_lock;
    std::condition_variable watch_wake;
    bool handshake_over = false;
    bool timed_out = false;
    std::thread watchdog([&] {
        std::unique_lock guard(watch_lock);
        if (!watch_wake.wait_for(guard, TUNNEL_HANDSHAKE_TIMEOUT, [&] { return handshake_over; })) {
            timed_out = true;
            tunnel->_transport->shutdown();
        }
    });
    const auto stop_watchdog = [&] {
        {
            std::lock_guard guard(watch_lock);
            handshake_over = true;
        }
        watch_wake.notify_all();
        watchdog.join();
    };
    HandshakeResult handshake;
    try {
        handshake = perform_handshake(*tunnel->_transport);
    } catch (...) {
        stop_watchdog();
        if (timed_out)
            throw DeviceError("TimeoutError", "iPhone tünel el sıkışmasına yanıt vermedi");
        throw;
    }
    stop_watchdog();
    if (timed_out) throw DeviceError("TimeoutError", "iPhone tünel el sıkışmasına yanıt vermedi");

    tunnel->_params = handshake.parameters;
    UserspaceTunnelCore* self = tunnel.get();
    tunnel->_interface->start(
        tunnel->_params.client_address, tunnel->_params.mtu,
        [self](std::vector<std::uint8_t>&& packet) { self->enqueue(std::move(packet)); });
    tunnel->_writer = std::thread([self] { self->write_loop(); });
    tunnel->_reader = std::thread([self, rest = std::move(handshake.leftover)]() mutable {
        self->read_loop(std::move(rest));
    });
    return tunnel;
}

UserspaceTunnelCore::~UserspaceTunnelCore() {
    close();
}

void UserspaceTunnelCore::read_loop(std::vector<std::uint8_t> leftover) {
    try {
        PacketSplitter splitter(_params.mtu);
        // Packets the stack drops (full queue, not for us) are a lossy
        // link's normal behaviour; TCP recovers.
        const auto to_stack = [this](std::span<const std::uint8_t> packet) {
            _interface->input(packet);
        };
        splitter.feed(leftover, to_stack);
        std::vector<std::uint8_t> buffer(64 * 1024);
        for (;;) {
            const std::size_t n = _transport->read_some(buffer);
            if (n == 0) throw DeviceError("ConnectionFailedError", "iPhone tüneli kapattı");
            splitter.feed(std::span(buffer.data(), n), to_stack);
        }
    } catch (const DeviceError& e) {
        fail(e);
    } catch (const std::exception& e) {
        fail(DeviceError("ConnectionFailedError",
                         std::string("iPhone tüneli bozuldu: ") + e.what()));
    }
}

void UserspaceTunnelCore::write_loop() {
    for (;;) {
        std::vector<std::uint8_t> packet;
        {
            std::unique_lock guard(_queue_lock);
            _queue_ready.wait(guard, [this] { return _stop_writer || !_queue.empty(); });
            if (_stop_writer) return;
            packet = std::move(_queue.front());
            _queue.pop_front();
        }
        try {
            _transport->write_all(packet);
        } catch (const DeviceError& e) {
            fail(e);
            return;
        }
    }
}

void UserspaceTunnelCore::enqueue(std::vector<std::uint8_t>&& packet) {
    {
        std::lock_guard guard(_queue_lock);
        if (_stop_writer || _queue.size() >= MAX_QUEUED_PACKETS) return;
        _queue.push_back(std::move(packet));
    }
    _queue_ready.notify_one();
}

void UserspaceTunnelCore::fail(const DeviceError& error) {
    {
        std::lock_guard guard(_lock);
        // Our own close ends the transport too; that is no failure.
        if (_closed || _failure) return;
        _failure = error;
    }
    _transport->shutdown();
    end_streams(error.message().empty() ? error.kind() : error.message());
}

void UserspaceTunnelCore::end_streams(const std::string& reason) {
    std::vector<std::shared_ptr<LwipSocketState>> alive;
    {
        std::lock_guard guard(_lock);
        for (const auto& weak : _streams) {
            if (auto state = weak.lock()) alive.push_back(std::move(state));
        }
        _streams.clear();
    }
    for (const auto& state : alive) state->end(reason);
}

std::optional<DeviceError> UserspaceTunnelCore::failure() const {
    std::lock_guard guard(_lock);
    return _failure;
}

std::unique_ptr<ByteStream> UserspaceTunnelCore::connect(std::uint16_t port,
                                                         std::chrono::milliseconds timeout) {
    const auto refuse_if_down = [this] {
        std::lock_guard guard(_lock);
        if (_failure) throw *_failure;
        if (_closed) throw DeviceError("ConnectionFailedError", "iPhone tüneli kapatıldı");
    };
    refuse_if_down();
    auto stream = LwipTcpStream::connect(_params.server_address, port, timeout);
    std::lock_guard guard(_lock);
    if (_failure || _closed) {
        stream->close();
        if (_failure) throw *_failure;
        throw DeviceError("ConnectionFailedError", "iPhone tüneli kapatıldı");
    }
    std::erase_if(_streams, [](const auto& weak) { return weak.expired(); });
    _streams.push_back(stream->state());
    return stream;
}

void UserspaceTunnelCore::close() {
    std::lock_guard closing(_close_lock);
    {
        std::lock_guard guard(_lock);
        if (_closed && !_interface) return;
        _closed = true;
    }
    if (_transport) _transport->shutdown();
    if (_reader.joinable()) _reader.join();
    end_streams("iPhone tüneli kapatıldı");
    if (_interface) _interface->stop();
    {
        std::lock_guard guard(_queue_lock);
        _stop_writer = true;
        _queue.clear();
    }
    _queue_ready.notify_all();
    if (_writer.joinable()) _writer.join();
    _interface.reset();
    _transport.reset();
}

}  // namespace yolvara::ios
