// The tunnel over a plain socket to a relay that plays the phone's end
// (tunnel_relay/relay.py: packets into a kernel TUN device in an unprivileged
// network namespace where ordinary sockets serve): what the phone-side peer
// does not play, the tunnel dropping or a service resetting mid-answer, and
// the tunnel's own lifetime rules.
// Linux only: the relay is reached over a UNIX socket and carries the packets
// into a TUN device in a network namespace of its own.
#ifndef _WIN32
#include "tests/ios/tunnel/tunnel_test_support.hpp"
#include "yolvara/ios/tunnel/tunnel.hpp"
#include "yolvara/system/subprocess.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <future>

namespace yolvara::ios {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = worker::Json;
using namespace yolvara::ios::testing;

// The tunnel's carrier over a UNIX socket to the relay.
class SocketTransport : public TunnelTransport {
  public:
    explicit SocketTransport(int fd) : _fd(fd) {}
    ~SocketTransport() override { ::close(_fd); }
    std::size_t read_some(std::span<std::uint8_t> buffer) override {
        for (;;) {
            const ssize_t n = ::recv(_fd, buffer.data(), buffer.size(), 0);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return 0;
        }
    }
    void write_all(std::span<const std::uint8_t> bytes) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw worker::DeviceError("ConnectionFailedError", "relay gone");
            done += static_cast<std::size_t>(n);
        }
    }
    void shutdown() override { ::shutdown(_fd, SHUT_RDWR); }

  private:
    int _fd;
};

class Relay {
  public:
    explicit Relay(const Json& config = Json::object()) {
        // Under /tmp: a socket's path must stay short.
        _dir = yolvara::testing::make_unique_folder("/tmp", "yv-relay");
        _proc = system::Subprocess::start(
            "/usr/bin/unshare", {"-rn", "/usr/bin/python3", YOLVARA_TUNNEL_RELAY, "--socket",
                                 socket_path(), "--config", config.dump()});
        const auto line = _proc->read_line();
        if (!line || *line != "READY") throw std::runtime_error("the tunnel relay did not start");
    }
    ~Relay() {
        _proc->kill();
        _proc->wait_for(10s);
        fs::remove_all(_dir);
    }
    std::string socket_path() const { return (_dir / "relay.sock").string(); }

    std::unique_ptr<TunnelTransport> dial() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        std::snprintf(to.sun_path, sizeof to.sun_path, "%s", socket_path().c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd);
            throw std::runtime_error("cannot reach the relay");
        }
        return std::make_unique<SocketTransport>(fd);
    }

  private:
    fs::path _dir;
    std::shared_ptr<system::Subprocess> _proc;
};

constexpr std::uint16_t ECHO = 7777, CUT = 7779, RESET = 7780, GARBAGE = 7781, STALL = 7782;

void ask_bulk(ByteStream& stream, std::uint64_t n) {
    Bytes head(8);
    for (int i = 0; i < 8; ++i) head[i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
    stream.send_all(head);
}

TEST(TunnelThroughRelay, StreamFailuresAreClear) {
    Relay relay;
    auto tunnel = UserspaceTunnelCore::over(relay.dial());
    // A port nobody listens on answers with a reset.
    try {
        tunnel->connect(9);
        ADD_FAILURE() << "connected to a closed port";
    } catch (const worker::DeviceError& e) {
        EXPECT_EQ(e.kind(), "ConnectionFailedError") << e.what();
    }
    auto stream = tunnel->connect(ECHO);
    std::uint8_t byte = 0;
    try {
        stream->receive(std::span(&byte, 1), 50ms);
        ADD_FAILURE() << "received from a silent stream";
    } catch (const worker::DeviceError& e) {
        EXPECT_EQ(e.kind(), "TimeoutError") << e.what();
    }
    // The stream still works after a receive that ran out of time.
    stream->send_all(Bytes{1, 2, 3});
    EXPECT_EQ(read_exactly(*stream, 3), (Bytes{1, 2, 3}));
}

TEST(TunnelThroughRelay, OtherSideEndingMidAnswerFailsCleanly) {
    struct Row {
        const char* name;
        std::uint16_t port;
        bool tunnel_fails;
    } rows[] = {{"the tunnel drops", CUT, true}, {"the service resets", RESET, false}};
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        Relay relay;
        auto tunnel = UserspaceTunnelCore::over(relay.dial());
        auto stream = tunnel->connect(row.port);
        ask_bulk(*stream, 4u << 20);
        try {
            read_to_end(*stream);
            ADD_FAILURE() << "the answer looked complete";
        } catch (const worker::DeviceError& e) {
            EXPECT_NE(e.kind().find("ConnectionFailed"), std::string::npos)
                << e.kind() << ": " << e.what();
        }
        EXPECT_EQ(tunnel->failure().has_value(), row.tunnel_fails);
        if (row.tunnel_fails) {
            EXPECT_THROW(tunnel->connect(ECHO), worker::DeviceError);
        }
    }
}

// A send waiting for a phone that takes nothing more fails as soon as the
// tunnel drops, not when its own time-out (30 s) ends.
TEST(TunnelThroughRelay, DroppedTunnelFailsASendWaitingOnAFullWindow) {
    Relay relay;
    auto tunnel = UserspaceTunnelCore::over(relay.dial());
    auto stream = tunnel->connect(STALL);
    auto sending = std::async(std::launch::async, [&] { stream->send_all(Bytes(16u << 20)); });
    ASSERT_EQ(sending.wait_for(10s), std::future_status::ready) << "the send still waits";
    try {
        sending.get();
        ADD_FAILURE() << "16 MiB went to a phone that read nothing";
    } catch (const worker::DeviceError& e) {
        EXPECT_EQ(e.kind(), "ConnectionFailedError") << e.what();
    }
    EXPECT_TRUE(tunnel->failure().has_value());
}

TEST(TunnelThroughRelay, StreamOutOfStepTearsTheTunnelDown) {
    Relay relay;
    auto tunnel = UserspaceTunnelCore::over(relay.dial());
    std::uint8_t byte = 0;
    try {
        // The garbage may come before the connection stands or after it.
        auto stream = tunnel->connect(GARBAGE);
        stream->receive(std::span(&byte, 1), WAIT);
        ADD_FAILURE() << "the stream lived on";
    } catch (const worker::DeviceError& e) {
        EXPECT_EQ(e.kind(), "ConnectionFailedError") << e.what();
    }
    const auto failure = tunnel->failure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->message().find("akışı bozuk"), std::string::npos) << failure->message();
}

TEST(TunnelThroughRelay, CloseWakesABlockedReceive) {
    struct Row {
        const char* name;
        bool whole_tunnel;
    } rows[] = {{"tunnel closed", true}, {"stream closed", false}};
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        Relay relay;
        auto tunnel = UserspaceTunnelCore::over(relay.dial());
        std::shared_ptr<ByteStream> stream = tunnel->connect(ECHO);
        std::promise<void> entering;
        auto blocked = std::async(std::launch::async, [&] {
            std::uint8_t byte = 0;
            entering.set_value();
            return stream->receive(std::span(&byte, 1), 10min);
        });
        entering.get_future().wait();
        if (row.whole_tunnel)
            tunnel->close();
        else
            stream->close();
        ASSERT_EQ(blocked.wait_for(WAIT), std::future_status::ready);
        EXPECT_THROW(blocked.get(), worker::DeviceError);
    }
}

TEST(TunnelThroughRelay, OneTunnelPerProcessThenAnother) {
    Relay relay;
    auto first = UserspaceTunnelCore::over(relay.dial());
    try {
        UserspaceTunnelCore::over(relay.dial());
        ADD_FAILURE() << "a second tunnel opened";
    } catch (const worker::DeviceError& e) {
        EXPECT_EQ(e.kind(), "TunnelInUseError");
    }
    echo_round_trip(*first, ECHO);  // the refusal left the first one alone
    first.reset();
    auto second = UserspaceTunnelCore::over(relay.dial());
    echo_round_trip(*second, ECHO);
}

}  // namespace
}  // namespace yolvara::ios

#endif
