/*
 * Turns DTX messages into bytes and back. Encoding works from the inside out: the arguments are
 * written first, then the body that counts them, then the header that counts the body, and the
 * result goes out whole or cut into fragments. Decoding goes the other way: decode_header tells
 * how many bytes follow, Reassembler::add collects them until a message is whole, and decode_body
 * splits it up through the bounds-checked Reader. decode_all drives that same path over a buffer
 * held in memory. Both directions keep to MAX_MESSAGE_BODY.
 */
#include "yolvara/ios/instruments/dtx.hpp"

#include <algorithm>
#include <cstring>

namespace yolvara::ios::dtx {
namespace {

// Aux value type codes.
constexpr std::uint32_t AUX_STRING = 0x01;
constexpr std::uint32_t AUX_BYTES = 0x02;
constexpr std::uint32_t AUX_U32 = 0x03;
constexpr std::uint32_t AUX_I64 = 0x06;
constexpr std::uint32_t AUX_DOUBLE = 0x09;
constexpr std::uint32_t AUX_NULL = 0x0A;

// Messages half received at once; more means a peer that never finishes them.
constexpr std::size_t MAX_PENDING_FRAGMENTED = 16;

void put_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Lowest byte first whatever the host's byte order: 0x0102 becomes 02 01 00 00.
void put_u32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads little-endian words from a span, refusing to run past its end.
class Reader {
  public:
    // Holds a view, not a copy, so the bytes must outlive the reader and the spans it hands out.
    explicit Reader(std::span<const std::uint8_t> bytes) : _bytes(bytes) {}
    std::size_t left() const { return _bytes.size() - _at; }
    // Compares n with what is left instead of adding it to _at, so a huge length from the wire
    // cannot overflow the check. A refused take leaves the position where it was; `what` only
    // names the part in the error.
    std::span<const std::uint8_t> take(std::size_t n, const char* what) {
        if (n > left()) throw DtxFormatError(std::string("DTX: truncated ") + what);
        auto part = _bytes.subspan(_at, n);
        _at += n;
        return part;
    }
    // Size may be at most 8. Each byte is widened to 64 bits before the shift, because shifting a
    // plain int by 32 or more is undefined. The bytes 10 02 give 0x0210.
    std::uint64_t word(std::size_t size, const char* what) {
        auto part = take(size, what);
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < size; ++i) v |= std::uint64_t{part[i]} << (8 * i);
        return v;
    }
    std::uint16_t u16(const char* what) { return static_cast<std::uint16_t>(word(2, what)); }
    std::uint32_t u32(const char* what) { return static_cast<std::uint32_t>(word(4, what)); }

  private:
    std::span<const std::uint8_t> _bytes;
    std::size_t _at = 0;
};

// The limit lies far below the 32-bit maximum, so the cast cannot lose bits once the check has
// passed. Exactly MAX_MESSAGE_BODY is still accepted.
std::uint32_t checked_u32(std::size_t n, const char* what) {
    if (n > MAX_MESSAGE_BODY) throw DtxFormatError(std::string("DTX: ") + what + " too large");
    return static_cast<std::uint32_t>(n);
}

void encode_aux_value(const AuxValue& value, Bytes& out) {
    // Each alternative of AuxValue has its own overload, so the C++ type picks the code on the
    // wire. A uint32_t 5 takes eight bytes, the code 3 and then 5, while an int64_t 5 takes
    // twelve.
    struct Visitor {
        Bytes& out;
        void operator()(std::monostate) const { put_u32(out, AUX_NULL); }
        void operator()(const AuxString& s) const {
            put_u32(out, AUX_STRING);
            put_u32(out, checked_u32(s.text.size(), "aux string"));
            out.insert(out.end(), s.text.begin(), s.text.end());
        }
        void operator()(const Bytes& b) const {
            put_u32(out, AUX_BYTES);
            put_u32(out, checked_u32(b.size(), "aux bytes"));
            out.insert(out.end(), b.begin(), b.end());
        }
        void operator()(std::uint32_t v) const {
            put_u32(out, AUX_U32);
            put_u32(out, v);
        }
        void operator()(std::int64_t v) const {
            put_u32(out, AUX_I64);
            put_u64(out, static_cast<std::uint64_t>(v));
        }
        void operator()(double v) const {
            put_u32(out, AUX_DOUBLE);
            // Copies the bit pattern; a cast would convert the number and turn 1.5 into 1.
            std::uint64_t bits = 0;
            std::memcpy(&bits, &v, sizeof bits);
            put_u64(out, bits);
        }
    };
    std::visit(Visitor{out}, value);
}

// Reads the type word and then just the bytes that type has. An unknown type has no known length,
// so nothing after it could be found and decoding stops there.
AuxValue decode_aux_value(Reader& in) {
    const std::uint32_t type = in.u32("aux type");
    switch (type) {
        case AUX_NULL:
            return std::monostate{};
        case AUX_STRING: {
            // The length is consumed before take runs, and take checks it against the bytes left.
            // A false length therefore throws before any memory is allocated for the string.
            auto text = in.take(in.u32("aux length"), "aux string");
            return AuxString{std::string(text.begin(), text.end())};
        }
        case AUX_BYTES: {
            auto bytes = in.take(in.u32("aux length"), "aux bytes");
            return Bytes(bytes.begin(), bytes.end());
        }
        case AUX_U32:
            return in.u32("aux u32");
        case AUX_I64:
            return static_cast<std::int64_t>(in.word(8, "aux i64"));
        case AUX_DOUBLE: {
            const std::uint64_t bits = in.word(8, "aux double");
            double v = 0;
            std::memcpy(&v, &bits, sizeof v);
            return v;
        }
        default:
            throw DtxFormatError("DTX: unknown aux type " + std::to_string(type));
    }
}

}  // namespace

// The order of the reads is the wire layout and must match encode_header. A span shorter than the
// header throws as truncated.
MessageHeader decode_header(std::span<const std::uint8_t> bytes) {
    Reader in(bytes);
    if (in.u32("header") != MAGIC) throw DtxFormatError("DTX: wrong magic");
    if (in.u32("header") != MESSAGE_HEADER_SIZE) throw DtxFormatError("DTX: header length not 32");
    MessageHeader h;
    h.fragment_index = in.u16("header");
    h.fragment_count = in.u16("header");
    h.length = in.u32("header");
    h.identifier = in.u32("header");
    h.conversation = in.u32("header");
    h.channel = static_cast<std::int32_t>(in.u32("header"));
    const std::uint32_t expects = in.u32("header");
    if (expects > 1) throw DtxFormatError("DTX: expects-reply not 0 or 1");
    h.expects_reply = expects == 1;
    // Indexes count from 0, so 0 of 1 passes and 2 of 2 does not.
    if (h.fragment_count == 0 || h.fragment_index >= h.fragment_count) {
        throw DtxFormatError("DTX: fragment numbering out of range");
    }
    // Callers size buffers from this length, so it has to be bounded before the header is handed
    // out.
    if (h.length > MAX_MESSAGE_BODY) throw DtxFormatError("DTX: message too large");
    return h;
}

// Writes the fields as they are, without the checks of decode_header. A negative channel keeps its
// bits through the cast: -1 goes out as FF FF FF FF and reads back as -1.
void encode_header(const MessageHeader& h, Bytes& out) {
    put_u32(out, MAGIC);
    put_u32(out, MESSAGE_HEADER_SIZE);
    put_u16(out, h.fragment_index);
    put_u16(out, h.fragment_count);
    put_u32(out, h.length);
    put_u32(out, h.identifier);
    put_u32(out, h.conversation);
    put_u32(out, static_cast<std::uint32_t>(h.channel));
    put_u32(out, h.expects_reply ? 1 : 0);
}

Bytes encode_aux(const std::vector<AuxValue>& aux, std::optional<std::uint32_t> buffer_size) {
    if (aux.empty()) return {};
    Bytes entries;
    for (const AuxValue& value : aux) {
        put_u32(entries, AUX_NULL);  // each argument's key is a null
        encode_aux_value(value, entries);
    }
    const std::uint32_t size = checked_u32(entries.size(), "aux");
    Bytes out;
    out.reserve(AUX_HEADER_SIZE + entries.size());
    // A given first word is kept, so a decoded message encodes with the value it came with.
    // Otherwise header and entries are rounded up to a multiple of 512 and the header taken off
    // again: 100 entry bytes give 512 - 16 = 496, 496 still give 496, and 497 give 1008.
    put_u32(out, buffer_size.value_or(512 * ((size + 16 + 511) / 512) - 16));
    put_u32(out, 0);
    put_u32(out, size);
    put_u32(out, 0);
    out.insert(out.end(), entries.begin(), entries.end());
    return out;
}

std::vector<AuxValue> decode_aux(std::span<const std::uint8_t> aux,
                                 std::optional<std::uint32_t>* buffer_size) {
    std::vector<AuxValue> values;
    // No bytes at all means no arguments, matching encode_aux; *buffer_size is then left
    // untouched.
    if (aux.empty()) return values;
    Reader in(aux);
    const std::uint32_t buffer = in.u32("aux header");  // any value is accepted
    in.u32("aux header");
    const std::uint32_t size = in.u32("aux header");
    in.u32("aux header");
    if (buffer_size) *buffer_size = buffer;
    // The size counts the entries without their 16-byte header, so it must equal exactly what
    // remains; spare bytes are refused as well as missing ones.
    if (size != in.left()) throw DtxFormatError("DTX: aux size disagrees with its header");
    while (in.left() > 0) {
        // Decoded instead of skipped as four bytes, so a key of another type is passed over in
        // full and the value behind it still lines up. A key without a value throws as truncated.
        decode_aux_value(in);  // the key, a null in every message seen
        values.push_back(decode_aux_value(in));
    }
    return values;
}

Message decode_body(const MessageHeader& header, std::span<const std::uint8_t> body) {
    Reader in(body);
    Message m;
    m.identifier = header.identifier;
    m.conversation = header.conversation;
    m.channel = header.channel;
    m.expects_reply = header.expects_reply;
    m.type = in.u32("payload header");
    const std::uint32_t aux_length = in.u32("payload header");
    const std::uint32_t total = in.u32("payload header");
    m.flags = in.u32("payload header");
    // The total covers aux and payload but not these 16 bytes: 40 bytes of aux and 60 of payload
    // give a total of 100 in a body of 116.
    if (total != in.left() || aux_length > total) {
        throw DtxFormatError("DTX: payload lengths disagree with the message length");
    }
    // Zero means no arguments; 1 to 15 bytes could not even hold the aux header.
    if (aux_length > 0 && aux_length < AUX_HEADER_SIZE) throw DtxFormatError("DTX: aux too short");
    std::optional<std::uint32_t> buffer;
    m.aux = decode_aux(in.take(aux_length, "aux"), &buffer);
    m.aux_buffer_size = buffer;
    auto payload = in.take(in.left(), "payload");
    m.payload.assign(payload.begin(), payload.end());
    return m;
}

namespace {

// The aux is encoded first because its length stands in the payload header before it.
Bytes encode_body(const Message& m) {
    const Bytes aux = encode_aux(m.aux, m.aux_buffer_size);
    const std::uint32_t total = checked_u32(aux.size() + m.payload.size(), "message");
    Bytes body;
    body.reserve(PAYLOAD_HEADER_SIZE + total);
    put_u32(body, m.type);
    put_u32(body, static_cast<std::uint32_t>(aux.size()));
    put_u32(body, total);
    put_u32(body, m.flags);
    body.insert(body.end(), aux.begin(), aux.end());
    body.insert(body.end(), m.payload.begin(), m.payload.end());
    // The total may just fit while the 16 header bytes push the body over the limit; decode_header
    // would then refuse the message at the other end.
    checked_u32(body.size(), "message");
    return body;
}

// Fragment numbers stay at 0 of 1 and the length at 0; the caller must set the length, and the
// numbers too when it splits the body.
MessageHeader header_of(const Message& m) {
    MessageHeader h;
    h.identifier = m.identifier;
    h.conversation = m.conversation;
    h.channel = m.channel;
    h.expects_reply = m.expects_reply;
    return h;
}

}  // namespace

Bytes encode(const Message& message) {
    const Bytes body = encode_body(message);
    MessageHeader h = header_of(message);
    h.length = static_cast<std::uint32_t>(body.size());
    Bytes out;
    out.reserve(MESSAGE_HEADER_SIZE + body.size());
    encode_header(h, out);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<Bytes> encode_fragments(const Message& message, std::size_t max_body) {
    if (max_body == 0) throw std::invalid_argument("fragment size 0");
    const Bytes body = encode_body(message);
    MessageHeader h = header_of(message);
    std::vector<Bytes> pieces;
    if (body.size() <= max_body) {
        h.length = static_cast<std::uint32_t>(body.size());
        Bytes out;
        encode_header(h, out);
        out.insert(out.end(), body.begin(), body.end());
        pieces.push_back(std::move(out));
        return pieces;
    }
    // Rounds up: a body of 150,000 bytes at 65,504 per piece makes 3 chunks of 65,504, 65,504 and
    // 18,992. With the header-only piece the fragment count is 4.
    const std::size_t chunks = (body.size() + max_body - 1) / max_body;
    // The count is a 16-bit field. At the largest body this is reached only with a max_body of
    // 1,024 or less.
    if (chunks + 1 > 0xFFFF) throw DtxFormatError("DTX: too many fragments");
    h.fragment_count = static_cast<std::uint16_t>(chunks + 1);
    // Announces the whole body although no bytes follow; the loop below then sets the length to
    // that of each chunk.
    h.length = static_cast<std::uint32_t>(body.size());
    Bytes first;
    encode_header(h, first);
    pieces.push_back(std::move(first));
    for (std::size_t i = 0; i < chunks; ++i) {
        const std::size_t at = i * max_body;
        const std::size_t n = std::min(max_body, body.size() - at);
        h.fragment_index = static_cast<std::uint16_t>(i + 1);
        h.length = static_cast<std::uint32_t>(n);
        Bytes piece;
        piece.reserve(MESSAGE_HEADER_SIZE + n);
        encode_header(h, piece);
        piece.insert(piece.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                     body.begin() + static_cast<std::ptrdiff_t>(at + n));
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

// Fragments of different messages may be mixed, but those of one message must arrive in order. A
// fault throws, and the caller gets no message from that call.
std::optional<Message> Reassembler::add(const MessageHeader& header,
                                        std::span<const std::uint8_t> body) {
    if (header.fragment_count == 1) return decode_body(header, body);
    if (header.first_of_many()) {
        if (!body.empty()) throw DtxFormatError("DTX: first fragment carries a body");
        // Only a new identifier counts against the limit. A first fragment for one already pending
        // starts that message over.
        if (_partial.size() >= MAX_PENDING_FRAGMENTED && !_partial.contains(header.identifier)) {
            throw DtxFormatError("DTX: too many unfinished fragmented messages");
        }
        Partial p;
        p.first = header;
        p.body.reserve(header.length);
        _partial[header.identifier] = std::move(p);
        return std::nullopt;
    }
    auto it = _partial.find(header.identifier);
    if (it == _partial.end()) throw DtxFormatError("DTX: fragment of an unknown message");
    Partial& p = it->second;
    // next_index starts at 1 because index 0 was the header-only piece, so a repeated or skipped
    // fragment is caught here.
    if (header.fragment_index != p.next_index || header.fragment_count != p.first.fragment_count) {
        throw DtxFormatError("DTX: fragment out of order");
    }
    // The collected bytes never exceed the announced length, thanks to this very check, so the
    // subtraction cannot wrap.
    if (body.size() > p.first.length - p.body.size()) {
        throw DtxFormatError("DTX: fragments longer than their message");
    }
    p.body.insert(p.body.end(), body.begin(), body.end());
    ++p.next_index;
    if (header.fragment_index + 1 < header.fragment_count) return std::nullopt;
    // Moved out before the erase, which destroys what p refers to. Erasing before the last checks
    // means a bad message no longer counts as pending.
    Partial whole = std::move(p);
    _partial.erase(it);
    if (whole.body.size() != whole.first.length) {
        throw DtxFormatError("DTX: fragments shorter than their message");
    }
    return decode_body(whole.first, whole.body);
}

std::vector<Message> decode_all(std::span<const std::uint8_t> bytes) {
    std::vector<Message> out;
    Reassembler reassembler;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < MESSAGE_HEADER_SIZE) throw DtxFormatError("DTX: truncated header");
        const MessageHeader h = decode_header(bytes.subspan(at, MESSAGE_HEADER_SIZE));
        at += MESSAGE_HEADER_SIZE;
        // The length of a header-only first fragment speaks of bytes still to come in later
        // fragments; taking them here would swallow the next header.
        const std::size_t n = h.first_of_many() ? 0 : h.length;
        if (bytes.size() - at < n) throw DtxFormatError("DTX: truncated body");
        if (auto m = reassembler.add(h, bytes.subspan(at, n))) out.push_back(std::move(*m));
        at += n;
    }
    // Input that ends in the middle of a fragmented message gives an error, not the messages
    // decoded so far.
    if (reassembler.pending() != 0) throw DtxFormatError("DTX: unfinished fragmented message");
    return out;
}

}  // namespace yolvara::ios::dtx
