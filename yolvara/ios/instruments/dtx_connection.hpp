#pragma once
// One connection to the phone's instruments service: a reader thread takes
// the phone's messages apart, acknowledges every one that expects a reply and
// hands replies to the calls waiting for them, matched by (channel,
// identifier). Calls may come from any thread.
#include "yolvara/ios/base/byte_stream.hpp"
#include "yolvara/ios/instruments/dtx.hpp"
#include "yolvara/ios/instruments/keyed_archive.hpp"
#include "yolvara/worker/device_services.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace yolvara::ios {

// The kind of a call whose reply did not come in time (a command failure,
// not a lost connection) and of the phone's own error replies.
inline constexpr const char* DTX_TIMEOUT_KIND = "InstrumentsTimeoutError";
inline constexpr const char* DTX_ERROR_KIND = "InstrumentsError";

// What the phone answered to a call: an acknowledgement (type 0) or a reply
// with a value (type 3, possibly empty).
struct DtxReply {
    std::uint32_t type = dtx::TYPE_ACK;
    dtx::Bytes payload;
    std::vector<dtx::AuxValue> aux;

    // The archived value; null for an acknowledgement or an empty payload.
    ArchiveValue value() const;
};

class DtxConnection {
  public:
    static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{5000};
    // The reader's single receive; a stream that reports a time-out is just
    // asked again, so this only bounds how long one wait lasts.
    static constexpr std::chrono::milliseconds READ_SLICE{60000};

    // Starts reading and waits up to `capabilities_timeout` for the phone's
    // _notifyOfPublishedCapabilities:. Throws DeviceError ("ConnectionFailed"
    // in the kind when the stream ends first, DTX_TIMEOUT_KIND on time-out).
    static std::unique_ptr<DtxConnection> open(
        std::unique_ptr<ByteStream> stream,
        std::chrono::milliseconds capabilities_timeout = DEFAULT_TIMEOUT);
    ~DtxConnection();
    DtxConnection(const DtxConnection&) = delete;
    DtxConnection& operator=(const DtxConnection&) = delete;

    // What the phone advertised (capability name -> integer).
    ArchiveValue capabilities() const;

    // Opens a channel to `identifier` (a service name) and gives its code.
    std::int32_t request_channel(const std::string& identifier,
                                 std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
    // Calls `selector` on `channel` with `aux` arguments. With `expects_reply`
    // it waits up to `timeout` for the reply: any of an acknowledgement, an
    // empty reply or an archived nil is a reply; a type-4 reply throws
    // DeviceError with the phone's error text. Without, it returns nothing
    // once the message is sent.
    std::optional<DtxReply> call(std::int32_t channel, const std::string& selector,
                                 std::vector<dtx::AuxValue> aux, bool expects_reply,
                                 std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
    // Tells the phone we are done with `channel` (no reply is awaited).
    void cancel_channel(std::int32_t channel);
    // False once the reader has stopped (the stream ended or was closed).
    bool alive() const;
    // Closes the stream and joins the reader; waiting calls fail. Idempotent.
    void close();

  private:
    explicit DtxConnection(std::unique_ptr<ByteStream> stream);
    void read_loop();
    void read_exact(std::uint8_t* into, std::size_t size);
    void handle(dtx::Message message, bool acknowledged);
    void send(const dtx::Message& message);
    void stop(const worker::DeviceError& why);

    std::unique_ptr<ByteStream> _stream;
    std::mutex _send_lock;  // one message at a time on the stream

    // _lock guards everything below it; never held while sending.
    mutable std::mutex _lock;
    std::condition_variable _changed;
    // A call's outcome travels as a value: the caller throws its own copy of
    // a failure, so no exception object is shared between threads.
    struct Outcome {
        std::optional<DtxReply> reply;
        std::optional<worker::DeviceError> error;
    };
    std::map<std::pair<std::int32_t, std::uint32_t>, std::promise<Outcome>> _waiting;
    std::optional<worker::DeviceError> _stopped;
    std::optional<ArchiveValue> _capabilities;
    std::set<std::int32_t> _canceled;
    std::uint32_t _next_identifier = 1;
    std::int32_t _next_channel = 1;
    bool _closing = false;

    std::vector<std::uint8_t> _read_buffer;  // reader thread only
    std::size_t _read_at = 0;
    std::size_t _read_end = 0;
    std::once_flag _close_once;
    std::thread _reader;
};

}  // namespace yolvara::ios
