// Instruments costs on this machine: encoding a location set, decoding a
// captured reply, and a set's round trip through the in-memory scripted phone.
#include "tests/ios/instruments/dtx_phone.hpp"
#include "yolvara/ios/instruments/dtx.hpp"
#include "yolvara/ios/instruments/instruments.hpp"
#include "yolvara/ios/instruments/keyed_archive.hpp"

#include <benchmark/benchmark.h>

namespace yolvara::ios {
namespace {

// Covers building the message, archiving its arguments and selector, and encoding the whole.
void BM_EncodeSetCall(benchmark::State& state) {
    double lat = 37.5;
    for (auto _ : state) {
        dtx::Message m;
        m.identifier = 5;
        m.channel = 1;
        m.expects_reply = true;
        m.type = dtx::TYPE_CALL;
        m.aux = {archive({lat}), archive({-122.0312})};
        m.payload = archive({std::string("simulateLocationWithLatitude:longitude:")});
        benchmark::DoNotOptimize(dtx::encode(m));
        // A tiny step that still changes the double, so no two iterations archive the same
        // latitude.
        lat += 1e-9;
    }
}
BENCHMARK(BM_EncodeSetCall);

void BM_DecodeCapturedReply(benchmark::State& state) {
    const dtx::Bytes captured = testing::read_capture("nsnull.bin");
    for (auto _ : state) {
        const dtx::MessageHeader h = dtx::decode_header(captured);
        // The body starts after the 32 header bytes, and its length comes from the header decoded
        // just before. The capture is read once, outside the timed loop.
        const dtx::Message m = dtx::decode_body(h, std::span(captured).subspan(32, h.length));
        benchmark::DoNotOptimize(unarchive(m.payload));
    }
}
BENCHMARK(BM_DecodeCapturedReply);

void BM_SetRoundTripThroughPhone(benchmark::State& state) {
    // Declared first so that it is destroyed last: the location simulator goes before its channel,
    // and the channel before the phone whose stream it uses.
    testing::ScriptedPhone phone;
    auto channel = IosInstrumentChannel::open(phone.host_stream());
    auto location = InstrumentLocationSimulator::open(*channel);
    double lat = 37.5;
    for (auto _ : state) {
        location->set_location(lat, -122.0312);
        lat += 1e-9;
    }
}
// Wall-clock time is used so that waiting for the phone's reply counts, not only this thread's CPU
// time.
BENCHMARK(BM_SetRoundTripThroughPhone)->UseRealTime();

}  // namespace
}  // namespace yolvara::ios

BENCHMARK_MAIN();
