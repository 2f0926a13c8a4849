#pragma once
// An in-memory ByteStream for protocol tests: the phone's bytes are queued
// as chunks, each handed out by its own receives (so a test chooses where
// reads split), and everything sent is recorded with where each receive
// happened, so a test can tell what was sent before the client waited.
// Rows of phones that break an exchange run over it with expect_fault.
#include "yolvara/ios/base/byte_stream.hpp"
#include "yolvara/worker/device_services.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace yolvara::ios::testing {

using Bytes = std::vector<std::uint8_t>;

class MemoryStream : public ByteStream {
  public:
    // Queues bytes that later receives hand out; a chunk larger than the
    // reader's buffer takes several receives, never two chunks one receive.
    void push(Bytes chunk) {
        if (chunk.empty()) return;
        std::lock_guard lock(_mutex);
        _chunks.push_back(std::move(chunk));
        _changed.notify_all();
    }
    // Queues `bytes` as chunks of `size` bytes.
    void push_split(const Bytes& bytes, std::size_t size) {
        for (std::size_t at = 0; at < bytes.size(); at += size) {
            push(Bytes(
                bytes.begin() + static_cast<std::ptrdiff_t>(at),
                bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + size))));
        }
    }
    // Once the queued chunks are read, receive answers 0 (the phone closed).
    void end() {
        std::lock_guard lock(_mutex);
        _ended = true;
        _changed.notify_all();
    }

    void send_all(std::span<const std::uint8_t> bytes) override {
        std::lock_guard lock(_mutex);
        if (_closed) throw worker::DeviceError("ConnectionFailedError", "closed");
        _sent.insert(_sent.end(), bytes.begin(), bytes.end());
    }

    std::size_t receive(std::span<std::uint8_t> buffer,
                        std::chrono::milliseconds timeout) override {
        std::unique_lock lock(_mutex);
        _sent_at_receive.push_back(_sent.size());
        _changed.notify_all();  // for wait_for_receives
        const bool ready =
            _changed.wait_for(lock, timeout, [&] { return _closed || !_chunks.empty() || _ended; });
        if (_closed) throw worker::DeviceError("ConnectionFailedError", "closed");
        if (!ready) throw worker::DeviceError("ConnectionFailedError", "receive timed out");
        if (_chunks.empty()) return 0;
        Bytes& chunk = _chunks.front();
        const std::size_t n = std::min(buffer.size(), chunk.size() - _chunk_pos);
        std::memcpy(buffer.data(), chunk.data() + _chunk_pos, n);
        _chunk_pos += n;
        if (_chunk_pos == chunk.size()) {
            _chunks.pop_front();
            _chunk_pos = 0;
        }
        return n;
    }

    void close() override {
        std::lock_guard lock(_mutex);
        _closed = true;
        _changed.notify_all();
    }

    // Blocks until `count` receives have been called in all.
    void wait_for_receives(std::size_t count) {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [&] { return _sent_at_receive.size() >= count; });
    }

    Bytes sent() const {
        std::lock_guard lock(_mutex);
        return _sent;
    }
    // How many bytes had been sent when each receive was called.
    std::vector<std::size_t> sent_at_receive() const {
        std::lock_guard lock(_mutex);
        return _sent_at_receive;
    }

  private:
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::deque<Bytes> _chunks;
    std::size_t _chunk_pos = 0;
    bool _ended = false;
    bool _closed = false;
    Bytes _sent;
    std::vector<std::size_t> _sent_at_receive;
};

// A phone that sends `phone`, then ends its stream when `end_after`, and the
// failure that must follow: its error kind and a part of its message.
struct PhoneFault {
    const char* name;
    Bytes phone;
    bool end_after;
    const char* kind;
    const char* message_part;
};

// Runs `exchange` over a stream that plays `fault`'s phone; it must fail so.
template <typename Exchange>
void expect_fault(const PhoneFault& fault, Exchange&& exchange) {
    SCOPED_TRACE(fault.name);
    MemoryStream stream;
    stream.push(fault.phone);
    if (fault.end_after) stream.end();
    try {
        exchange(stream);
        ADD_FAILURE() << "no failure";
    } catch (const worker::DeviceError& e) {
        EXPECT_EQ(e.kind(), fault.kind);
        EXPECT_NE(e.message().find(fault.message_part), std::string::npos) << e.message();
    }
}

}  // namespace yolvara::ios::testing
