/*
 * Holds a request-and-answer conversation with the phone's image mounter over one stream at a
 * time. send frames a plist behind its length, receive reads one whole frame back, and call and
 * upload are built on that pair. Frames carry no identifier, so an answer has to be read before
 * the next request goes out. Nothing here locks; a session serves one thread at a time.
 */
#include "yolvara/ios/base/mounter_session.hpp"

#include "yolvara/worker/device_services.hpp"

#include <algorithm>
#include <vector>

namespace yolvara::ios {
namespace {

using worker::DeviceError;
using Clock = std::chrono::steady_clock;

constexpr const char* CONNECTION_FAILED_KIND = "ConnectionFailedError";
// A mounter answer is small (tickets are a few kB); a larger length is garbage.
constexpr std::uint32_t MAX_REPLY = 4u << 20;
constexpr std::size_t UPLOAD_CHUNK = 64 * 1024;
constexpr std::chrono::milliseconds HANGUP_TIMEOUT{1000};

plist_t request(const char* command) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "Command", plist_new_string(command));
    return dict;
}

}  // namespace

// If the first connection fails, the constructor throws and the destructor, with its Hangup, does
// not run.
MounterSession::MounterSession(MounterFactory open) : _open(std::move(open)) {
    reconnect();
}

MounterSession::~MounterSession() {
    // The stream is empty after a reconnect that failed, and then there is nothing to hang up.
    if (!_stream) return;
    try {
        send(PlistPtr(request("Hangup")).get());
        receive(HANGUP_TIMEOUT);
    } catch (const std::exception&) {
        // The phone may close without answering; the exchange is over either way.
    }
    _stream->close();
}

void MounterSession::reconnect() {
    // The old stream is closed and dropped before the factory runs, so a throwing factory leaves
    // the session without a stream. send and receive need one, so a later reconnect has to succeed
    // before they are called.
    if (_stream) _stream->close();
    _stream.reset();
    _stream = _open();
    if (!_stream) throw DeviceError(CONNECTION_FAILED_KIND, "Disk imajı hizmetine bağlanılamadı");
}

// Borrows the message; the caller still frees it.
void MounterSession::send(plist_t message) {
    char* raw_xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(message, &raw_xml, &length);
    const CharsPtr xml(raw_xml);
    if (!xml) throw std::runtime_error("disk imajı isteği yazılamadı");
    std::vector<std::uint8_t> out;
    out.reserve(4 + length);
    // The prefix counts the XML alone, not its own four bytes: a length of 300 goes out as 0, 0,
    // 1, 44.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(length >> shift));
    out.insert(out.end(), xml.get(), xml.get() + length);
    _stream->send_all(out);
}

PlistPtr MounterSession::receive(std::chrono::milliseconds timeout) {
    // One deadline covers prefix and body, so an answer that trickles in cannot stretch the wait
    // by restarting it.
    const Clock::time_point deadline = Clock::now() + timeout;
    std::uint8_t prefix[4];
    receive_exact(prefix, deadline);
    const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) |
                                 (std::uint32_t{prefix[1]} << 16) |
                                 (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
    // Checked before the body is allocated, since a garbled prefix could ask for almost 4 GiB.
    if (length == 0 || length > MAX_REPLY) {
        throw DeviceError(MOUNT_ERROR_KIND, "Disk imajı hizmetinin yanıt uzunluğu geçersiz (" +
                                                std::to_string(length) + " bayt)");
    }
    std::vector<std::uint8_t> body(length);
    receive_exact(body, deadline);
    plist_t raw = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(body.data()), length, &raw);
    PlistPtr reply(raw);
    if (!reply || plist_get_node_type(reply.get()) != PLIST_DICT) {
        throw DeviceError(MOUNT_ERROR_KIND, "Disk imajı hizmetinin yanıtı okunamadı");
    }
    return reply;
}

PlistPtr MounterSession::call(plist_t message, std::chrono::milliseconds timeout) {
    // Owned from the first line, so the request is freed even when sending or receiving throws.
    const PlistPtr owned(message);
    send(owned.get());
    return receive(timeout);
}

PlistPtr MounterSession::upload(plist_t receive_bytes, std::string_view image,
                                const worker::ProgressSink& progress) {
    const PlistPtr owned(receive_bytes);
    // Rethrows a DeviceError with its kind unchanged, so callers can still tell a lost connection
    // from a mount error; only the message changes.
    const auto naming_the_upload = [](const auto& step) {
        try {
            return step();
        } catch (const DeviceError& e) {
            throw DeviceError(e.kind(),
                              "Geliştirici disk imajı yüklenemedi: " + std::string(e.what()));
        }
    };
    PlistPtr ack = naming_the_upload([&] {
        send(owned.get());
        return receive(MOUNTER_REPLY_TIMEOUT);
    });
    if (dict_string(ack.get(), "Error")) return ack;
    // An answer without a Status fails here too, because an empty optional does not equal any
    // text.
    if (dict_string(ack.get(), "Status") != "ReceiveBytesAck") {
        throw DeviceError(MOUNT_ERROR_KIND, "iPhone disk imajı yüklemesini onaylamadı");
    }
    const auto sent = [&](std::size_t done) {
        if (progress) progress(worker::ProgressStage::upload, done, image.size());
    };
    return naming_the_upload([&] {
        sent(0);
        // An image of 150000 bytes goes out as 65536, 65536 and 18928 bytes, with progress at 0,
        // 65536, 131072 and 150000.
        for (std::size_t at = 0; at < image.size(); at += UPLOAD_CHUNK) {
            const std::size_t n = std::min(UPLOAD_CHUNK, image.size() - at);
            _stream->send_all({reinterpret_cast<const std::uint8_t*>(image.data() + at), n});
            sent(at + n);
        }
        return receive(MOUNT_TIMEOUT);
    });
}

void MounterSession::receive_exact(std::span<std::uint8_t> out, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < out.size()) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            throw DeviceError(CONNECTION_FAILED_KIND, "iPhone disk imajı hizmetinde yanıt vermedi");
        }
        // The stream may deliver fewer bytes than asked for, so each turn asks for the rest only.
        // The time left is rounded up, since 0.4 ms cut to whole milliseconds would become a
        // timeout of zero.
        const std::size_t n =
            _stream->receive(out.subspan(done), std::chrono::ceil<std::chrono::milliseconds>(left));
        if (n == 0) {
            throw DeviceError(CONNECTION_FAILED_KIND,
                              "iPhone disk imajı hizmetinde bağlantıyı kapattı");
        }
        done += n;
    }
}

}  // namespace yolvara::ios
