/*
 * Runs calls and their replies over one byte stream to the phone. A reader thread takes in the
 * messages, acknowledges those that ask for it and settles the promise that a waiting call() left
 * in _waiting under its channel and identifier. _lock guards the state shared between callers and
 * reader, while _send_lock only keeps outgoing messages apart; send is called without _lock held,
 * so a slow write does not hold up the bookkeeping. The first failure ends the connection for
 * good: stop() records it, fails the waiting calls, and later calls throw it.
 */
#include "yolvara/ios/instruments/dtx_connection.hpp"

#include <algorithm>
#include <cstring>

namespace yolvara::ios {

using worker::DeviceError;

namespace {

constexpr const char* CONNECTION_FAILED_KIND = "ConnectionFailedError";
constexpr const char* CAPABILITIES_SELECTOR = "_notifyOfPublishedCapabilities:";
constexpr const char* CHANNEL_CANCELED_SELECTOR = "_channelCanceled:";
// Holds one full fragment, 65,504 body bytes and a 32-byte header; longer messages just take more
// rounds of read_exact.
constexpr std::size_t READ_BUFFER_SIZE = 64 * 1024;

// The selector a call carries, if its payload is an archived string.
std::optional<std::string> selector_of(const dtx::Message& m) {
    if (m.type != dtx::TYPE_CALL || m.payload.empty()) return std::nullopt;
    try {
        // An unreadable archive counts as no selector, so such a call is passed over instead of
        // ending the connection.
        ArchiveValue v = unarchive(m.payload);
        if (const std::string* s = v.string()) return *s;
    } catch (const ArchiveError&) {
    }
    return std::nullopt;
}

}  // namespace

// An empty payload gives a default value; anything else may throw ArchiveError, which the caller
// has to expect.
ArchiveValue DtxReply::value() const {
    if (payload.empty()) return {};
    return unarchive(payload);
}

DtxConnection::DtxConnection(std::unique_ptr<ByteStream> stream)
    : _stream(std::move(stream)), _read_buffer(READ_BUFFER_SIZE) {}

// Returns only after the phone has announced its capabilities, and throws the reader's failure or
// a timeout otherwise.
std::unique_ptr<DtxConnection> DtxConnection::open(std::unique_ptr<ByteStream> stream,
                                                   std::chrono::milliseconds capabilities_timeout) {
    std::unique_ptr<DtxConnection> connection(new DtxConnection(std::move(stream)));
    // The raw pointer stays valid because the destructor goes through close(), which joins this
    // thread before the members are destroyed.
    connection->_reader = std::thread([raw = connection.get()] { raw->read_loop(); });
    std::unique_lock lock(connection->_lock);
    // False means the time ran out with neither set. If both are set the connection is still
    // returned, and the next call() throws the stop reason.
    const bool settled = connection->_changed.wait_for(lock, capabilities_timeout, [&] {
        return connection->_capabilities.has_value() || connection->_stopped.has_value();
    });
    if (connection->_capabilities) return connection;
    // The connection closes (and its reader is joined) as it goes out of scope.
    if (settled) {
        const DeviceError why = *connection->_stopped;
        lock.unlock();
        throw why;
    }
    lock.unlock();
    throw DeviceError(DTX_TIMEOUT_KIND, "iPhone enstrüman hizmeti yeteneklerini bildirmedi");
}

DtxConnection::~DtxConnection() {
    close();
}

// Repeated or simultaneous closes do the work once; a second caller waits until the first has
// finished.
void DtxConnection::close() {
    std::call_once(_close_once, [this] {
        {
            // Set before the stream closes, so that read_loop reports a deliberate close and not
            // the error its receive ends with.
            std::lock_guard lock(_lock);
            _closing = true;
        }
        _stream->close();  // wakes the reader's receive
        if (_reader.joinable()) _reader.join();
        // Changes nothing if the reader has already recorded a reason; it matters when no reader
        // was ever started.
        stop(DeviceError(CONNECTION_FAILED_KIND, "Enstrüman bağlantısı kapatıldı"));
    });
}

bool DtxConnection::alive() const {
    std::lock_guard lock(_lock);
    return !_stopped.has_value();
}

ArchiveValue DtxConnection::capabilities() const {
    std::lock_guard lock(_lock);
    return _capabilities.value_or(ArchiveValue{});
}

void DtxConnection::send(const dtx::Message& message) {
    // Held over all the pieces, since callers and the reader's acknowledgements share the stream
    // and bytes of two messages must not mix.
    std::lock_guard lock(_send_lock);
    for (const dtx::Bytes& piece : dtx::encode_fragments(message)) _stream->send_all(piece);
}

void DtxConnection::stop(const DeviceError& why) {
    std::lock_guard lock(_lock);
    if (!_stopped) _stopped = why;
    // Waiters get the first recorded reason, which may differ from `why`. A promise can be set
    // only once, so the map is emptied under the same lock.
    for (auto& [key, promise] : _waiting) promise.set_value(Outcome{std::nullopt, *_stopped});
    _waiting.clear();
    _changed.notify_all();
}

// Serves bytes from _read_buffer and receives again only when it is empty. With 32 wanted and 20
// buffered, it copies 20, receives, and copies 12 more. A size of 0 returns without touching the
// stream. Only the reader thread may use it, as the buffer positions have no lock.
void DtxConnection::read_exact(std::uint8_t* into, std::size_t size) {
    while (size > 0) {
        if (_read_at == _read_end) {
            std::size_t n = 0;
            try {
                n = _stream->receive(_read_buffer, READ_SLICE);
            } catch (const DeviceError& e) {
                // A quiet phone is not a lost one: only the slice ran out.
                if (e.kind().find("Timeout") != std::string::npos) continue;
                throw DeviceError(CONNECTION_FAILED_KIND,
                                  e.message().empty() ? e.kind() : e.message());
            }
            if (n == 0)
                throw DeviceError(CONNECTION_FAILED_KIND, "iPhone enstrüman bağlantısını kapattı");
            _read_at = 0;
            _read_end = n;
        }
        const std::size_t n = std::min(size, _read_end - _read_at);
        std::memcpy(into, _read_buffer.data() + _read_at, n);
        _read_at += n;
        into += n;
        size -= n;
    }
}

void DtxConnection::read_loop() {
    dtx::Reassembler reassembler;
    std::optional<DeviceError> failure;
    try {
        std::uint8_t header_bytes[dtx::MESSAGE_HEADER_SIZE];
        dtx::Bytes body;
        for (;;) {
            read_exact(header_bytes, sizeof header_bytes);
            const dtx::MessageHeader header = dtx::decode_header(header_bytes);
            // A header-only first fragment has no bytes behind it, so waiting for its stated
            // length would eat into the next fragments. decode_header has already bounded the
            // length.
            body.resize(header.first_of_many() ? 0 : header.length);
            read_exact(body.data(), body.size());
            if (header.conversation == 0) {
                // The phone started it: our identifiers move past the phone's
                // from its first fragment on, before anything is acknowledged.
                std::lock_guard lock(_lock);
                // If ours stood at 3 and the phone used 7, the next call takes 8. The lock is
                // needed because call() draws its identifiers from the same counter.
                _next_identifier = std::max(_next_identifier, header.identifier + 1);
            }
            if (header.first_of_many() && header.expects_reply) {
                // The phone waits for this before sending the rest.
                dtx::Message ack;
                ack.identifier = header.identifier;
                // An answer carries the conversation number one above the message it answers, so a
                // message of conversation 0 is acknowledged under 1.
                ack.conversation = header.conversation + 1;
                ack.channel = header.channel;
                send(ack);
            }
            if (auto message = reassembler.add(header, body)) {
                handle(std::move(*message), header.fragment_count > 1);
            }
        }
    } catch (const DeviceError& e) {
        failure = e;
    } catch (const std::exception& e) {
        // A malformed message leaves the stream out of step: give it up.
        failure = DeviceError(CONNECTION_FAILED_KIND,
                              std::string("iPhone'un enstrüman mesajı bozuk: ") + e.what());
    }
    {
        std::lock_guard lock(_lock);
        if (_closing)
            failure = DeviceError(CONNECTION_FAILED_KIND, "Enstrüman bağlantısı kapatıldı");
    }
    _stream->close();
    // The loop above ends only by an exception, so a failure is set by the time this runs.
    stop(*failure);
}

void DtxConnection::handle(dtx::Message m, bool acknowledged) {
    // Whoever started the conversation, a message that expects a reply is
    // acknowledged (a fragmented one already was, at its first fragment).
    if (m.expects_reply && !acknowledged) {
        dtx::Message ack;
        ack.identifier = m.identifier;
        ack.conversation = m.conversation + 1;
        ack.channel = m.channel;
        send(ack);
    }
    // Taken after the acknowledgement is sent, and held until the promise is both set and erased.
    // A call that times out therefore finds its entry untouched or its answer already there.
    std::lock_guard lock(_lock);
    if (m.conversation == 0) {
        // Messages the phone starts on other channels are dropped here, after any acknowledgement
        // they asked for.
        if (m.channel != 0) return;
        const std::optional<std::string> selector = selector_of(m);
        if (selector == CAPABILITIES_SELECTOR) {
            const auto* archived = m.aux.empty() ? nullptr : std::get_if<dtx::Bytes>(&m.aux[0]);
            // Without a bytes argument an empty value is stored; that still counts as announced
            // and lets open() return.
            _capabilities = archived ? unarchive(*archived) : ArchiveValue{};
            _changed.notify_all();
        } else if (selector == CHANNEL_CANCELED_SELECTOR && !m.aux.empty()) {
            if (const auto* code = std::get_if<std::uint32_t>(&m.aux[0])) {
                // From now on call() refuses this channel.
                _canceled.insert(static_cast<std::int32_t>(*code));
            }
        }
        return;
    }
    // Both parts must match: an answer on another channel does not settle the call.
    auto it = _waiting.find({m.channel, m.identifier});
    if (it == _waiting.end()) return;  // a late reply to a call that gave up
    if (m.type == dtx::TYPE_ERROR) {
        std::string text;
        try {
            // An error whose text cannot be read still fails just this call and leaves the
            // connection running.
            text = m.payload.empty() ? "açıklamasız hata" : error_text(unarchive(m.payload));
        } catch (const ArchiveError&) {
            text = "okunamayan hata";
        }
        it->second.set_value(
            Outcome{std::nullopt, DeviceError(DTX_ERROR_KIND, "iPhone hata döndürdü: " + text)});
    } else if (m.type == dtx::TYPE_ACK || m.type == dtx::TYPE_REPLY) {
        it->second.set_value(
            Outcome{DtxReply{m.type, std::move(m.payload), std::move(m.aux)}, std::nullopt});
    } else {
        // Compressed or raw answers are never asked for (we offer no compression).
        it->second.set_value(Outcome{
            std::nullopt, DeviceError(DTX_ERROR_KIND, "iPhone beklenmeyen türde yanıt verdi (" +
                                                          std::to_string(m.type) + ")")});
    }
    _waiting.erase(it);
}

// Sends the selector as an archived payload and the arguments as aux. Without expects_reply it
// returns nothing as soon as the message is sent, and the timeout goes unused.
std::optional<DtxReply> DtxConnection::call(std::int32_t channel, const std::string& selector,
                                            std::vector<dtx::AuxValue> aux, bool expects_reply,
                                            std::chrono::milliseconds timeout) {
    dtx::Message m;
    m.channel = channel;
    m.expects_reply = expects_reply;
    m.type = dtx::TYPE_CALL;
    m.aux = std::move(aux);
    m.payload = archive(ArchiveValue{selector});
    std::future<Outcome> reply;
    {
        std::lock_guard lock(_lock);
        // Checked under the same lock that registers the promise, so stop() cannot slip in between
        // and leave a call waiting for a reader that is gone.
        if (_stopped) throw *_stopped;
        if (_canceled.contains(channel)) {
            throw DeviceError(DTX_ERROR_KIND, "iPhone enstrüman kanalını kapattı");
        }
        m.identifier = _next_identifier++;
        // Registered before sending, because the reply may arrive before send() returns.
        if (expects_reply) reply = _waiting[{channel, m.identifier}].get_future();
    }
    const auto key = std::make_pair(channel, m.identifier);
    try {
        send(m);
    } catch (...) {
        std::lock_guard lock(_lock);
        _waiting.erase(key);
        throw;
    }
    if (!expects_reply) return std::nullopt;
    if (reply.wait_for(timeout) != std::future_status::ready) {
        std::lock_guard lock(_lock);
        // The reader may have answered meanwhile; then the answer stands.
        if (_waiting.erase(key) == 1) {
            throw DeviceError(DTX_TIMEOUT_KIND,
                              "iPhone zamanında yanıt vermedi (" + selector + ")");
        }
    }
    // Does not block: either the wait succeeded, or the entry had left _waiting, which happens
    // only after its promise was set.
    Outcome outcome = reply.get();
    if (outcome.error) throw DeviceError(*outcome.error);
    return std::move(outcome.reply);
}

std::int32_t DtxConnection::request_channel(const std::string& identifier,
                                            std::chrono::milliseconds timeout) {
    std::int32_t code = 0;
    {
        std::lock_guard lock(_lock);
        // The channel number is chosen on this side and sent along; a refused request uses its
        // number up as well.
        code = _next_channel++;
    }
    const std::optional<DtxReply> reply =
        call(0, "_requestChannelWithCode:identifier:",
             {static_cast<std::uint32_t>(code), archive(ArchiveValue{identifier})}, true, timeout);
    // The phone answers with nothing; a value here is its refusal.
    if (reply && !reply->payload.empty()) {
        std::string text;
        try {
            const ArchiveValue value = reply->value();
            // An archived null is an answer with nothing in it, so the channel counts as open. A
            // reply that cannot be read is treated as a refusal.
            if (value.is_null()) return code;
            text = error_text(value);
        } catch (const ArchiveError&) {
            text = "okunamayan yanıt";
        }
        throw DeviceError(DTX_ERROR_KIND, "iPhone kanalı açmadı: " + identifier + ": " + text);
    }
    return code;
}

void DtxConnection::cancel_channel(std::int32_t channel) {
    // Goes over channel 0 with the channel as its argument. No reply is awaited, but a stopped
    // connection still throws.
    call(0, CHANNEL_CANCELED_SELECTOR, {static_cast<std::uint32_t>(channel)}, false);
}

}  // namespace yolvara::ios
