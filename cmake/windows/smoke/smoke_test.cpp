// Each third-party library of the Windows build, called for real under Wine:
// OpenSSL (TLS set-up, SHA-256), libplist (XML and binary round trips),
// libimobiledevice over libusbmuxd (a device list from a loopback muxer),
// lwIP (its tcpip thread, the port's semaphores and mailboxes, a socket),
// pugixml, nlohmann json and cpp-httplib (a loopback server and client).
#include <winsock2.h>
#include <ws2tcpip.h>

extern "C" {
#include <lwip/sockets.h>
#include <lwip/sys.h>
#include <lwip/tcpip.h>
}

#include <gtest/gtest.h>
#include <httplib.h>
#include <libimobiledevice/libimobiledevice.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <plist/plist.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// The free function is a template argument, so the deleter has no state and one template serves
// handles of different C libraries. unique_ptr skips it for a null pointer, so a failed
// SSL_CTX_new or parse needs no extra check.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};
using SslContext = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using Plist = std::unique_ptr<std::remove_pointer_t<plist_t>, Deleter<plist_free>>;

TEST(OpenSsl, MakesATlsContextAndHashes) {
    ASSERT_EQ(OPENSSL_init_ssl(0, nullptr), 1);
    SslContext context{SSL_CTX_new(TLS_client_method())};
    ASSERT_NE(context, nullptr);

    // EVP_MAX_MD_SIZE has room for the longest digest; size comes back as 32 for SHA-256, so the
    // loop below writes 64 digits.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned size = 0;
    ASSERT_EQ(EVP_Digest("abc", 3, digest.data(), &size, EVP_sha256(), nullptr), 1);
    std::string hex;
    for (unsigned i = 0; i < size; ++i) {
        constexpr const char* DIGITS = "0123456789abcdef";
        // High half first: the byte 0xba gives DIGITS[11] and DIGITS[10], so "ba".
        hex += DIGITS[digest[i] >> 4];
        hex += DIGITS[digest[i] & 15];
    }
    EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The dictionary's members as text, read back from a parsed plist.
std::string members_of(plist_t dict) {
    // Both results start at a fallback, so a getter that writes nothing yields "(none) 0" and a
    // readable mismatch in the test.
    char* name = nullptr;
    plist_get_string_val(plist_dict_get_item(dict, "Name"), &name);
    uint64_t capacity = 0;
    plist_get_uint_val(plist_dict_get_item(dict, "Capacity"), &capacity);
    std::string text =
        std::string(name != nullptr ? name : "(none)") + " " + std::to_string(capacity);
    std::free(name);  // the same C runtime allocated it (static link)
    return text;
}

// The capacity is above 4294967295, so a value cut to 32 bits anywhere on the way would show, and
// the apostrophes must survive the XML text.
TEST(Libplist, RoundTripsXmlAndBinary) {
    Plist dict{plist_new_dict()};
    // The dictionary takes over the new nodes, so freeing dict frees them too.
    plist_dict_set_item(dict.get(), "Name", plist_new_string("Deniz'in iPhone'u"));
    plist_dict_set_item(dict.get(), "Capacity", plist_new_uint(52000000000ULL));

    char* xml = nullptr;
    uint32_t xml_size = 0;
    plist_to_xml(dict.get(), &xml, &xml_size);
    ASSERT_NE(xml, nullptr);
    plist_t parsed_xml = nullptr;
    plist_from_xml(xml, xml_size, &parsed_xml);
    plist_to_xml_free(xml);
    // Owned before the assertions, since a failing one returns from the test at once and would
    // leak the tree.
    Plist from_xml{parsed_xml};
    ASSERT_NE(from_xml, nullptr);
    EXPECT_EQ(members_of(from_xml.get()), "Deniz'in iPhone'u 52000000000");

    char* bin = nullptr;
    uint32_t bin_size = 0;
    plist_to_bin(dict.get(), &bin, &bin_size);
    ASSERT_NE(bin, nullptr);
    plist_t parsed_bin = nullptr;
    plist_from_bin(bin, bin_size, &parsed_bin);
    plist_to_bin_free(bin);
    Plist from_bin{parsed_bin};
    ASSERT_NE(from_bin, nullptr);
    EXPECT_EQ(members_of(from_bin.get()), "Deniz'in iPhone'u 52000000000");
}

// A muxer on a loopback port that answers one ListDevices with one phone.
class FakeMuxer {
  public:
    // Binds to port 0, so the system picks a free port, and getsockname() reads back which. The
    // thread starts last, when the listener and port are set; a client that connects before
    // accept() runs waits in the listen queue.
    FakeMuxer() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        _listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        if (bind(_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(_listener, 1) != 0 ||
            getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("loopback listener failed");
        port = ntohs(address.sin_port);
        _thread = std::thread([this] { serve(); });
    }
    // The listener is closed before the join: if no client ever came, that ends the blocked
    // accept(), and without it the join would wait forever.
    ~FakeMuxer() {
        closesocket(_listener);
        _thread.join();
    }

    int port = 0;
    // Filled by the serving thread before it replies, so read it after the client's call has
    // returned with its answer.
    std::string request;  // the plist the client sent

  private:
    // recv() may deliver less than was asked for: a 16-byte header can come as 10 bytes and then
    // 6, the second read going to to + 10. A closed connection or an error gives false; size 0
    // gives true without reading.
    static bool read_all(SOCKET s, char* to, int size) {
        for (int done = 0; done < size;) {
            const int n = recv(s, to + done, size - done, 0);
            if (n <= 0) return false;
            done += n;
        }
        return true;
    }

    // Serves a single connection and a single request, then the thread ends. A request that breaks
    // off gets no reply, just the close.
    void serve() {
        const SOCKET client = accept(_listener, nullptr, nullptr);
        if (client == INVALID_SOCKET) return;
        std::array<uint32_t, 4> header{};  // length, version, message, tag
        // The length counts the header itself: 416 means a plist of 400 bytes. A value below 16
        // would wrap around in the unsigned subtraction and ask for a huge buffer.
        if (read_all(client, reinterpret_cast<char*>(header.data()), 16) && header[0] >= 16) {
            request.resize(header[0] - 16);
            if (read_all(client, request.data(), static_cast<int>(request.size()))) {
                const std::string reply =
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                    "<key>DeviceList</key><array><dict>"
                    "<key>DeviceID</key><integer>7</integer>"
                    "<key>MessageType</key><string>Attached</string>"
                    "<key>Properties</key><dict>"
                    "<key>ConnectionType</key><string>USB</string>"
                    "<key>DeviceID</key><integer>7</integer>"
                    "<key>SerialNumber</key><string>00008110-SMOKE</string>"
                    "</dict></dict></array></dict></plist>";
                // The length again includes the 16 header bytes, and the request's tag is sent
                // back so that the client can match the answer to its question.
                const std::array<uint32_t, 4> answer{static_cast<uint32_t>(16 + reply.size()), 1, 8,
                                                     header[3]};
                send(client, reinterpret_cast<const char*>(answer.data()), 16, 0);
                send(client, reply.data(), static_cast<int>(reply.size()), 0);
            }
        }
        closesocket(client);
    }

    SOCKET _listener = INVALID_SOCKET;
    std::thread _thread;
};

TEST(Libimobiledevice, ListsThePhonesOfTheMuxer) {
    FakeMuxer muxer;
    const std::string address = "127.0.0.1:" + std::to_string(muxer.port);
    // Set before the library is asked, so that it goes to the fake muxer. The value stays in the
    // process environment until the next test overwrites it.
    ASSERT_EQ(_putenv_s("USBMUXD_SOCKET_ADDRESS", address.c_str()), 0);

    char** udids = nullptr;
    int count = 0;
    ASSERT_EQ(idevice_get_device_list(&udids, &count), IDEVICE_E_SUCCESS);
    // Fatal on a mismatch, because udids[0] is read next.
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(udids[0], "00008110-SMOKE");
    idevice_device_list_free(udids);
    EXPECT_NE(muxer.request.find("<string>ListDevices</string>"), std::string::npos);
}

TEST(Libimobiledevice, ReportsAMissingMuxer) {
    // Port 1 on loopback: nothing listens there.
    ASSERT_EQ(_putenv_s("USBMUXD_SOCKET_ADDRESS", "127.0.0.1:1"), 0);
    char** udids = nullptr;
    int count = 0;
    // A muxer that cannot be reached is an error, not an empty list; there is no list to free
    // here.
    EXPECT_EQ(idevice_get_device_list(&udids, &count), IDEVICE_E_NO_DEVICE);
}

TEST(Lwip, StartsItsThreadAndMakesSockets) {
    sys_sem_t started;
    // Starts at count 0, so the wait lasts until the callback given to tcpip_init() signals. A
    // signal that comes before the wait is kept in the count and not lost.
    ASSERT_EQ(sys_sem_new(&started, 0), ERR_OK);
    tcpip_init([](void* arg) { sys_sem_signal(static_cast<sys_sem_t*>(arg)); }, &started);
    // A successful wait returns the milliseconds it took, possibly 0, so the result is compared
    // with SYS_ARCH_TIMEOUT alone.
    ASSERT_NE(sys_arch_sem_wait(&started, 10000), SYS_ARCH_TIMEOUT);
    sys_sem_free(&started);

    // A wait with nothing to take times out; a post is taken first in, first out.
    sys_sem_t idle;
    ASSERT_EQ(sys_sem_new(&idle, 0), ERR_OK);
    EXPECT_EQ(sys_arch_sem_wait(&idle, 20), SYS_ARCH_TIMEOUT);
    sys_sem_free(&idle);
    sys_mbox_t box;
    ASSERT_EQ(sys_mbox_new(&box, 2), ERR_OK);
    int first = 1, second = 2, third = 3;
    EXPECT_EQ(sys_mbox_trypost(&box, &first), ERR_OK);
    EXPECT_EQ(sys_mbox_trypost(&box, &second), ERR_OK);
    // With both slots taken, trypost refuses at once; sys_mbox_post() would block here, as nobody
    // else empties the box.
    EXPECT_EQ(sys_mbox_trypost(&box, &third), ERR_MEM);
    void* taken = nullptr;
    EXPECT_NE(sys_arch_mbox_fetch(&box, &taken, 1000), SYS_ARCH_TIMEOUT);
    EXPECT_EQ(taken, &first);
    // The ring's first index goes from 0 to 1 with the fetch above, and with this one wraps to (1
    // + 1) % 2 = 0.
    EXPECT_EQ(sys_arch_mbox_tryfetch(&box, &taken), 0u);
    EXPECT_EQ(taken, &second);
    EXPECT_EQ(sys_arch_mbox_tryfetch(&box, &taken), SYS_MBOX_EMPTY);
    EXPECT_EQ(sys_arch_mbox_fetch(&box, &taken, 20), SYS_ARCH_TIMEOUT);
    sys_mbox_free(&box);

    const int fd = lwip_socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Non-blocking before the connect below, so that the attempt cannot hold up the test.
    EXPECT_EQ(lwip_fcntl(fd, F_SETFL, O_NONBLOCK), 0);
    EXPECT_NE(lwip_fcntl(fd, F_GETFL, 0) & O_NONBLOCK, 0);
    // Nothing to connect to: no interface has a route to it.
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(62078);
    inet_pton(AF_INET6, "fd00::1", &to.sin6_addr);
    // Non-zero covers both an immediate refusal and a connection still in progress.
    EXPECT_NE(lwip_connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    // The Windows pollfd holds an unsigned SOCKET, so lwIP's int descriptor is cast.
    pollfd want{static_cast<SOCKET>(fd), POLLOUT, 0};
    // 0, a poll that ran out its 100 ms, passes as well; a negative result is the failure.
    EXPECT_GE(lwip_poll(&want, 1, 100), 0);
    EXPECT_EQ(lwip_close(fd), 0);

    // The lock is not recursive, so a socket call above that had left it held would hang the test
    // here.
    LOCK_TCPIP_CORE();
    UNLOCK_TCPIP_CORE();
}

TEST(Pugixml, ParsesAGpxPoint) {
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(
        R"(<gpx version="1.1"><wpt lat="41.0082" lon="28.9784"><name>İstanbul</name></wpt></gpx>)"));
    // pugixml returns an empty handle for a missing child, so a wrong tree fails in the
    // comparisons below and does not crash.
    const auto point = document.child("gpx").child("wpt");
    EXPECT_DOUBLE_EQ(point.attribute("lat").as_double(), 41.0082);
    EXPECT_STREQ(point.child_value("name"), "İstanbul");
}

// The default nlohmann::json sorts its keys and would write lat, lon, op; ordered_json keeps the
// order of insertion. The doubles also keep their ".0" in the text.
TEST(NlohmannJson, KeepsKeyOrder) {
    nlohmann::ordered_json line{{"op", "set"}, {"lat", 41.0}, {"lon", 29.0}};
    EXPECT_EQ(line.dump(), R"({"op":"set","lat":41.0,"lon":29.0})");
    EXPECT_EQ(nlohmann::ordered_json::parse(line.dump()), line);
}

TEST(CppHttplib, ServesAndFetchesOnLoopback) {
    httplib::Server server;
    server.Get("/ping", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("pong", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    // Checked while no thread exists yet: an assertion that returns past a joinable std::thread
    // ends the process.
    ASSERT_GT(port, 0);
    // The socket listens already: the client's connection waits for the accept.
    std::thread serving([&] { server.listen_after_bind(); });

    httplib::Client client("127.0.0.1", port);
    const auto answer = client.Get("/ping");
    // Stop and join come before the assertions for the same reason, whether or not the request
    // succeeded.
    server.stop();
    serving.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "pong");
}

}  // namespace
