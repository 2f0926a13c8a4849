// Remote XPC from the phone: the stream of wrapped messages as one HTTP/2
// stream delivers it, each body decoded, and a dictionary read as the peer
// info. What decodes must encode to bytes that decode again and encode the
// same (our encoder and decoder agree), and a message must survive its own
// wrapper.
#include "fuzz_support.hpp"

#include "yolvara/ios/rsd/remote_discovery.hpp"
#include "yolvara/ios/rsd/xpc.hpp"
#include "yolvara/ios/rsd/xpc_message.hpp"
#include "yolvara/worker/device_services.hpp"

namespace {

using namespace yolvara::ios;
using yolvara::fuzz::check;

void check_object(const xpc::Object& object) {
    (void)xpc::describe(object);
    const std::vector<std::uint8_t> bytes = xpc::encode_body(object);
    check(xpc::encode_body(xpc::decode_body(bytes)) == bytes,
          "an encoded object decodes different");
}

void check_message(const xpc::Message& message) {
    const std::vector<std::uint8_t> wrapped = xpc::encode_message(message);
    xpc::MessageDecoder again;
    again.feed(wrapped);
    const auto back = again.next();
    check(back.has_value() && again.buffered() == 0, "an encoded message does not decode whole");
    check(xpc::encode_message(*back) == wrapped, "an encoded message decodes different");
    if (!message.body) return;
    check_object(*message.body);
    const auto* dict = message.body->get_if<xpc::Dictionary>();
    if (!dict) return;
    try {
        const PeerInfo info = peer_info_from(*dict);
        (void)info.port("com.apple.instruments.dtservicehub");
        (void)info.property_string("ProductType");
        (void)info.property_uint("UniqueChipID");
    } catch (const yolvara::worker::DeviceError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = yolvara::fuzz::input(data, size);
    // The whole input as one bare object, too: no wrapper to get past.
    try {
        check_object(xpc::decode_object(bytes));
    } catch (const xpc::XpcFormatError&) {
    }

    yolvara::fuzz::Pieces pieces(bytes);
    xpc::MessageDecoder decoder;
    try {
        for (auto piece = pieces.next(SIZE_MAX); !piece.empty(); piece = pieces.next(SIZE_MAX)) {
            decoder.feed(piece);
            while (const auto message = decoder.next()) check_message(*message);
        }
    } catch (const xpc::XpcFormatError&) {
    }
    return 0;
}
