// Loopback download figures for the disk image client: throughput of one
// payload fetch, and how much the process's peak memory grows per payload byte
// (1.0 means the payload was held once and never copied or regrown).
//   disk_images_bench [size_MiB ...]      default: 1 64 256
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <chrono>
#include <cstdlib>

#include "tests/support/loopback_server.hpp"
#include "yolvara/ios/images/detail/developer_disk_image_repository.hpp"
#include "yolvara/ios/images/developer_disk_image_repository.hpp"

namespace {

using yolvara::disk_images::DeveloperDiskImageRepository;

// The payload is generated as it is sent, so the server holds no copy of it.
void routes(httplib::Server& server) {
    server.Get(R"(/(\d+)/.*)", [](const httplib::Request& request, httplib::Response& response) {
        // The first path segment is the payload's size in bytes, so one route serves every size: a
        // path starting with /1048576/ answers with 1 MiB.
        const size_t size = std::stoull(request.matches[1]);
        response.set_content_provider(size, "application/octet-stream",
                                      [](size_t offset, size_t length, httplib::DataSink& sink) {
                                          // One shared block of 64 KiB is sent again and again.
                                          // The provider is called until the full size has gone
                                          // out, so a 1 MiB payload takes at least 16 calls.
                                          static const std::string block(64 * 1024, 'd');
                                          const size_t n = std::min(length, block.size());
                                          (void)offset;
                                          return sink.write(block.data(), n);
                                      });
    });
}

// Reads one field in KiB, or -1 if it is absent. The colon is part of the match, so a key cannot
// match a longer field name that starts with it.
long status_kib(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

// Writing 5 sets the kernel's peak mark (VmHWM) back to the present resident size. Without it,
// each round would still show the highest peak of the rounds before.
void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<size_t> sizes_mib;
    for (int i = 1; i < argc; ++i) sizes_mib.push_back(std::stoull(argv[i]));
    if (sizes_mib.empty()) sizes_mib = {1, 64, 256};

    setenv("no_proxy", "*", 1);
    yolvara::testing::LoopbackServer server(routes);
    // The server picks its address at run time, so the client is pointed at it before the first
    // repository is made.
    setenv("YOLVARA_DDI_URL", server.url().c_str(), 1);

    std::cout << "size_MiB  MiB_per_s  peak_rss_growth_per_payload_byte\n";
    for (const size_t mib : sizes_mib) {
        const size_t size = mib << 20;
        // The size in bytes is passed as the text that becomes the first path segment, which the
        // server's route reads back: 64 MiB becomes "67108864".
        const DeveloperDiskImageRepository repository(std::nullopt, std::to_string(size));
        // Small payloads finish quickly and vary more, so they get more rounds.
        const int rounds = mib >= 64 ? 3 : 20;
        double best_s = 1e9;
        double worst_growth = 0;
        for (int round = 0; round < rounds; ++round) {
            // The order matters: reset the peak, note the resident size, then fetch. The peak is
            // read while the payload is still held.
            reset_peak_rss();
            const long before_kib = status_kib("VmRSS");
            const auto start = std::chrono::steady_clock::now();
            auto payload = yolvara::disk_images::detail::_get_blob(
                repository, "PersonalizedImages/Xcode_iOS_DDI_Personalized/Image.dmg");
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            const long peak_kib = status_kib("VmHWM");
            if (!payload || payload->size() != size) {
                std::cerr << "bad payload\n";
                return 1;
            }
            // The fastest round gives the throughput and the worst one the memory growth. For 64
            // MiB, a peak 131072 KiB above the start is a growth of 2.0; a negative growth is
            // reported as 0.
            best_s = std::min(best_s, took.count());
            worst_growth = std::max(worst_growth, (peak_kib - before_kib) * 1024.0 / size);
        }
        std::cout << mib << "  " << static_cast<double>(mib) / best_s << "  " << worst_growth
                  << "\n";
    }
}
