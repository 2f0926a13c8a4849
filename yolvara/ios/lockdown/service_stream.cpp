#include "yolvara/ios/lockdown/service_stream.hpp"

#include "yolvara/ios/lockdown/errors.hpp"

#include "yolvara/system/socket_io.hpp"

#include <algorithm>
#include <string>

namespace yolvara::ios {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A send the phone takes nothing of for this long is a dead connection.
constexpr auto SEND_TIMEOUT = 30s;
// How long one wait lasts before the closed flag is looked at again
// (closing shuts the socket down, which wakes a wait sooner).
constexpr auto WAIT_SLICE = 200ms;
// One TLS record's worth: the platform library writes a TLS send whole,
// spinning while the socket is full, so sends are kept short.
constexpr std::size_t TLS_CHUNK = 16 * 1024;
// Larger than any TLS record (16 KiB of data).
constexpr std::size_t RECORD_BUFFER = 64 * 1024;

DeviceError lost(const char* doing, const std::string& detail) {
    return {"ConnectionFailedError",
            std::string(doing) + " başarısız: iPhone bağlantısı koptu (" + detail + ")"};
}

DeviceError closed_error() {
    return {"ConnectionFailedError", "iPhone hizmet bağlantısı kapatıldı"};
}

}  // namespace

std::unique_ptr<ServiceStream> ServiceStream::open(IosLockdownSession& session,
                                                   const char* service) {
    const ServiceDescriptor descriptor = session.start_service(service);
    DeviceHandle device = session.device_handle();
    idevice_connection_t raw = nullptr;
    const idevice_error_t err = idevice_connect(device.get(), descriptor->port, &raw);
    if (err != IDEVICE_E_SUCCESS || raw == nullptr) {
        throw DeviceError("ConnectionFailedError", std::string("iPhone hizmetine bağlanılamadı (") +
                                                       service + ", " + std::to_string(err) + ")");
    }
    std::unique_ptr<ServiceStream> stream(
        new ServiceStream(std::move(device), raw, descriptor->ssl_enabled != 0));
    if (stream->_tls && idevice_connection_enable_ssl(raw) != IDEVICE_E_SUCCESS) {
        throw DeviceError(
            "ConnectionFailedError",
            std::string("iPhone hizmetiyle güvenli bağlantı kurulamadı (") + service + ")");
    }
    return stream;
}

ServiceStream::ServiceStream(DeviceHandle device, idevice_connection_t connection, bool tls)
    : _device(std::move(device)), _connection(connection), _tls(tls) {
    idevice_connection_get_fd(_connection, &_fd);
    if (_tls) _record.resize(RECORD_BUFFER);
}

ServiceStream::~ServiceStream() {
    close();
    idevice_disconnect(_connection);
}

void ServiceStream::close() {
    if (!_closed.exchange(true) && _fd >= 0) system::net::shut_down(_fd);
}

bool ServiceStream::wait_for(bool writable, Clock::time_point deadline, const char* doing) {
    for (;;) {
        if (_closed.load()) throw closed_error();
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        const auto slice = std::chrono::ceil<std::chrono::milliseconds>(
            std::min<Clock::duration>(left, WAIT_SLICE));
        const auto ready = writable ? system::net::wait_writable(_fd, slice)
                                    : system::net::wait_readable(_fd, slice);
        if (ready == system::net::Ready::failed) {
            throw lost(doing, system::net::last_error_text());
        }
        if (ready == system::net::Ready::yes) return true;
    }
}

void ServiceStream::send_all(std::span<const std::uint8_t> bytes) {
    constexpr const char* DOING = "Gönderme";
    std::size_t done = 0;
    Clock::time_point progress = Clock::now();
    while (done < bytes.size()) {
        if (!wait_for(true, progress + SEND_TIMEOUT, DOING)) {
            throw DeviceError("TimeoutError", "Gönderme başarısız: iPhone veri almıyor");
        }
        if (_tls) {
            const std::size_t n = std::min(bytes.size() - done, TLS_CHUNK);
            std::uint32_t sent = 0;
            const idevice_error_t err = idevice_connection_send(
                _connection, reinterpret_cast<const char*>(bytes.data() + done),
                static_cast<std::uint32_t>(n), &sent);
            if (_closed.load()) throw closed_error();
            if (err != IDEVICE_E_SUCCESS || sent == 0) {
                throw lost(DOING, "TLS, " + std::to_string(err));
            }
            done += sent;
        } else {
            const long n = system::net::send_now(_fd, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && !system::net::would_block()) {
                if (_closed.load()) throw closed_error();
                throw lost(DOING, system::net::last_error_text());
            } else {
                continue;  // the socket filled up meanwhile: wait again
            }
        }
        progress = Clock::now();
    }
}

std::size_t ServiceStream::receive(std::span<std::uint8_t> buffer,
                                   std::chrono::milliseconds timeout) {
    constexpr const char* DOING = "Alma";
    if (buffer.empty()) throw std::invalid_argument("receive into an empty buffer");
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        if (_tls && _record_at < _record_size) {
            const std::size_t n = std::min(buffer.size(), _record_size - _record_at);
            std::copy_n(_record.begin() + static_cast<std::ptrdiff_t>(_record_at), n,
                        buffer.begin());
            _record_at += n;
            return n;
        }
        if (!wait_for(false, deadline, DOING)) {
            throw DeviceError("TimeoutError", "Alma başarısız: iPhone yanıt vermedi");
        }
        if (!_tls) {
            const long n = system::net::receive_now(_fd, buffer.data(), buffer.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (system::net::would_block()) continue;
            if (_closed.load()) throw closed_error();
            throw lost(DOING, system::net::last_error_text());
        }
        // The platform library's timed TLS receive waits to fill the whole
        // buffer and drops what it read when the time runs out, so a record
        // is read with its plain receive once the socket has something, and
        // read whole: nothing stays inside the TLS layer where the socket's
        // readiness cannot see it.
        std::uint32_t got = 0;
        idevice_connection_receive(_connection, reinterpret_cast<char*>(_record.data()),
                                   static_cast<std::uint32_t>(_record.size()), &got);
        if (_closed.load()) throw closed_error();
        if (got > 0) {
            _record_at = 0;
            _record_size = got;
            continue;
        }
        // A record that carried no data gives nothing too; only a socket at
        // its end means the end.
        std::uint8_t probe = 0;
        const long left = system::net::peek_now(_fd, &probe, 1);
        if (left == 0) return 0;
        if (left < 0 && !system::net::would_block()) {
            throw lost(DOING, system::net::last_error_text());
        }
    }
}

}  // namespace yolvara::ios
