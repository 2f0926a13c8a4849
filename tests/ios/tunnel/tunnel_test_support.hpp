#pragma once
// The tunnel's tests and bench: reading a ByteStream, and the phone-side
// peer as a 17.4+ phone (YOLVARA_PEER_SCRIPT_FOR_TUNNEL).
#include "yolvara/ios/base/byte_stream.hpp"
#include "yolvara/ios/lockdown/lockdown_session.hpp"
#include "yolvara/system/subprocess.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace yolvara::ios::testing {

using Bytes = std::vector<std::uint8_t>;

// Bounds a failure only; sanitizer builds are slow.
inline constexpr std::chrono::seconds WAIT{60};

inline Bytes read_exactly(ByteStream& stream, std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
        const std::size_t r = stream.receive(std::span(out).subspan(got), WAIT);
        if (r == 0)
            throw std::runtime_error("stream ended after " + std::to_string(got) + " bytes");
        got += r;
    }
    return out;
}

inline Bytes read_to_end(ByteStream& stream) {
    Bytes out;
    std::uint8_t chunk[16384];
    while (const std::size_t r = stream.receive(chunk, WAIT))
        out.insert(out.end(), chunk, chunk + r);
    return out;
}

inline constexpr const char* UDID = "00008030-001A2B3C4D5E6F70";

// The phone for one test; the multiplexer address is set for the process.
class PeerPhone {
  public:
    explicit PeerPhone(worker::Json config) {
        char tmpl[] = "/tmp/yv-peer-XXXXXX";
        _dir = ::mkdtemp(tmpl);
        config["udid"] = UDID;
        config["paired"] = true;
        std::ofstream(_dir / "config.json") << config.dump();
        _proc = system::Subprocess::start(
            "/usr/bin/python3", {YOLVARA_PEER_SCRIPT_FOR_TUNNEL, "--config",
                                 (_dir / "config.json").string(), "--dir", _dir.string()});
        const auto line = _proc->read_line();
        if (!line || *line != "READY")
            throw std::runtime_error("the phone-side peer did not start");
        ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (_dir / "mux.sock").string()).c_str(), 1);
    }
    ~PeerPhone() {
        ::unsetenv("USBMUXD_SOCKET_ADDRESS");
        _proc->kill();
        _proc->wait_for(std::chrono::seconds(10));
        std::filesystem::remove_all(_dir);
    }
    std::unique_ptr<IosLockdownSession> session() const {
        return IosLockdownSession::open(UDID, false, PairingWait{});
    }

    std::vector<worker::Json> events(std::string_view name) const {
        std::vector<worker::Json> out;
        std::ifstream in(_dir / "events.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto e = worker::Json::parse(line, nullptr, false);
            if (!e.is_discarded() && e.value("event", "") == name) out.push_back(std::move(e));
        }
        return out;
    }

  private:
    std::filesystem::path _dir;
    std::shared_ptr<system::Subprocess> _proc;
};

}  // namespace yolvara::ios::testing
