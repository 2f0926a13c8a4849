/*
 * Frames and parses HTTP/2 over a ByteStream. After start has sent the opening frames, send_data
 * and receive_data both move the connection forward through _pump, the one place that reads, which
 * takes a single whole frame and passes it to _handle. DATA goes into a queue, so what arrives
 * while a send waits for window is kept for receive_data. SETTINGS and WINDOW_UPDATE change the
 * windows that send_data spends. Nothing here locks, so all calls belong to one thread.
 */
#include "yolvara/ios/rsd/http2.hpp"

#include "yolvara/worker/device_services.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace yolvara::ios {
namespace {

using worker::DeviceError;

constexpr std::uint8_t TYPE_DATA = 0x0;
constexpr std::uint8_t TYPE_HEADERS = 0x1;
constexpr std::uint8_t TYPE_RST_STREAM = 0x3;
constexpr std::uint8_t TYPE_SETTINGS = 0x4;
constexpr std::uint8_t TYPE_PING = 0x6;
constexpr std::uint8_t TYPE_GOAWAY = 0x7;
constexpr std::uint8_t TYPE_WINDOW_UPDATE = 0x8;

// END_STREAM and ACK share a bit; the frame type decides which is meant: DATA for the first,
// SETTINGS and PING for the second.
constexpr std::uint8_t FLAG_END_STREAM = 0x1;
constexpr std::uint8_t FLAG_ACK = 0x1;
constexpr std::uint8_t FLAG_END_HEADERS = 0x4;
constexpr std::uint8_t FLAG_PADDED = 0x8;

constexpr std::uint16_t SETTINGS_MAX_CONCURRENT_STREAMS = 0x3;
constexpr std::uint16_t SETTINGS_INITIAL_WINDOW_SIZE = 0x4;

constexpr std::size_t FRAME_HEADER_SIZE = 9;
constexpr std::int64_t MAX_WINDOW = 0x7FFFFFFF;
constexpr std::size_t READ_CHUNK = 16384;

constexpr std::string_view PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Appends the low `size` bytes of v, high byte first: 16384 in 3 bytes becomes 00 40 00.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int size) {
    for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Does no bounds check: callers make sure that at + size lies within bytes. The result holds at
// most 4 bytes.
std::uint32_t get_be(std::span<const std::uint8_t> bytes, std::size_t at, int size) {
    std::uint32_t v = 0;
    for (int i = 0; i < size; ++i) v = (v << 8) | bytes[at + static_cast<std::size_t>(i)];
    return v;
}

DeviceError protocol_fault(const std::string& what) {
    return DeviceError(DISCOVERY_ERROR_KIND, "iPhone'un HTTP/2 yanıtı bozuk: " + what);
}

// GOAWAY's debug data, kept only when it is short printable text.
std::string debug_text(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > 200) return {};
    for (std::uint8_t b : bytes) {
        if (b < 0x20 || b > 0x7E) return {};
    }
    return " \"" + std::string(bytes.begin(), bytes.end()) + "\"";
}

}  // namespace

void Http2Connection::start() {
    // The preface has to be the very first bytes on the connection, with SETTINGS as the first
    // frame after it.
    std::vector<std::uint8_t> out(PREFACE.begin(), PREFACE.end());
    _stream.send_all(out);

    std::vector<std::uint8_t> settings;
    // Each setting is a 2-byte identifier and a 4-byte value, so this payload is 12 bytes.
    put_be(settings, SETTINGS_MAX_CONCURRENT_STREAMS, 2);
    put_be(settings, MAX_CONCURRENT_STREAMS, 4);
    put_be(settings, SETTINGS_INITIAL_WINDOW_SIZE, 2);
    put_be(settings, INITIAL_WINDOW_SIZE, 4);
    _send_frame(TYPE_SETTINGS, 0, 0, settings);

    std::vector<std::uint8_t> increment;
    // INITIAL_WINDOW_SIZE affects stream windows only; the connection's own window can be raised
    // by WINDOW_UPDATE alone.
    put_be(increment, CONNECTION_WINDOW_INCREMENT, 4);
    _send_frame(TYPE_WINDOW_UPDATE, 0, 0, increment);

    open_stream(ROOT_STREAM);
}

void Http2Connection::open_stream(std::uint32_t stream_id) {
    if (!_opened.insert(stream_id).second) return;
    _send_frame(TYPE_HEADERS, FLAG_END_HEADERS, stream_id, {});
}

void Http2Connection::send_data(std::uint32_t stream_id, std::span<const std::uint8_t> bytes,
                                Clock::time_point deadline) {
    // Comes before the loop, so sending no bytes still opens the stream, though no DATA frame
    // follows.
    open_stream(stream_id);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // The tightest of four limits sets the frame size. With both windows at 65535, 40000 bytes
        // go out as 16384, 16384 and 7232, leaving 25535 in each window.
        const std::int64_t allowed =
            std::min({static_cast<std::int64_t>(MAX_DATA_PAYLOAD), _connection_window,
                      _stream_window(stream_id), static_cast<std::int64_t>(bytes.size() - done)});
        // A stream window can be negative here. One pumped frame need not be the awaited
        // WINDOW_UPDATE, so the limits are worked out again after each. The deadline is looked at
        // only inside _pump, not while there is window to spend.
        if (allowed <= 0) {
            _pump(deadline);
            continue;
        }
        const auto n = static_cast<std::size_t>(allowed);
        _send_frame(TYPE_DATA, 0, stream_id, bytes.subspan(done, n));
        // The connection window is shared by all streams, so each frame is charged to it as well
        // as to its own stream.
        _connection_window -= allowed;
        _stream_window(stream_id) -= allowed;
        done += n;
    }
}

Http2Data Http2Connection::receive_data(Clock::time_point deadline) {
    while (_received.empty()) _pump(deadline);
    // Payloads come out in order of arrival across streams; the caller tells them apart by
    // stream_id.
    Http2Data out = std::move(_received.front());
    _received.pop_front();
    return out;
}

void Http2Connection::_send_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream_id,
                                  std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> frame;
    frame.reserve(FRAME_HEADER_SIZE + payload.size());
    put_be(frame, payload.size(), 3);
    frame.push_back(type);
    frame.push_back(flags);
    // The top bit of the stream identifier field is reserved and sent as 0.
    put_be(frame, stream_id & 0x7FFFFFFF, 4);
    frame.insert(frame.end(), payload.begin(), payload.end());
    _stream.send_all(frame);
}

void Http2Connection::_pump(Clock::time_point deadline) {
    for (;;) {
        // Taken anew on each turn, because the erase and resize below can move the buffer's
        // storage.
        const std::span<const std::uint8_t> held = std::span(_in).subspan(_in_start);
        if (held.size() >= FRAME_HEADER_SIZE) {
            const std::size_t length = get_be(held, 0, 3);
            if (held.size() >= FRAME_HEADER_SIZE + length) {
                const std::uint8_t type = held[3];
                const std::uint8_t flags = held[4];
                const std::uint32_t stream_id = get_be(held, 5, 4) & 0x7FFFFFFF;
                // Consumed before handling: a handler that throws leaves the
                // buffer consistent, and one that sends cannot see it again.
                _in_start += FRAME_HEADER_SIZE + length;
                // The payload still points into _in, so a handler must not resize or compact that
                // buffer, and must copy what it keeps, as _on_data does.
                _handle(type, flags, stream_id, held.subspan(FRAME_HEADER_SIZE, length));
                return;
            }
        }
        // Reached only without a whole frame in hand, so a frame already buffered is handled even
        // after the deadline.
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            throw DeviceError(CONNECTION_FAILED_KIND, "iPhone zamanında yanıt vermedi");
        }
        // Handled bytes are dropped once they make up at least half of the buffer: with 12000 of
        // 20000 handled, 8000 are moved. This bounds the buffer without shifting it after every
        // small frame.
        if (_in_start > 0 && _in_start * 2 >= _in.size()) {
            _in.erase(_in.begin(), _in.begin() + static_cast<std::ptrdiff_t>(_in_start));
            _in_start = 0;
        }
        const std::size_t old = _in.size();
        _in.resize(old + READ_CHUNK);
        std::size_t n = 0;
        try {
            // Rounded up, since 0.3 ms left would otherwise become a timeout of 0.
            n = _stream.receive(std::span(_in).subspan(old, READ_CHUNK),
                                std::chrono::ceil<std::chrono::milliseconds>(left));
        } catch (...) {
            // Takes off the zero-filled room again, which the next call would otherwise parse as
            // received frames.
            _in.resize(old);
            throw;
        }
        _in.resize(old + n);
        if (n == 0) {
            throw DeviceError(CONNECTION_FAILED_KIND, "iPhone hizmet keşfi bağlantısını kapattı");
        }
    }
}

void Http2Connection::_handle(std::uint8_t type, std::uint8_t flags, std::uint32_t stream_id,
                              std::span<const std::uint8_t> payload) {
    switch (type) {
        case TYPE_DATA:
            _on_data(flags, stream_id, payload);
            break;
        case TYPE_SETTINGS:
            _on_settings(flags, stream_id, payload);
            break;
        case TYPE_WINDOW_UPDATE:
            _on_window_update(stream_id, payload);
            break;
        case TYPE_PING:
            if (payload.size() != 8) throw protocol_fault("PING 8 bayt değil");
            // An ACK is never answered, or both sides would echo each other without end.
            if (!(flags & FLAG_ACK)) {
                const std::vector<std::uint8_t> echo(payload.begin(), payload.end());
                _send_frame(TYPE_PING, FLAG_ACK, 0, echo);
            }
            break;
        case TYPE_GOAWAY: {
            // The error code follows the 4-byte last stream identifier, and debug data starts at
            // byte 8. A payload too short for a code is reported as 0.
            const std::uint32_t code = payload.size() >= 8 ? get_be(payload, 4, 4) : 0;
            const std::string text = payload.size() > 8 ? debug_text(payload.subspan(8)) : "";
            throw DeviceError(CONNECTION_FAILED_KIND,
                              "iPhone hizmet keşfi bağlantısını sonlandırdı (GOAWAY, hata kodu " +
                                  std::to_string(code) + ")" + text);
        }
        case TYPE_RST_STREAM: {
            const std::uint32_t code = payload.size() >= 4 ? get_be(payload, 0, 4) : 0;
            throw DeviceError(CONNECTION_FAILED_KIND,
                              "iPhone hizmet keşfi akışını kapattı (RST_STREAM, akış " +
                                  std::to_string(stream_id) + ", hata kodu " +
                                  std::to_string(code) + ")");
        }
        default:
            // HEADERS (the phone's, always empty here), PRIORITY, PUSH_PROMISE,
            // CONTINUATION and unknown types carry nothing we use.
            break;
    }
}

void Http2Connection::_on_data(std::uint8_t flags, std::uint32_t stream_id,
                               std::span<const std::uint8_t> payload) {
    if (stream_id == 0) throw protocol_fault("DATA 0 numaralı akışta");
    std::span<const std::uint8_t> data = payload;
    if (flags & FLAG_PADDED) {
        // The first byte is the padding length. It must be below the payload size because that
        // byte itself takes one place.
        if (payload.empty() || payload[0] >= payload.size()) {
            throw protocol_fault("DATA dolgusu çerçeveden uzun");
        }
        // A 10-byte payload with 3 bytes of padding leaves 6 bytes of data, starting at offset 1,
        // yet all 10 are granted back below.
        data = payload.subspan(1, payload.size() - 1 - payload[0]);
    }
    const bool end_stream = (flags & FLAG_END_STREAM) != 0;
    // Every DATA frame's whole length (padding included) is granted back at
    // once on the connection and on its stream, so the phone's windows never
    // run dry however long its answer.
    if (!payload.empty()) {
        std::vector<std::uint8_t> grant;
        put_be(grant, payload.size(), 4);
        _send_frame(TYPE_WINDOW_UPDATE, 0, 0, grant);
        // The phone sends nothing more on a stream it has ended, so only the connection gets its
        // window back then.
        if (!end_stream) _send_frame(TYPE_WINDOW_UPDATE, 0, stream_id, grant);
    }
    // Empty payloads are queued too, so an end_stream without data still reaches the caller.
    _received.push_back(Http2Data{stream_id, {data.begin(), data.end()}, end_stream});
}

void Http2Connection::_on_settings(std::uint8_t flags, std::uint32_t stream_id,
                                   std::span<const std::uint8_t> payload) {
    if (stream_id != 0) throw protocol_fault("SETTINGS 0 dışında bir akışta");
    if (flags & FLAG_ACK) return;
    if (payload.size() % 6 != 0) throw protocol_fault("SETTINGS uzunluğu 6'nın katı değil");
    for (std::size_t at = 0; at < payload.size(); at += 6) {
        const std::uint32_t id = get_be(payload, at, 2);
        // Wider than the field, so a value above 2^31-1 stays positive and is caught below.
        const std::int64_t value = get_be(payload, at + 2, 4);
        if (id == SETTINGS_INITIAL_WINDOW_SIZE) {
            if (value > MAX_WINDOW) throw protocol_fault("INITIAL_WINDOW_SIZE 2^31-1'den büyük");
            // A new initial size moves every open stream's window by the
            // difference, as the phone reckons it too.
            const std::int64_t delta = value - _peer_initial_window;
            // With 60000 bytes sent from 65535, a stream has 5535 left; a new size of 1000 moves
            // it by -64535 to -59000, and sending waits until updates bring it above 0.
            for (auto& entry : _stream_windows) entry.second += delta;
            // Streams first met later start from this value, through _stream_window.
            _peer_initial_window = value;
        }
    }
    _send_frame(TYPE_SETTINGS, FLAG_ACK, 0, {});
}

void Http2Connection::_on_window_update(std::uint32_t stream_id,
                                        std::span<const std::uint8_t> payload) {
    if (payload.size() != 4) throw protocol_fault("WINDOW_UPDATE 4 bayt değil");
    const std::int64_t increment = get_be(payload, 0, 4) & 0x7FFFFFFF;
    // An update for a stream not yet used creates its entry first, so the increment counts when
    // sending starts.
    std::int64_t& window = stream_id == 0 ? _connection_window : _stream_window(stream_id);
    window += increment;
    // Checked after adding, which cannot overflow: both terms are below 2^31 and the sum is
    // 64-bit.
    if (window > MAX_WINDOW) throw protocol_fault("gönderme penceresi 2^31-1'i aşıyor");
}

std::int64_t& Http2Connection::_stream_window(std::uint32_t stream_id) {
    // An existing window is left as it is; only a new stream gets the phone's current initial
    // size. The reference stays valid when other streams are added, as a std::map does not move
    // its entries.
    return _stream_windows.try_emplace(stream_id, _peer_initial_window).first->second;
}

}  // namespace yolvara::ios
