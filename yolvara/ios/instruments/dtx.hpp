#pragma once
// The instruments wire format: a 32-byte message header, a 16-byte payload
// header, the auxiliary "primitive dictionary" of arguments and the payload
// (an archived object). Little-endian throughout. Decoding checks every
// length against the bytes at hand and throws DtxFormatError when they
// disagree; nothing is read past a buffer.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace yolvara::ios::dtx {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t MAGIC = 0x1F3D5B79;  // bytes 79 5B 3D 1F
inline constexpr std::size_t MESSAGE_HEADER_SIZE = 32;
inline constexpr std::size_t PAYLOAD_HEADER_SIZE = 16;
inline constexpr std::size_t AUX_HEADER_SIZE = 16;
// Body bytes per fragment, as phones send them (65,536 less the header).
inline constexpr std::size_t MAX_FRAGMENT_BODY = 65504;
// Larger messages are refused: nothing on the location path comes near it,
// and a corrupt length must not make us allocate gigabytes.
inline constexpr std::uint32_t MAX_MESSAGE_BODY = 64u * 1024u * 1024u;

// Payload types of the payload header.
enum MessageType : std::uint32_t {
    TYPE_ACK = 0,
    TYPE_RAW = 1,
    TYPE_CALL = 2,
    TYPE_REPLY = 3,
    TYPE_ERROR = 4,
    TYPE_COMPRESSED = 0x0707,
};

class DtxFormatError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One argument of the auxiliary dictionary: null, a string (0x01), bytes
// (0x02, archived objects go here), u32 (0x03), i64 (0x06) or a double (0x09).
struct AuxString {
    std::string text;
    bool operator==(const AuxString&) const = default;
};
using AuxValue =
    std::variant<std::monostate, AuxString, Bytes, std::uint32_t, std::int64_t, double>;

struct MessageHeader {
    std::uint16_t fragment_index = 0;
    std::uint16_t fragment_count = 1;
    // Bytes after this header in this fragment; for the header-only first
    // fragment of a fragmented message, the whole body's length.
    std::uint32_t length = 0;
    std::uint32_t identifier = 0;
    std::uint32_t conversation = 0;
    std::int32_t channel = 0;
    bool expects_reply = false;

    // The header-only first fragment of a message sent in pieces.
    bool first_of_many() const { return fragment_index == 0 && fragment_count > 1; }
};

// A whole message (after reassembly).
struct Message {
    std::uint32_t identifier = 0;
    std::uint32_t conversation = 0;
    std::int32_t channel = 0;
    bool expects_reply = false;
    std::uint32_t type = TYPE_ACK;
    std::uint32_t flags = 0;
    std::vector<AuxValue> aux;
    // The aux header's first word as read; when empty, encoding writes the
    // value phones use, 512 * ceil((entries + 16) / 512) - 16.
    std::optional<std::uint32_t> aux_buffer_size;
    Bytes payload;
};

// The 32-byte header; throws DtxFormatError on a wrong magic, header length,
// fragment numbering or a length over MAX_MESSAGE_BODY.
MessageHeader decode_header(std::span<const std::uint8_t> bytes);
void encode_header(const MessageHeader& header, Bytes& out);

// The body of a whole message (payload header, aux, payload) under `header`.
Message decode_body(const MessageHeader& header, std::span<const std::uint8_t> body);
// Header and body of an unfragmented message.
Bytes encode(const Message& message);
// The message as it goes on the wire: one piece when its body fits
// `max_body`, otherwise a header-only first fragment and then the body in
// chunks of at most `max_body` bytes.
std::vector<Bytes> encode_fragments(const Message& message,
                                    std::size_t max_body = MAX_FRAGMENT_BODY);

// The auxiliary dictionary with its 16-byte header (empty when no arguments).
Bytes encode_aux(const std::vector<AuxValue>& aux, std::optional<std::uint32_t> buffer_size = {});
std::vector<AuxValue> decode_aux(std::span<const std::uint8_t> aux,
                                 std::optional<std::uint32_t>* buffer_size = nullptr);

// Decodes every message of a byte sequence (a capture): whole messages and
// fragments reassembled. Throws DtxFormatError on anything malformed.
std::vector<Message> decode_all(std::span<const std::uint8_t> bytes);

// Puts fragmented messages back together, keyed by identifier.
class Reassembler {
  public:
    // Takes one fragment (its header and the bytes that followed it); gives
    // the message once it is whole. An unfragmented message is whole at once.
    std::optional<Message> add(const MessageHeader& header, std::span<const std::uint8_t> body);
    std::size_t pending() const { return _partial.size(); }

  private:
    struct Partial {
        MessageHeader first;
        std::uint16_t next_index = 1;
        Bytes body;
    };
    std::map<std::uint32_t, Partial> _partial;
};

}  // namespace yolvara::ios::dtx
