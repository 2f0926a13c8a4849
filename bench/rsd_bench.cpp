// Remote service discovery's codec costs: decoding the captured 17.5.1 peer
// info (wrapper, body and the 60 services read out), and encoding messages
// of the sizes the tunnel's services send.
#include "yolvara/ios/rsd/remote_discovery.hpp"
#include "yolvara/ios/rsd/xpc_message.hpp"

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

using namespace yolvara::ios;
using Bytes = std::vector<std::uint8_t>;

// Reads a capture whole from the directory fixed at build time. A missing file throws, as it would
// otherwise look like an empty capture.
Bytes capture(const char* name) {
    std::ifstream in(std::string(YOLVARA_RSD_CAPTURES) + "/" + name, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("missing capture ") + name);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The peer info's message alone: the capture's fourth message.
Bytes peer_info_message() {
    const Bytes all = capture("netimobiledevice_XpcMessage.bin");
    xpc::MessageDecoder decoder;
    decoder.feed(all);
    std::size_t at = 0;
    // The decoder does not tell where a message ended, so the first three are encoded again and
    // their sizes summed to find where the fourth starts. This needs the encoder to give each
    // message the same length as in the capture.
    for (int i = 0; i < 3; ++i) {
        const auto m = decoder.next();
        at += xpc::encode_message(*m).size();
    }
    return Bytes(all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
}

// The full path for one peer info: feeding, unwrapping, decoding the body and reading out the
// services.
void BM_DecodePeerInfo(benchmark::State& state) {
    const Bytes message = peer_info_message();
    for (auto _ : state) {
        // A new decoder for each iteration, so that no buffered bytes carry over from the one
        // before; its construction is part of the time.
        xpc::MessageDecoder decoder;
        decoder.feed(message);
        const auto m = decoder.next();
        const PeerInfo info = peer_info_from(std::get<xpc::Dictionary>(m->body->value()));
        benchmark::DoNotOptimize(info.services.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_DecodePeerInfo);

void BM_DecodeOnlyPeerInfo(benchmark::State& state) {
    const Bytes message = peer_info_message();
    // Skips the 24 bytes of the wrapper, so only the body's decoding is timed. The gap to
    // BM_DecodePeerInfo is the cost of feeding, unwrapping and reading out the services.
    const std::span<const std::uint8_t> body = std::span(message).subspan(24);
    for (auto _ : state) benchmark::DoNotOptimize(xpc::decode_body(body));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeOnlyPeerInfo);

// The handshake's own messages, a small request as services send them, and
// the captured CoreDevice request with every common type.
void BM_EncodeTypicalMessages(benchmark::State& state) {
    const Bytes captured = capture("xpc_dict.bin");
    xpc::MessageDecoder decoder;
    decoder.feed(captured);
    // Decoded once before the loop, so that only encoding is timed.
    const xpc::Message core_device = *decoder.next();
    // nullopt is a message without a body, while an empty dictionary is a body that holds no
    // entries, so the two take different paths through the encoder.
    const std::vector<xpc::Message> messages = {
        {xpc::FLAG_ALWAYS, 0, xpc::Dictionary{}},
        {xpc::FLAG_ALWAYS | xpc::FLAG_INIT_HANDSHAKE, 0, std::nullopt},
        {0x201, 1, std::nullopt},
        {xpc::FLAG_ALWAYS | xpc::FLAG_DATA | xpc::FLAG_WANTS_REPLY, 2,
         xpc::Dictionary{{"Command", "ListImages"},
                         {"ImageType", "Personalized"},
                         {"ProtocolVersion", std::uint64_t{2}},
                         {"Signature", xpc::Data(96, 0x5a)}}},
        core_device,
    };
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const xpc::Message& m : messages) {
            const Bytes out = xpc::encode_message(m);
            // Sums the real output over all iterations, so the total below is not multiplied by
            // the iteration count. The item count is: five messages for each iteration, so 1000
            // iterations are 5000 items.
            bytes += out.size();
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
}
BENCHMARK(BM_EncodeTypicalMessages);

}  // namespace

BENCHMARK_MAIN();
