#pragma once
// What the fuzz targets share: the input handed out in uneven pieces (so that
// every reader meets its data split at every place), in-memory streams that
// play the phone's side from the input, and the check that turns a broken
// property into a crash libFuzzer reports.
#include "yolvara/ios/base/byte_stream.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

namespace yolvara::fuzz {

// Aborts with `what` when a property that must hold does not.
inline void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "fuzz: property broken: %s\n", what);
        std::abort();
    }
}

// The input, handed out front to back in pieces whose sizes follow a fixed
// cycle; where the cycle starts depends on the input's length, so the same
// bytes are also cut elsewhere as the fuzzer grows or shrinks them.
class Pieces {
  public:
    explicit Pieces(std::span<const std::uint8_t> bytes)
        : _bytes(bytes), _turn(bytes.size() % SIZES.size()) {}

    // Up to `room` bytes of the next piece; an empty span once all is out.
    std::span<const std::uint8_t> next(std::size_t room) {
        const std::size_t n = std::min({room, SIZES[_turn], _bytes.size() - _at});
        _turn = (_turn + 1) % SIZES.size();
        const auto out = _bytes.subspan(_at, n);
        _at += n;
        return out;
    }
    std::size_t read(void* into, std::size_t room) {
        const auto piece = next(room);
        if (!piece.empty()) std::memcpy(into, piece.data(), piece.size());
        return piece.size();
    }
    std::span<const std::uint8_t> rest() const { return _bytes.subspan(_at); }

  private:
    static constexpr std::array<std::size_t, 10> SIZES{1, 2, 3, 5, 8, 13, 64, 509, 4096, 65536};
    std::span<const std::uint8_t> _bytes;
    std::size_t _turn;
    std::size_t _at = 0;
};

// A stream whose other side sends the input and then ends it; what we send
// is dropped. It never waits, so no time-out is ever reached.
class InputStream : public ios::ByteStream {
  public:
    explicit InputStream(std::span<const std::uint8_t> bytes) : _pieces(bytes) {}
    void send_all(std::span<const std::uint8_t>) override {}
    std::size_t receive(std::span<std::uint8_t> buffer, std::chrono::milliseconds) override {
        return _pieces.read(buffer.data(), buffer.size());
    }
    void close() override {}

  private:
    Pieces _pieces;
};

inline std::span<const std::uint8_t> input(const std::uint8_t* data, std::size_t size) {
    return {data, size};
}

}  // namespace yolvara::fuzz
