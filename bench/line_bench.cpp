// Reading one huge line through the line reader, in 4 KiB reads, followed by
// a short line: the time to reach the short line, per size of the huge one.
// The reader's cost must grow linearly with the line, however long it is.
#include "yolvara/system/line_buffer.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t READ_BYTES = 4096;

void BM_HugeLineThenShortLine(benchmark::State& state) {
    const auto huge_bytes = static_cast<std::size_t>(state.range(0));
    std::string input(huge_bytes, 'x');
    input += "\n{\"cmd\": \"quit\"}\n";
    for (auto _ : state) {
        yolvara::system::LineBuffer lines;
        std::size_t offset = 0;
        const auto read = [&](char* buf, std::size_t size) -> long {
            const std::size_t n = std::min({size, READ_BYTES, input.size() - offset});
            std::memcpy(buf, input.data() + offset, n);
            offset += n;
            return static_cast<long>(n);
        };
        std::string last;
        while (auto line = lines.next(read)) last = std::move(*line);
        benchmark::DoNotOptimize(last);
        if (last != "{\"cmd\": \"quit\"}") state.SkipWithError("the short line was not read");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_HugeLineThenShortLine)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
