/*
 * Bytes sent into a stream collect in an input buffer, where process() cuts them into frames with
 * a four-byte length in front or, after a ReceiveBytes request, takes them as raw upload. handle()
 * chooses the reply by command name, and answer() queues it in the same framing for receive() to
 * hand out. What a stream learns goes into the FakePhone it shares with the other streams, so a
 * test sets the phone's fields before the exchange and reads them afterwards. The phone is held by
 * reference and must outlive its streams, and nothing here locks.
 */
#pragma once
// A scripted image mounter: one FakePhone holds what the phone knows across
// connections (mounted or not, Developer Mode, the ticket it holds, how it
// answers a mount), and each connection is a ByteStream that answers every
// whole request as soon as it is sent. Everything runs on the caller's
// thread: a receive with nothing queued means the phone would never answer,
// so it fails at once as a timed-out receive would.
#include "yolvara/ios/base/byte_stream.hpp"
#include "yolvara/ios/base/plist_json.hpp"
#include "yolvara/ios/images/personalized_image.hpp"
#include "yolvara/worker/device_services.hpp"

#include <plist/plist.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "tests/ios/images/pimage_fixture.hpp"

namespace yolvara::ios::testing {

// Only complete and failed_but_now_mounted set FakePhone::mounted, so after the other answers a
// later LookupImage still reports what it did before.
enum class MountAnswer {
    complete,
    already_mounted_detail,  // ImageMountFailed with the "already mounted" text
    failed_but_now_mounted,  // ImageMountFailed, and a lookup then shows the image
    failed,                  // ImageMountFailed, nothing mounted
    developer_mode_off,      // "Developer mode is not enabled."
    locked,                  // Error "DeviceLocked"
};

// Both forms end the connection, so the client has to open another to go on; they differ in
// whether there is an error reply to read first.
enum class ManifestMiss { error_then_close, close_without_answer };

struct FakePhone {
    // Nothing in the stream sets this back to false; a test that mounts twice assigns a fresh
    // FakePhone in between.
    bool mounted = false;
    bool developer_mode = true;
    // Empty means no ticket is held, and the manifest query then misses whatever digest it is
    // asked for.
    std::string held_ticket;  // for held_digest
    std::string held_digest;
    // 27 bytes: 23 characters, a zero byte and 3 more. A client that handles the nonce as a C
    // string would lose the last 4.
    std::string nonce = std::string("NONCE-0123456789-ABCDEF") + '\0' + "xyz";
    MountAnswer mount_answer = MountAnswer::complete;
    ManifestMiss manifest_miss = ManifestMiss::error_then_close;

    // What happened: "<connection>:<Command>" per request, in order.
    std::vector<std::string> commands;
    // Counts the streams ever opened and also numbers them, so the first one logs its commands as
    // "1:...".
    int connections = 0;
    int open_connections = 0;
    std::uint64_t announced_size = 0;
    // Appended to by each upload and not cleared between them.
    std::string uploaded;
    std::string upload_signature;
    std::string mount_signature;
    std::string mount_trust_cache;
};

class FakeMounterStream : public ByteStream {
  public:
    explicit FakeMounterStream(FakePhone& phone) : _phone(phone), _index(++phone.connections) {
        ++_phone.open_connections;
    }
    // A stream dropped without close() still gives its open_connections count back; after an
    // explicit close() this changes nothing.
    ~FakeMounterStream() override { close(); }

    void send_all(std::span<const std::uint8_t> bytes) override {
        // The phone's end counts at once for sending, even while its last reply is still waiting
        // to be read.
        if (_closed || _ended)
            throw worker::DeviceError("ConnectionFailedError", "closed by the phone");
        _in.insert(_in.end(), bytes.begin(), bytes.end());
        process();
    }

    // Queued bytes go out before the end is reported, so an error sent just ahead of a close can
    // still be read. Once the queue is empty, 0 means the phone ended the connection.
    std::size_t receive(std::span<std::uint8_t> buffer, std::chrono::milliseconds) override {
        if (_closed) throw worker::DeviceError("ConnectionFailedError", "closed");
        if (_out.empty()) {
            if (_ended) return 0;
            throw worker::DeviceError("ConnectionFailedError", "receive timed out");
        }
        const std::size_t n = std::min(buffer.size(), _out.size());
        std::copy_n(_out.begin(), n, buffer.begin());
        _out.erase(_out.begin(), _out.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }

    void close() override {
        if (!_closed) --_phone.open_connections;
        _closed = true;
    }

  private:
    // Loops because one send may hold the tail of an upload and the next request together. An
    // incomplete frame stays in _in until a later send completes it.
    void process() {
        while (true) {
            // Upload bytes carry no length, so they must be taken before any framing is looked at.
            // With 10 left and 14 bytes in, 10 go to the upload and the other 4 begin the next
            // frame.
            if (_upload_left > 0) {
                const std::size_t n = std::min<std::size_t>(_upload_left, _in.size());
                _phone.uploaded.append(_in.begin(), _in.begin() + static_cast<std::ptrdiff_t>(n));
                _in.erase(_in.begin(), _in.begin() + static_cast<std::ptrdiff_t>(n));
                _upload_left -= n;
                if (_upload_left > 0) return;
                answer(status("Complete"));
            }
            if (_in.size() < 4) return;
            // High byte first: 00 00 01 2C is 300, so nothing is handled until 304 bytes are in.
            const std::uint32_t length = (std::uint32_t{_in[0]} << 24) |
                                         (std::uint32_t{_in[1]} << 16) |
                                         (std::uint32_t{_in[2]} << 8) | std::uint32_t{_in[3]};
            if (_in.size() < 4 + length) return;
            const std::string body(_in.begin() + 4, _in.begin() + 4 + length);
            // The frame has to be gone before the next turn, which after ReceiveBytes takes
            // whatever is at the front of _in as image bytes.
            _in.erase(_in.begin(), _in.begin() + 4 + length);
            handle(parse_plist(body).get());
        }
    }

    static PlistPtr status(const char* text) {
        PlistPtr dict(plist_new_dict());
        plist_dict_set_item(dict.get(), "Status", plist_new_string(text));
        return dict;
    }
    static PlistPtr error(const char* error, const char* detail = nullptr) {
        PlistPtr dict(plist_new_dict());
        plist_dict_set_item(dict.get(), "Error", plist_new_string(error));
        if (detail) plist_dict_set_item(dict.get(), "DetailedError", plist_new_string(detail));
        return dict;
    }

    void answer(const PlistPtr& reply) {
        const std::string xml = to_xml(reply.get());
        const auto n = static_cast<std::uint32_t>(xml.size());
        // Shifts of 24, 16, 8 and 0 send the high byte first: a length of 1000 goes out as 0, 0,
        // 3, 232.
        for (int shift = 24; shift >= 0; shift -= 8)
            _out.push_back(static_cast<std::uint8_t>(n >> shift));
        _out.insert(_out.end(), xml.begin(), xml.end());
    }

    void handle(plist_t request) {
        const std::string command = string_of(item(request, "Command"));
        // Logged before the command is looked at, so an unknown one is recorded too.
        _phone.commands.push_back(std::to_string(_index) + ":" + command);
        if (command == "LookupImage") {
            PlistPtr reply = status("Complete");
            // The reply dictionary takes ownership of the list, so it is not freed here. With
            // nothing mounted the list is empty and the status is still Complete.
            plist_t list = plist_new_array();
            if (_phone.mounted) plist_array_append_item(list, plist_new_data("SIG", 3));
            plist_dict_set_item(reply.get(), "ImageSignature", list);
            answer(reply);
        } else if (command == "QueryDeveloperModeStatus") {
            PlistPtr reply(plist_new_dict());
            plist_dict_set_item(reply.get(), "DeveloperModeStatus",
                                plist_new_bool(_phone.developer_mode));
            answer(reply);
        } else if (command == "QueryPersonalizationIdentifiers") {
            PlistPtr reply(plist_new_dict());
            // The dictionary will free what it is given, while the source tree belongs to its own
            // pointer, so a copy goes in.
            plist_dict_set_item(reply.get(), "PersonalizationIdentifiers",
                                plist_copy(identifiers_plist().get()));
            answer(reply);
        } else if (command == "QueryPersonalizationManifest") {
            const std::string digest = data_of(item(request, "ImageSignature"));
            if (!_phone.held_ticket.empty() && digest == _phone.held_digest) {
                PlistPtr reply(plist_new_dict());
                plist_dict_set_item(
                    reply.get(), "ImageSignature",
                    plist_new_data(_phone.held_ticket.data(), _phone.held_ticket.size()));
                answer(reply);
            } else {
                if (_phone.manifest_miss == ManifestMiss::error_then_close) {
                    answer(error("MissingManifestError"));
                }
                // After a miss any further send on this stream throws, which forces the nonce
                // query onto a new connection.
                _ended = true;
            }
        } else if (command == "QueryNonce") {
            PlistPtr reply(plist_new_dict());
            plist_dict_set_item(reply.get(), "PersonalizationNonce",
                                plist_new_data(_phone.nonce.data(), _phone.nonce.size()));
            answer(reply);
        } else if (command == "ReceiveBytes") {
            _phone.announced_size = uint_of(item(request, "ImageSize"));
            _phone.upload_signature = data_of(item(request, "ImageSignature"));
            _upload_left = _phone.announced_size;
            answer(status("ReceiveBytesAck"));
            // process() sends the closing Complete only when it counts an upload down to zero, so
            // an empty upload has to be completed here.
            if (_upload_left == 0) answer(status("Complete"));
        } else if (command == "MountImage") {
            _phone.mount_signature = data_of(item(request, "ImageSignature"));
            _phone.mount_trust_cache = data_of(item(request, "ImageTrustCache"));
            mount_answer();
        } else if (command == "Hangup") {
            answer(status("Complete"));
            _ended = true;
        } else {
            answer(error("UnknownCommand"));
        }
    }

    void mount_answer() {
        switch (_phone.mount_answer) {
            case MountAnswer::complete:
                _phone.mounted = true;
                return answer(status("Complete"));
            case MountAnswer::already_mounted_detail:
                return answer(
                    error("ImageMountFailed",
                          "A disk image of type Personalized/DeveloperDiskImage is already "
                          "mounted at /System/Developer."));
            case MountAnswer::failed_but_now_mounted:
                // The reply says failure while the state says mounted, so the client can learn the
                // truth only from another LookupImage.
                _phone.mounted = true;
                return answer(error("ImageMountFailed", "Mounting failed"));
            case MountAnswer::failed:
                return answer(error("ImageMountFailed", "Mounting failed"));
            case MountAnswer::developer_mode_off:
                return answer(error("ImageMountFailed", "Developer mode is not enabled."));
            case MountAnswer::locked:
                return answer(error("DeviceLocked"));
        }
    }

    FakePhone& _phone;
    int _index;
    std::vector<std::uint8_t> _in;
    std::deque<std::uint8_t> _out;
    // While this is above zero, incoming bytes are image data and not frames.
    std::uint64_t _upload_left = 0;
    bool _ended = false;  // the phone closed its side
    bool _closed = false;
};

}  // namespace yolvara::ios::testing
