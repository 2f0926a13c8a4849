// Figures of the userspace tunnel against the phone-side peer: time from the
// start to a usable tunnel and to a first echo, resident memory the open
// tunnel adds, and the throughput of a 10 MB answer and of a 10 MB upload
// (to a service that only reads; the last window's worth may still be on its
// way when the send returns), at MTU 1500 and 16000 and inside TLS.
// Run: ios_tunnel_bench [rounds]
#include "tests/ios/tunnel/tunnel_test_support.hpp"
#include "yolvara/ios/tunnel/tunnel.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

using namespace yolvara::ios;
using namespace yolvara::ios::testing;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t ECHO = 50340, BULK = 50341, SINK = 50342;
constexpr std::size_t BULK_BYTES = 10u << 20;

long vm_rss_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
    double open_ms, first_echo_ms, bulk_mb_s, upload_mb_s;
    long rss_open_kb, rss_after_bulk_kb;
};

Figures one_round(const yolvara::worker::Json& tunnel_config) {
    const yolvara::worker::Json sink = {{"Port", SINK}, {"kind", "sink"}};
    PeerPhone peer({{"version", "17.4"},
                    {"tunnel", tunnel_config},
                    {"rsd", {{"services", {{"org.yolvara.test.sink", sink}}}}}});
    auto session = peer.session();
    const long rss_before = vm_rss_kb();
    const auto start = Clock::now();
    auto tunnel = UserspaceTunnelCore::open(*session);
    Figures f{};
    f.open_ms = ms_since(start);
    {
        auto echo = tunnel->connect(ECHO);
        const Bytes ping{'p'};
        echo->send_all(ping);
        read_exactly(*echo, 1);
    }
    f.first_echo_ms = ms_since(start);
    f.rss_open_kb = vm_rss_kb() - rss_before;

    auto bulk = tunnel->connect(BULK);
    const std::string line = std::to_string(BULK_BYTES) + "\n";
    const auto bulk_start = Clock::now();
    bulk->send_all(Bytes(line.begin(), line.end()));
    std::size_t got = 0;
    std::uint8_t chunk[65536];
    while (const std::size_t n = bulk->receive(chunk, WAIT)) got += n;
    const double secs = ms_since(bulk_start) / 1000.0;
    if (got != BULK_BYTES) throw std::runtime_error("short bulk answer");
    f.bulk_mb_s = static_cast<double>(got) / (1 << 20) / secs;
    f.rss_after_bulk_kb = vm_rss_kb() - rss_before;

    auto upload = tunnel->connect(SINK);
    const Bytes data(BULK_BYTES, 0x5A);
    const auto upload_start = Clock::now();
    upload->send_all(data);
    f.upload_mb_s =
        static_cast<double>(data.size()) / (1 << 20) / (ms_since(upload_start) / 1000.0);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    struct Case {
        const char* name;
        yolvara::worker::Json config;
    } cases[] = {
        {"MTU 1500", {{"mtu", 1500}}},
        {"MTU 16000", {{"mtu", 16000}}},
        {"MTU 1500, TLS", {{"mtu", 1500}, {"ssl", true}}},
    };
    std::printf("%-16s %5s %10s %12s %12s %12s %14s %16s\n", "case", "round", "open ms",
                "1st echo ms", "10 MB MB/s", "up 10 MB/s", "RSS+ open KB", "RSS+ bulk KB");
    for (const auto& c : cases) {
        for (int r = 1; r <= rounds; ++r) {
            const Figures f = one_round(c.config);
            std::printf("%-16s %5d %10.1f %12.1f %12.1f %12.1f %14ld %16ld\n", c.name, r, f.open_ms,
                        f.first_echo_ms, f.bulk_mb_s, f.upload_mb_s, f.rss_open_kb,
                        f.rss_after_bulk_kb);
        }
    }
    return 0;
}
