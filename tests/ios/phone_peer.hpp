#pragma once
// The phone-side peer (peer/phone_peer.py, at YOLVARA_PEER_SCRIPT) run in a
// temporary folder of its own for the object's life: its multiplexer socket
// and the events it logs. POSIX only: the multiplexer is a UNIX socket.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_folder.hpp"
#include "yolvara/system/subprocess.hpp"

namespace yolvara::ios::testing {

class PhonePeer {
  public:
    // Starts the peer with `config` (tests/ios/peer/README.md) and waits for its READY line.
    explicit PhonePeer(const nlohmann::ordered_json& config) {
        // Under /tmp: a socket's path must stay short.
        _dir = yolvara::testing::make_unique_folder("/tmp", "yv-peer");
        std::ofstream(_dir / "config.json") << config.dump();
        _proc = system::Subprocess::start(
            "/usr/bin/python3", {YOLVARA_PEER_SCRIPT, "--config", (_dir / "config.json").string(),
                                 "--dir", _dir.string()});
        const auto line = _proc->read_line();
        if (!line || *line != "READY") {
            throw std::runtime_error("the phone-side peer did not start");
        }
    }
    ~PhonePeer() {
        _proc->kill();
        _proc->wait_for(std::chrono::seconds(10));
        std::filesystem::remove_all(_dir);
    }
    PhonePeer(const PhonePeer&) = delete;
    PhonePeer& operator=(const PhonePeer&) = delete;

    // The multiplexer's address, as USBMUXD_SOCKET_ADDRESS takes it.
    std::string mux() const { return "UNIX:" + (_dir / "mux.sock").string(); }

    // Every event named `name` that the peer has logged so far, in order.
    std::vector<nlohmann::ordered_json> events(std::string_view name) const {
        std::vector<nlohmann::ordered_json> out;
        std::ifstream in(_dir / "events.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto e = nlohmann::ordered_json::parse(line, nullptr, false);
            if (!e.is_discarded() && e.value("event", "") == name) out.push_back(std::move(e));
        }
        return out;
    }

  private:
    std::filesystem::path _dir;
    std::shared_ptr<system::Subprocess> _proc;
};

}  // namespace yolvara::ios::testing
