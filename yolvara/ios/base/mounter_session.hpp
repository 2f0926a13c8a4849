#pragma once
// The image mounter's conversation over any ByteStream, the same for the
// legacy mount (the service started through lockdown) and the personalized
// one (the service behind discovery): lockdown-style framed plists (a 4-byte
// big-endian length, then an XML plist out and an XML or binary one back),
// the image upload, and a Hangup when the conversation ends.
#include "yolvara/ios/base/byte_stream.hpp"
#include "yolvara/ios/base/plist_json.hpp"
#include "yolvara/worker/progress.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace yolvara::ios {

// For one answer of the mounter; the upload's and the mount's final answers
// get MOUNT_TIMEOUT, since the phone checks the whole image first.
inline constexpr std::chrono::milliseconds MOUNTER_REPLY_TIMEOUT{30000};
inline constexpr std::chrono::milliseconds MOUNT_TIMEOUT{180000};

// The kind of a mounter's refusal or unreadable answer.
inline constexpr const char* MOUNT_ERROR_KIND = "ImageMountError";

// A fresh mounter stream, ready for the mounter's protocol.
using MounterFactory = std::function<std::unique_ptr<ByteStream>()>;

// One mounter connection at a time, replaced on reconnect(); a Hangup is sent
// on the last one when the session ends, whatever the outcome. Failures are
// worker::DeviceErrors: "ConnectionFailedError" when the phone ends the
// connection or does not answer in time, MOUNT_ERROR_KIND for an answer that
// cannot be read.
class MounterSession {
  public:
    explicit MounterSession(MounterFactory open);
    ~MounterSession();
    MounterSession(const MounterSession&) = delete;
    MounterSession& operator=(const MounterSession&) = delete;

    void reconnect();
    void send(plist_t message);
    PlistPtr receive(std::chrono::milliseconds timeout);
    // Sends `message` (taken over) and waits for the answer.
    PlistPtr call(plist_t message, std::chrono::milliseconds timeout = MOUNTER_REPLY_TIMEOUT);

    // The upload: `receive_bytes` (a ReceiveBytes request, taken over), the
    // image once the phone acknowledges it, and the phone's answer after the
    // image (up to MOUNT_TIMEOUT). Returns the phone's refusal of the request
    // (an answer with an Error) or its answer after the image, for the caller
    // to judge. A request neither acknowledged nor refused, and a connection
    // that fails on the way, are DeviceErrors whose messages name the upload.
    // `progress` hears of the bytes sent (stage upload, the image's size as
    // the total): 0 once the phone has acknowledged, then after each piece.
    PlistPtr upload(plist_t receive_bytes, std::string_view image,
                    const worker::ProgressSink& progress = {});

  private:
    void receive_exact(std::span<std::uint8_t> out, std::chrono::steady_clock::time_point deadline);

    MounterFactory _open;
    std::unique_ptr<ByteStream> _stream;
};

}  // namespace yolvara::ios
