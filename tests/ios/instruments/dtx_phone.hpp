/*
 * Stands in for the device side of a DTX connection inside one process. Two shared byte buffers,
 * one for each direction, are joined crosswise by two stream ends: what one end writes the other
 * reads. The phone queues its greeting, then its thread turns incoming bytes into headers, bodies
 * and whole messages, records each message under a lock and only then answers it. Tests steer the
 * answers through an atomic and wait on the record through a condition variable. Closing an end is
 * what wakes a blocked reader and lets the thread finish.
 */
#pragma once
// A scripted phone for the instruments tests: a pair of in-memory streams and,
// on the phone's end, a thread that reads the host's messages, records them
// and answers the channel request and the location selectors the way a test
// asks (empty reply, archived nil, bare acknowledgement, error, fragments,
// silence, or ending the stream).
#include "yolvara/ios/base/byte_stream.hpp"
#include "yolvara/ios/instruments/dtx.hpp"
#include "yolvara/ios/instruments/keyed_archive.hpp"
#include "yolvara/worker/device_services.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace yolvara::ios::testing {

// Binary mode keeps the bytes as they are on platforms that translate line ends. A file that
// cannot be opened gives an empty result here, not an exception.
inline dtx::Bytes read_capture(const std::string& name) {
    std::ifstream in(std::string(YOLVARA_DTX_CAPTURES) + "/" + name, std::ios::binary);
    return dtx::Bytes(std::istreambuf_iterator<char>(in), {});
}

// One direction of a pipe.
struct PipeBuffer {
    std::mutex lock;
    std::condition_variable changed;
    // A deque, since bytes are added at the back and taken from the front.
    std::deque<std::uint8_t> bytes;
    bool ended = false;   // the writer is gone: reads drain, then give 0
    bool closed = false;  // the reader closed its own end
};

// Each end reads `_in` and writes `_out`; its peer is built with the two swapped. Ownership of the
// buffers is shared, so either end may be destroyed first.
class PipeEnd : public ByteStream {
  public:
    PipeEnd(std::shared_ptr<PipeBuffer> in, std::shared_ptr<PipeBuffer> out)
        : _in(std::move(in)), _out(std::move(out)) {}
    ~PipeEnd() override { close(); }

    void send_all(std::span<const std::uint8_t> bytes) override {
        std::lock_guard lock(_out->lock);
        // `ended` is set by the writer's own close. If the peer has closed instead, sending still
        // succeeds and the bytes stay in the buffer unread.
        if (_out->ended) throw worker::DeviceError("ConnectionFailedError", "pipe closed");
        _out->bytes.insert(_out->bytes.end(), bytes.begin(), bytes.end());
        _out->changed.notify_all();
    }
    std::size_t receive(std::span<std::uint8_t> buffer,
                        std::chrono::milliseconds timeout) override {
        std::unique_lock lock(_in->lock);
        // The predicate is checked again after each wake-up, so a spurious one does not end the
        // wait; the result is false only if the time ran out with nothing to report.
        const bool ready = _in->changed.wait_for(
            lock, timeout, [&] { return _in->closed || _in->ended || !_in->bytes.empty(); });
        // Checked before the bytes, so an end that closed itself fails even with data left.
        if (_in->closed) throw worker::DeviceError("ConnectionFailedError", "pipe closed");
        if (!ready) throw worker::DeviceError("TimeoutError", "pipe receive timed out");
        // Takes what is there, up to the buffer's size: with 100 bytes waiting and room for 32 it
        // gives 32 and leaves 68. On an ended pipe the remaining bytes still come out first, and
        // then n is 0, the end of the stream.
        const std::size_t n = std::min(buffer.size(), _in->bytes.size());
        std::copy_n(_in->bytes.begin(), n, buffer.begin());
        _in->bytes.erase(_in->bytes.begin(), _in->bytes.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    void close() override {
        // One lock is held at a time, so two ends closing together cannot deadlock. The incoming
        // side becomes closed and the outgoing one ended; the notification wakes readers blocked
        // on either. Doing it twice changes nothing, which the destructor relies on.
        for (auto* side : {_in.get(), _out.get()}) {
            std::lock_guard lock(side->lock);
            (side == _in.get() ? side->closed : side->ended) = true;
            side->changed.notify_all();
        }
    }

  private:
    std::shared_ptr<PipeBuffer> _in;
    std::shared_ptr<PipeBuffer> _out;
};

// How the phone answers a location selector.
enum class Answer { empty_reply, archived_nil, bare_ack, error, fragmented, silence, hang_up };

class ScriptedPhone {
  public:
    // The phone's stream end stays here; `host_stream()` is given to the client.
    explicit ScriptedPhone(bool send_capabilities = true)
        : _to_host(std::make_shared<PipeBuffer>()),
          _to_phone(std::make_shared<PipeBuffer>()),
          _end(_to_phone, _to_host) {
        if (send_capabilities) {
            // The first message of a real phone's connection, as captured.
            const dtx::Bytes captured = read_capture("conn-in2.dump");
            const dtx::MessageHeader h = dtx::decode_header(captured);
            // The capture may go on past its first message, so it is cut at the 32 header bytes
            // plus the length the header gives. The message waits in the pipe until the client
            // reads it.
            raw_send(dtx::Bytes(captured.begin(), captured.begin() + 32 + h.length));
        }
        _thread = std::thread([this] { run(); });
    }
    ~ScriptedPhone() {
        // Closing comes before the join: it makes the thread's blocked receive throw, which ends
        // run(). Otherwise the join could wait on a read that gets no data.
        _end.close();
        _thread.join();
    }

    std::unique_ptr<ByteStream> host_stream() {
        // The phone's own end with the buffers swapped.
        return std::make_unique<PipeEnd>(_to_host, _to_phone);
    }

    // Written by the test's thread and read by the phone's, hence atomic.
    std::atomic<Answer> answer{Answer::empty_reply};

    void raw_send(const dtx::Bytes& bytes) { _end.send_all(bytes); }
    void send(const dtx::Message& m, std::size_t fragment = dtx::MAX_FRAGMENT_BODY) {
        // The pipe is locked for each piece separately, so a reply from the phone's thread may
        // fall between the pieces of a message that a test sends.
        for (const dtx::Bytes& piece : dtx::encode_fragments(m, fragment)) raw_send(piece);
    }
    void hang_up() { _end.close(); }

    // Waits until the host has sent a message for which `match` holds; gives it.
    dtx::Message wait_for(const std::function<bool(const dtx::Message&)>& match) {
        std::unique_lock lock(_lock);
        // Lives outside the predicate, so a wake-up goes on where the last one stopped; the record
        // only grows, which keeps the index valid. The search starts at the first message, so one
        // that came earlier is found too. There is no time limit.
        std::size_t seen = 0;
        dtx::Message found;
        _changed.wait(lock, [&] {
            for (; seen < _received.size(); ++seen) {
                // Runs with `_lock` held: `match` must not call received() or locations(), which
                // take the same mutex.
                if (match(_received[seen])) {
                    found = _received[seen];
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    dtx::Message wait_for_selector(const std::string& selector) {
        return wait_for([&](const dtx::Message& m) { return selector_of(m) == selector; });
    }
    std::vector<dtx::Message> received() {
        std::lock_guard lock(_lock);
        return _received;
    }
    // Every (latitude, longitude) decoded from a set.
    std::vector<std::pair<double, double>> locations() {
        std::lock_guard lock(_lock);
        return _locations;
    }

    static std::string selector_of(const dtx::Message& m) {
        // Replies and acknowledgements have no selector and give an empty string, as does a call
        // whose payload is not a string.
        if (m.type != dtx::TYPE_CALL) return {};
        const ArchiveValue v = unarchive(m.payload);
        return v.string() ? *v.string() : std::string();
    }

  private:
    void run() {
        try {
            dtx::Reassembler reassembler;
            for (;;) {
                dtx::Bytes header(dtx::MESSAGE_HEADER_SIZE);
                if (!read_exact(header)) return;
                const dtx::MessageHeader h = dtx::decode_header(header);
                // The first of several fragments is a header alone, its length not followed by a
                // body, so nothing more is read for it. The reassembler gives a message once its
                // last fragment is in.
                dtx::Bytes body(h.first_of_many() ? 0 : h.length);
                if (!read_exact(body)) return;
                if (auto m = reassembler.add(h, body)) on_message(*m);
            }
        } catch (const worker::DeviceError&) {
            // The host or the test closed the pipe.
        }
    }
    bool read_exact(dtx::Bytes& into) {
        std::size_t at = 0;
        while (at < into.size()) {
            // The hour is practically no limit; closing the pipe is what normally ends this wait.
            // A receive may give fewer bytes than asked for, hence the loop.
            const std::size_t n = _end.receive(std::span(into).subspan(at), std::chrono::hours(1));
            if (n == 0) return false;
            at += n;
        }
        return true;
    }
    void reply(const dtx::Message& to, std::uint32_t type, dtx::Bytes payload,
               std::size_t fragment) {
        dtx::Message r;
        // The identifier and channel are those of the call, and the conversation is one higher: a
        // call in conversation 0 is answered in 1.
        r.identifier = to.identifier;
        r.conversation = to.conversation + 1;
        r.channel = to.channel;
        r.type = type;
        r.payload = std::move(payload);
        send(r, fragment);
    }
    void on_message(const dtx::Message& m) {
        const std::string selector = selector_of(m);
        {
            // Recording comes before the answer, so a test whose call has returned finds the
            // message in the record. The lock is released before replying.
            std::lock_guard lock(_lock);
            if (selector == "simulateLocationWithLatitude:longitude:") {
                _locations.emplace_back(
                    std::get<double>(unarchive(std::get<dtx::Bytes>(m.aux.at(0))).value),
                    std::get<double>(unarchive(std::get<dtx::Bytes>(m.aux.at(1))).value));
            }
            _received.push_back(m);
            _changed.notify_all();
        }
        // Acknowledged whatever `answer` says, so that opening works in each scenario. Selectors
        // not named here, such as a channel cancel, are recorded and get no reply.
        if (selector == "_requestChannelWithCode:identifier:") {
            reply(m, dtx::TYPE_ACK, {}, dtx::MAX_FRAGMENT_BODY);
        } else if (selector == "simulateLocationWithLatitude:longitude:" ||
                   selector == "stopLocationSimulation") {
            switch (answer.load()) {
                case Answer::empty_reply:
                    reply(m, dtx::TYPE_REPLY, {}, dtx::MAX_FRAGMENT_BODY);
                    break;
                case Answer::archived_nil:
                    reply(m, dtx::TYPE_REPLY, archive({}), dtx::MAX_FRAGMENT_BODY);
                    break;
                case Answer::bare_ack:
                    reply(m, dtx::TYPE_ACK, {}, dtx::MAX_FRAGMENT_BODY);
                    break;
                case Answer::fragmented:
                    // Same content as archived_nil, but in bodies of at most 40 bytes, so the
                    // client has to put it together.
                    reply(m, dtx::TYPE_REPLY, archive({}), 40);
                    break;
                case Answer::error: {
                    // The readable text sits inside NSUserInfo, one level below the domain and
                    // code; the client has to dig it out for its message.
                    ArchiveDict info{
                        {"NSLocalizedDescription", {std::string("Konum benzetimi reddedildi")}}};
                    ArchiveDict error{{"NSDomain", {std::string("DTXMessage")}},
                                      {"NSCode", {std::int64_t{2}}},
                                      {"NSUserInfo", {info}}};
                    reply(m, dtx::TYPE_ERROR, archive({error}), dtx::MAX_FRAGMENT_BODY);
                    break;
                }
                case Answer::silence:
                    break;
                case Answer::hang_up:
                    // This is the phone's own thread: its next receive throws because the end is
                    // closed, and run() returns.
                    _end.close();
                    break;
            }
        }
    }

    std::shared_ptr<PipeBuffer> _to_host;
    std::shared_ptr<PipeBuffer> _to_phone;
    // Declared after the two buffers because members are initialised in that order and this one
    // copies their pointers.
    PipeEnd _end;
    // Guards `_received` and `_locations`, which the phone's thread fills while tests read them;
    // `_changed` is notified when a message is added.
    std::mutex _lock;
    std::condition_variable _changed;
    std::vector<dtx::Message> _received;
    std::vector<std::pair<double, double>> _locations;
    std::thread _thread;
};

}  // namespace yolvara::ios::testing
