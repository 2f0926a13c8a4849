// The XPC codec: every type against its exact bytes, the captured messages
// decoded and re-encoded byte for byte, and malformed input refused cleanly.
#include "yolvara/ios/rsd/xpc.hpp"
#include "yolvara/ios/rsd/xpc_message.hpp"

#include "tests/ios/rsd/phone_frames.hpp"

#include <gtest/gtest.h>

namespace yolvara::ios::xpc {
namespace {

using testing::Bytes;
using testing::concat;
using testing::hex;
using testing::read_capture;

// encode_object appends to its output, so a fresh buffer is needed to see the bytes of one object
// alone.
Bytes encoded(const Object& object) {
    Bytes out;
    encode_object(object, out);
    return out;
}

// Sixteen different bytes, so any swapped pair would show. A UUID is written in its own order,
// unlike the little-endian numbers.
const Uuid SAMPLE_UUID{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                        0xcc, 0xdd, 0xee, 0xff}};

struct Row {
    const char* name;
    Object object;
    const char* bytes;
};

// Sizes follow one pattern. A string's length counts its NUL but not the padding to 4 bytes:
// "abcd" has length 5 and takes 8 bytes. A container's length counts everything after itself: the
// two-element array has 4 bytes of count, 12 of uint64 and 12 of string, which makes 28 or 0x1c.
TEST(XpcCodec, EveryTypeToItsExactBytesAndBack) {
    const Row rows[] = {
        {"null", Null{}, "00100000"},
        {"true", true, "00200000 01000000"},
        {"false", false, "00200000 00000000"},
        {"int64", std::int64_t{-2}, "00300000 feffffffffffffff"},
        {"uint64", std::uint64_t{3}, "00400000 0300000000000000"},
        {"double", 1.5, "00500000 000000000000f83f"},
        {"negative double", -0.25, "00500000 000000000000d0bf"},
        {"date", Date{1700000000123456789}, "00700000 15cd853dfe9c9717"},
        {"data of 3", Data{1, 2, 3}, "00800000 03000000 01020300"},
        {"data of 4", Data{1, 2, 3, 4}, "00800000 04000000 01020304"},
        {"empty data", Data{}, "00800000 00000000"},
        {"string of 3", "abc", "00900000 04000000 61626300"},
        {"string of 4", "abcd", "00900000 05000000 61626364 00000000"},
        {"string of 5", "abcde", "00900000 06000000 61626364 65000000"},
        {"empty string", "", "00900000 01000000 00000000"},
        {"uuid", SAMPLE_UUID, "00a00000 00112233 44556677 8899aabb ccddeeff"},
        {"empty array", Array{}, "00e00000 04000000 00000000"},
        {"array", Array{std::uint64_t{1}, "abc"},
         "00e00000 1c000000 02000000 00400000 0100000000000000 00900000 04000000 61626300"},
        {"empty dictionary", Dictionary{}, "00f00000 04000000 00000000"},
        {"key of 3", Dictionary{{"abc", true}},
         "00f00000 10000000 01000000 61626300 00200000 01000000"},
        {"key of 4", Dictionary{{"abcd", Null{}}},
         "00f00000 10000000 01000000 61626364 00000000 00100000"},
        {"key of 5", Dictionary{{"abcde", std::int64_t{1}}},
         "00f00000 18000000 01000000 61626364 65000000 00300000 0100000000000000"},
        {"nested", Dictionary{{"a", Dictionary{{"b", Array{Null{}}}}}},
         "00f00000 28000000 01000000 61000000"
         "00f00000 18000000 01000000 62000000"
         "00e00000 08000000 01000000 00100000"},
        {"keys in insertion order", Dictionary{{"z", true}, {"a", false}},
         "00f00000 1c000000 02000000 7a000000 00200000 01000000 61000000 00200000 00000000"},
        {"file transfer", FileTransfer(7, Dictionary{{"s", std::uint64_t{10}}}),
         "00a00100 0700000000000000 00f00000 14000000 01000000 73000000 00400000 0a00000000000000"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(encoded(row.object), hex(row.bytes));
        // Decodes the written-out bytes and not the encoder's output, so a mistake made the same
        // way in both directions cannot cancel out.
        EXPECT_EQ(decode_object(hex(row.bytes)), row.object);
    }
}

TEST(XpcCodec, DocumentedEmptyDictionaryMessage) {
    // The body length 0x14 is 20: 4 bytes of body magic, 4 of version and 12 for the empty
    // dictionary. The 24-byte wrapper is not counted.
    const Bytes expected = hex(
        "920BB029 01000000 1400000000000000 0000000000000000 42371342 05000000 00F00000 04000000 "
        "00000000");
    EXPECT_EQ(encode_message({FLAG_ALWAYS, 0, Dictionary{}}), expected);
    EXPECT_EQ(read_capture("xpc_empty_dict.bin"), expected);
    // No body differs from an empty dictionary: the length is 0 and even the body's magic and
    // version are left out.
    EXPECT_EQ(encode_message({FLAG_ALWAYS | FLAG_INIT_HANDSHAKE, 0, std::nullopt}),
              hex("920BB029 01004000 0000000000000000 0000000000000000"));
}

// Decodes a file of whole messages, one byte per feed when asked.
std::vector<Message> decode_all(const Bytes& bytes, bool byte_by_byte) {
    MessageDecoder decoder;
    std::vector<Message> out;
    // An empty file would make the step 0, but then the loop below does not run at all.
    const std::size_t step = byte_by_byte ? 1 : bytes.size();
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        // The last piece may be shorter than the step. After each feed the decoder is drained,
        // since one feed can complete several messages or none.
        decoder.feed(std::span(bytes).subspan(at, std::min(step, bytes.size() - at)));
        while (auto message = decoder.next()) out.push_back(std::move(*message));
    }
    // The files hold whole messages, so any byte left over means a length was misread.
    EXPECT_EQ(decoder.buffered(), 0u);
    return out;
}

TEST(XpcCodec, CapturedMessagesRoundTripByteForByte) {
    for (const char* name :
         {"xpc_dict.bin", "xpc_empty_dict.bin", "netimobiledevice_XpcMessage.bin"}) {
        SCOPED_TRACE(name);
        const Bytes file = read_capture(name);
        // Both ways must give the same messages. Byte by byte, the decoder has to wait inside
        // every header and body.
        for (bool byte_by_byte : {false, true}) {
            const std::vector<Message> messages = decode_all(file, byte_by_byte);
            // Without this check, a decoder that returned nothing would only show up as a puzzling
            // byte mismatch.
            ASSERT_FALSE(messages.empty());
            Bytes again;
            for (const Message& m : messages) {
                const Bytes one = encode_message(m);
                again.insert(again.end(), one.begin(), one.end());
            }
            // Equality needs flags, ids, number types and the order of dictionary keys to survive
            // decoding, because each of them shapes the bytes.
            EXPECT_EQ(again, file);
        }
    }
}

TEST(XpcCodec, CapturedDictionaryReadsAsItsTypes) {
    const auto messages = decode_all(read_capture("xpc_dict.bin"), false);
    // An assertion and not an expectation, since the lines below index the first message.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].flags, 0x10101u);
    EXPECT_EQ(messages[0].id, 1u);
    // std::get throws when the value holds another type, so each of these lines also checks the
    // type of the node it opens.
    const auto& top = std::get<Dictionary>(messages[0].body->value());
    EXPECT_EQ(top.size(), 7u);
    const auto& version = std::get<Dictionary>(top.find("CoreDevice.coreDeviceVersion")->value());
    EXPECT_EQ(*version.find("stringValue"), Object("348.1"));
    // The count is signed while the components below are unsigned. The codec must keep the two
    // integer types apart, or re-encoding would write another type code.
    EXPECT_EQ(*version.find("originalComponentsCount"), Object(std::int64_t{2}));
    const auto& components = std::get<Array>(version.find("components")->value());
    // The text "348.1" corresponds to the first two of these five numbers, which matches the
    // original count of 2.
    EXPECT_EQ(components, (Array{std::uint64_t{348}, std::uint64_t{1}, std::uint64_t{0},
                                 std::uint64_t{0}, std::uint64_t{0}}));
}

TEST(XpcCodec, CapturedDiscoveryConnectionHasTheFourMessages) {
    const auto messages = decode_all(read_capture("netimobiledevice_XpcMessage.bin"), false);
    ASSERT_EQ(messages.size(), 4u);
    // The first message has an empty dictionary as its body. The next two have no body at all, and
    // the comparison keeps these cases apart.
    EXPECT_EQ(messages[0], (Message{0x1, 0, Dictionary{}}));
    EXPECT_EQ(messages[1], (Message{0x201, 0, std::nullopt}));
    EXPECT_EQ(messages[2], (Message{0x400001, 0, std::nullopt}));
    // The Handshake is the only one of the four with a nonzero id.
    EXPECT_EQ(messages[3].flags, 0x101u);
    EXPECT_EQ(messages[3].id, 2u);
    const auto& handshake = std::get<Dictionary>(messages[3].body->value());
    EXPECT_EQ(*handshake.find("MessageType"), Object("Handshake"));
    EXPECT_EQ(*handshake.find("MessagingProtocolVersion"), Object(std::uint64_t{3}));
    EXPECT_TRUE(handshake.find("UUID")->is<Uuid>());
}

TEST(XpcCodec, EveryTruncationOfARealBodyFailsCleanly) {
    const Bytes file = read_capture("xpc_dict.bin");
    // Skips the 24-byte wrapper. What remains starts with the body's own magic and version, as
    // decode_body expects.
    const Bytes body(file.begin() + 24, file.end());
    // The complete body must decode first, otherwise the failures below would prove nothing about
    // truncation.
    ASSERT_NO_THROW(decode_body(body));
    // Runs from the empty body to one that lacks only its last byte. Every cut must be noticed,
    // whether it falls in a length, a key, a value or padding.
    for (std::size_t n = 0; n < body.size(); ++n) {
        EXPECT_THROW(decode_body(std::span(body).first(n)), XpcFormatError) << n;
    }
}

TEST(XpcCodec, MalformedObjectsAreRefused) {
    // Each row breaks one rule. A dictionary holding "a" and null needs 16 bytes after its type
    // code and length at most when padded wrongly, so lengths are checked both ways: 8 is too
    // short for its 12 bytes, and 16 leaves 4 over. The array claims 0xffffffff elements in a
    // length that has room for the count alone, so a count must not be trusted for allocation.
    const std::pair<const char*, const char*> rows[] = {
        {"no type code", ""},
        {"unknown type", "00600000 00000000"},
        {"bool cut short", "00200000 01"},
        {"int64 cut short", "00300000 01000000"},
        {"string length past the end", "00900000 09000000 61626300"},
        {"string without its NUL", "00900000 04000000 61626364"},
        {"string of length 0", "00900000 00000000"},
        {"string padding missing", "00900000 02000000 6100"},
        {"data length past the end", "00800000 ffffffff 01020304"},
        {"uuid cut short", "00a00000 00112233 44556677"},
        {"dictionary length past the end", "00f00000 40000000 01000000 61000000 00100000"},
        {"dictionary count beyond its length", "00f00000 08000000 02000000 61000000 00100000"},
        {"dictionary count larger than it holds", "00f00000 04000000 05000000"},
        {"dictionary length shorter than its entries",
         "00f00000 08000000 01000000 61000000 00100000"},
        {"dictionary with bytes after its entries",
         "00f00000 10000000 01000000 61000000 00100000 00000000"},
        {"key without a NUL", "00f00000 08000000 01000000 61626364"},
        {"array count of 4 billion", "00e00000 04000000 ffffffff"},
        {"array length past the end", "00e00000 ffffffff 01000000 00100000"},
        {"file transfer without its object", "00a00100 0700000000000000"},
        {"bytes after the object", "00100000 00100000"},
    };
    for (const auto& [name, bytes] : rows) {
        EXPECT_THROW(decode_object(hex(bytes)), XpcFormatError) << name;
    }
}

// Arrays nested `depth` deep around a null, written byte by byte (an Object
// that deep would itself overflow the stack when built or destroyed).
Bytes nested_arrays(std::size_t depth) {
    Bytes out;
    for (std::size_t level = 0; level < depth; ++level) {
        // The length covers the 4-byte count and everything inside: 12 header bytes for each
        // deeper array and 4 for the null. With a depth of 3 the lengths are 32, 20 and 8.
        const std::uint32_t length = static_cast<std::uint32_t>(8 + 12 * (depth - level - 1));
        for (std::uint32_t v : {TYPE_ARRAY, length, 1u}) {
            // Writes the lowest byte first, as the format stores its 32-bit fields.
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }
    const Bytes null = hex("00100000");
    out.insert(out.end(), null.begin(), null.end());
    return out;
}

TEST(XpcCodec, NestingIsBoundedNotAStackOverflow) {
    Object inner = Null{};
    for (int i = 0; i < 3; ++i) inner = Array{inner};
    // Compares the handmade bytes with the encoder at a harmless depth, so the refusals below are
    // due to the depth and not to a badly built input.
    ASSERT_EQ(nested_arrays(3), encoded(inner));
    EXPECT_NO_THROW(decode_object(nested_arrays(MAX_DEPTH)));
    // One level beyond the limit is refused and the limit itself is accepted, which pins the
    // border exactly.
    EXPECT_THROW(decode_object(nested_arrays(MAX_DEPTH + 1)), XpcFormatError);
    // The input is well formed, so the decoder has to stop by its depth limit and not by running
    // out of stack.
    EXPECT_THROW(decode_object(nested_arrays(100000)), XpcFormatError);
}

// Every byte of a real message changed to a few values: each decode either
// succeeds or throws XpcFormatError, and (under the address checker) never
// reads outside the buffer.
TEST(XpcCodec, CorruptedBytesNeverEscapeTheBuffer) {
    const Bytes file = read_capture("xpc_dict.bin");
    const Bytes body(file.begin() + 24, file.end());
    for (std::size_t at = 0; at < body.size(); ++at) {
        // On a length or count byte these values give zero, a tiny number and very large ones. On
        // a letter of a string the result may still be valid, so success is allowed.
        for (std::uint8_t value : {0x00, 0x01, 0x7f, 0xff}) {
            // Starts again from the intact body, so exactly one position is changed at a time.
            Bytes bad = body;
            bad[at] = value;
            // Only XpcFormatError is caught. Any other exception, such as a failed huge
            // allocation, leaves the loop and fails the test.
            try {
                decode_body(bad);
            } catch (const XpcFormatError&) {
            }
        }
    }
}

TEST(XpcMessages, WrapperFaultsAndSplitting) {
    {
        MessageDecoder decoder;
        // Four bytes are enough to judge the magic, whose last byte is 28 here instead of 29.
        // Waiting for the other 20 would delay the error, perhaps for ever.
        decoder.feed(hex("920BB028"));
        EXPECT_THROW(decoder.next(), XpcFormatError)
            << "wrong magic, seen before the header is whole";
    }
    {
        MessageDecoder decoder;
        // The length field is the little-endian value 0x100000000. Its low 32 bits are zero, so a
        // decoder that cut it to 32 bits would take this for a message without a body.
        decoder.feed(hex("920BB029 01000000 0000000001000000 0000000000000000"));
        EXPECT_THROW(decoder.next(), XpcFormatError) << "a body length of 4 GiB";
    }
    {
        MessageDecoder decoder;
        // Wrapper, length and object are all correct here, so the version field alone must cause
        // the refusal.
        decoder.feed(
            hex("920BB029 01000000 0c00000000000000 0000000000000000 "
                "42371342 04000000 00100000"));
        EXPECT_THROW(decoder.next(), XpcFormatError) << "body version 4";
    }
    {
        MessageDecoder decoder;
        decoder.feed(
            hex("920BB029 01000000 0c00000000000000 0000000000000000 "
                "42371343 05000000 00100000"));
        EXPECT_THROW(decoder.next(), XpcFormatError) << "body magic";
    }
    // Two messages in one feed, the second cut short: one message now, the
    // other once its last byte comes.
    const Bytes two =
        concat({encode_message({0x1, 4, Object("x")}), encode_message({0x201, 5, std::nullopt})});
    MessageDecoder decoder;
    // The second message has no body and is just its 24-byte wrapper, of which 23 bytes arrive
    // now.
    decoder.feed(std::span(two).first(two.size() - 1));
    EXPECT_EQ(decoder.next(), (Message{0x1, 4, Object("x")}));
    // An empty optional means that more bytes are needed. It is not an error, and the decoder
    // keeps what it has.
    EXPECT_EQ(decoder.next(), std::nullopt);
    decoder.feed(std::span(two).last(1));
    EXPECT_EQ(decoder.next(), (Message{0x201, 5, std::nullopt}));
    // After the last message the decoder is back to waiting and does not hand out the same message
    // twice.
    EXPECT_EQ(decoder.next(), std::nullopt);
}

}  // namespace
}  // namespace yolvara::ios::xpc
