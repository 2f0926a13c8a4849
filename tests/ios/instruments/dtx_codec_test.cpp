// The instruments wire format and its archives against bytes captured from
// real phones and hosts, and against malformed input.
#include "tests/ios/instruments/dtx_phone.hpp"
#include "tests/ios/utf16_bplist.hpp"
#include "yolvara/ios/instruments/dtx.hpp"
#include "yolvara/ios/instruments/keyed_archive.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace yolvara::ios {
namespace {

using dtx::Bytes;
using testing::read_capture;

dtx::Bytes concat(const std::vector<Bytes>& pieces) {
    Bytes out;
    for (const Bytes& p : pieces) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(DtxCodec, OurChannelRequestIsTheCapturedOneByteForByte) {
    const Bytes captured = read_capture("requestChannelWithCodeIdentifier.bin");
    ASSERT_EQ(captured.size(), 478u);
    dtx::Message m;
    m.identifier = 3;
    m.expects_reply = true;
    m.type = dtx::TYPE_CALL;
    // The arguments stand in the order the selector names them: the code as a bare uint32, then
    // the identifier as an archive. The payload holds only the selector.
    m.aux = {std::uint32_t{1},
             archive({std::string(
                 "dtxproxy:XCTestManager_IDEInterface:XCTestManager_DaemonConnectionInterface")})};
    m.payload = archive({std::string("_requestChannelWithCode:identifier:")});
    EXPECT_EQ(dtx::encode(m), captured);
}

// Each capture decodes, and its messages encode back to the same bytes
// (fragments included, with the aux buffer word as read).
TEST(DtxCodec, EveryCaptureDecodesAndEncodesBack) {
    const struct {
        const char* file;
        std::size_t messages;
    } rows[] = {
        {"requestChannelWithCodeIdentifier.bin", 1},
        {"notifyOfPublishedCapabilites", 1},
        {"nsnull.bin", 1},
        {"conn-in2.dump", 8},
        {"conn-out2.dump", 8},
        {"fragmentedmessage.bin", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const Bytes captured = read_capture(row.file);
        ASSERT_FALSE(captured.empty());
        const std::vector<dtx::Message> messages = dtx::decode_all(captured);
        ASSERT_EQ(messages.size(), row.messages);
        Bytes again;
        for (const dtx::Message& m : messages) {
            // encode_fragments and not encode, since one capture holds a message split into
            // several fragments and has to come back with the same split.
            const Bytes encoded = concat(dtx::encode_fragments(m));
            again.insert(again.end(), encoded.begin(), encoded.end());
            for (const dtx::AuxValue& a : m.aux) {
                if (const auto* archived = std::get_if<Bytes>(&a)) {
                    EXPECT_NO_THROW(unarchive(*archived));
                }
            }
            // A raw message's payload is not treated as an archive, and an empty one has nothing
            // to read.
            if (!m.payload.empty() && m.type != dtx::TYPE_RAW) {
                EXPECT_NO_THROW(unarchive(m.payload));
            }
        }
        EXPECT_EQ(again, captured);
    }
}

TEST(DtxCodec, CapturedMessagesSayWhatTheyShould) {
    const dtx::Message capabilities = dtx::decode_all(read_capture("conn-in2.dump")).at(0);
    EXPECT_EQ(capabilities.identifier, 1u);
    EXPECT_FALSE(capabilities.expects_reply);
    EXPECT_EQ(unarchive(capabilities.payload),
              ArchiveValue{std::string("_notifyOfPublishedCapabilities:")});
    const ArchiveValue advertised = unarchive(std::get<Bytes>(capabilities.aux.at(0)));
    ASSERT_NE(advertised.find("com.apple.private.DTXConnection"), nullptr);
    EXPECT_EQ(*advertised.find("com.apple.private.DTXConnection"), ArchiveValue{std::int64_t{1}});
    EXPECT_EQ(*advertised.find("com.apple.private.DTXBlockCompression"),
              ArchiveValue{std::int64_t{2}});

    const dtx::Message reply = dtx::decode_all(read_capture("nsnull.bin")).at(0);
    EXPECT_EQ(reply.type, dtx::TYPE_REPLY);
    EXPECT_EQ(reply.identifier, 151u);
    EXPECT_EQ(reply.conversation, 1u);
    const ArchiveValue value = unarchive(reply.payload);
    // A member whose value is null is still there: find has to give a pointer to it, and is_null
    // then reads the value.
    ASSERT_NE(value.find("Value"), nullptr);
    EXPECT_TRUE(value.find("Value")->is_null());
    EXPECT_EQ(*value.find("ObjectType"), ArchiveValue{std::string("passthrough")});
}

TEST(DtxCodec, CapturedFragmentsReassembleInOrder) {
    const Bytes captured = read_capture("fragmentedmessage.bin");
    const dtx::MessageHeader first = dtx::decode_header(captured);
    EXPECT_TRUE(first.first_of_many());
    EXPECT_EQ(first.fragment_count, 3);
    const dtx::Message m = dtx::decode_all(captured).at(0);
    // The first fragment's length is that of the whole message body: a 16-byte payload header, the
    // aux block and the payload. The aux block is encoded with the buffer word that was read, as
    // the capture had it.
    EXPECT_EQ(16 + dtx::encode_aux(m.aux, m.aux_buffer_size).size() + m.payload.size(),
              first.length);
    // The second half alone is not a message.
    Bytes tail(captured.begin() + 32, captured.end());
    // The cut at 32 drops just the header-only first fragment, so what is left starts at a later
    // fragment with no message opened for it.
    EXPECT_THROW(dtx::decode_all(tail), dtx::DtxFormatError);
}

TEST(DtxCodec, OurFragmentsFollowThePhonesLayoutAndReassemble) {
    dtx::Message m;
    m.identifier = 9;
    m.channel = -2;
    m.expects_reply = true;
    m.type = dtx::TYPE_CALL;
    // With the 16-byte payload header the body is 200016 bytes. Three full fragments carry 3 *
    // 65504 = 196512, which leaves 3504 for the last, so pieces[4] has 3536 bytes with its header.
    m.payload.resize(200000);
    // The pattern repeats every 256 bytes and 65504 is no multiple of 256, so two full fragments
    // joined in the wrong order would change the payload.
    for (std::size_t i = 0; i < m.payload.size(); ++i)
        m.payload[i] = static_cast<std::uint8_t>(i * 7);
    const std::vector<Bytes> pieces = dtx::encode_fragments(m);
    ASSERT_EQ(pieces.size(), 5u);  // header-only first, then 3 * 65504 + the rest
    EXPECT_EQ(pieces[0].size(), 32u);
    EXPECT_EQ(dtx::decode_header(pieces[0]).length, 200016u);
    EXPECT_EQ(pieces[1].size(), 32u + dtx::MAX_FRAGMENT_BODY);
    EXPECT_EQ(pieces[4].size(), 32u + 200016u - 3 * dtx::MAX_FRAGMENT_BODY);

    dtx::Reassembler reassembler;
    // Every piece but the last must give no message yet. The header is decoded apart and cut off,
    // so add sees the body alone, which is empty for the first piece.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        const auto h = dtx::decode_header(pieces[i]);
        EXPECT_FALSE(reassembler.add(h, std::span(pieces[i]).subspan(32)).has_value());
    }
    const auto last =
        reassembler.add(dtx::decode_header(pieces[4]), std::span(pieces[4]).subspan(32));
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->payload, m.payload);
    EXPECT_EQ(last->channel, -2);
    EXPECT_TRUE(last->expects_reply);
    EXPECT_EQ(reassembler.pending(), 0u);

    // Skipping a fragment is refused, not glued together.
    dtx::Reassembler skipping;
    skipping.add(dtx::decode_header(pieces[0]), {});
    EXPECT_THROW(skipping.add(dtx::decode_header(pieces[2]), std::span(pieces[2]).subspan(32)),
                 dtx::DtxFormatError);
}

// The word is the smallest multiple of 512 that holds the entries and 16 bytes more, less those
// 16. 496 + 16 is exactly 512, giving 0x1F0 (496); 497 + 16 is 513 and goes up to 1024, giving
// 0x3F0 (1008).
TEST(DtxCodec, AuxBufferWordGrowsIn512ByteSteps) {
    // One bytes argument of n bytes makes 12 + n bytes of entries.
    const struct {
        std::size_t entries;
        std::uint32_t word;
    } rows[] = {{12, 0x1F0}, {496, 0x1F0}, {497, 0x3F0}, {1008, 0x3F0}, {1009, 0x5F0}};
    for (const auto& row : rows) {
        const Bytes aux = dtx::encode_aux({Bytes(row.entries - 12, 0xAB)});
        std::uint32_t word = 0;
        std::memcpy(&word, aux.data(), 4);
        EXPECT_EQ(word, row.word) << row.entries;
        std::optional<std::uint32_t> read;
        // decode_aux hands the word back beside the values, so a captured message can be encoded
        // again with the word it came with.
        EXPECT_EQ(dtx::decode_aux(aux, &read).size(), 1u);
        EXPECT_EQ(read, row.word);
    }
}

TEST(DtxCodec, EveryAuxKindRoundTrips) {
    // The comparison covers the kind as well as the value: 0xFFFFFFFF has to come back as a uint32
    // and not as -1, and the text as an AuxString and not as bytes.
    const std::vector<dtx::AuxValue> values = {
        std::monostate{},          dtx::AuxString{"İzmir"}, Bytes{1, 2, 3},
        std::uint32_t{0xFFFFFFFF}, std::int64_t{-5},        -122.0312,
    };
    EXPECT_EQ(dtx::decode_aux(dtx::encode_aux(values)), values);
}

TEST(DtxCodec, MalformedInputIsRefusedWithinItsBounds) {
    const Bytes good = read_capture("requestChannelWithCodeIdentifier.bin");
    // Overwrites bytes in a copy of the good capture. std::copy checks no bounds, so the offset
    // plus the new bytes must stay within its 478 bytes.
    auto with = [&](std::size_t at, std::vector<std::uint8_t> bytes) {
        Bytes b = good;
        std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        return b;
    };
    // A 32-byte message header and a 16-byte payload header come first, so the aux block starts at
    // 48 and its entries at 64. The message length at 12 is 478 - 32 = 446 (0x1BE), and 0xBF makes
    // it 447, one more than there is. The total at 40 is 446 - 16 = 430 (0x1AE), and 0xAF makes it
    // 431. The first entry's type is at 68; the second entry starts at 76 and has its length at
    // 84.
    const struct {
        const char* what;
        Bytes bytes;
    } rows[] = {
        {"wrong magic", with(0, {0x78})},
        {"header length 33", with(4, {0x21})},
        {"fragment index past count", with(8, {0x01, 0x00, 0x01, 0x00})},
        {"fragment count 0", with(10, {0x00, 0x00})},
        {"expects reply 2", with(28, {0x02})},
        {"message length past the bytes", with(12, {0xBF})},
        {"message length huge", with(12, {0xFF, 0xFF, 0xFF, 0x7F})},
        {"payload total disagrees", with(40, {0xAF})},
        {"aux length past total", with(36, {0xFF, 0x10})},
        {"aux entries size disagrees", with(56, {0xF0})},
        {"aux bytes length past aux", with(84, {0xFF, 0xFF})},
        {"unknown aux type", with(68, {0x07})},
        {"truncated header", Bytes(good.begin(), good.begin() + 20)},
        {"truncated body", Bytes(good.begin(), good.end() - 1)},
    };
    for (const auto& row : rows) {
        EXPECT_THROW(dtx::decode_all(row.bytes), dtx::DtxFormatError) << row.what;
    }
}

TEST(KeyedArchive, TableOfValuesRoundTrips) {
    // The equality checks the type too: true must not come back as 1, nor a null as an empty
    // string or array. The smallest denormal would be lost in a float, and 1 << 40 in a 32-bit
    // integer.
    const ArchiveValue rows[] = {
        {std::string("com.apple.instruments.server.services.LocationSimulation")},
        {std::string("Çağlayan İstanbul ✓ 😀")},
        {std::string()},
        {37.5},
        {-122.03121899999999},
        {std::numeric_limits<double>::denorm_min()},
        {std::int64_t{0}},
        {std::int64_t{100000}},
        {std::int64_t{-1}},
        {std::int64_t{1} << 40},
        {true},
        {false},
        {},
        {ArchiveArray{{std::int64_t{1}}, {std::string("a")}, {}, {2.25}}},
        {ArchiveArray{}},
        {ArchiveDict{{"k", {std::string("v")}}, {"n", {}}, {"inner", {ArchiveDict{{"x", {1.0}}}}}}},
    };
    for (const ArchiveValue& row : rows) {
        EXPECT_EQ(unarchive(archive(row)), row) << archive(row).size();
    }
}

TEST(KeyedArchive, DoublesAreAlwaysEightByteReals) {
    const Bytes bytes = archive({37.5});
    // 0x23 marks an 8-byte real in a binary plist and 0x22 a 4-byte one.
    const Bytes real = {0x23, 0x40, 0x42, 0xC0, 0, 0, 0, 0, 0};  // 37.5 as a big-endian double
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), real.begin(), real.end()), bytes.end());
    // This looks at all bytes of the archive, not just at markers, so another value might fail it
    // by having 0x22 elsewhere, as a double quote character does.
    EXPECT_EQ(std::find(bytes.begin(), bytes.end(), 0x22), bytes.end());  // no 4-byte real
}

// Text with U+0000 in a phone's archive (a string, an NSError's member names
// and values) is read whole, and our writer writes the parsed tree back whole.
TEST(KeyedArchive, TextWithU0000KeepsEveryByte) {
    using namespace std::string_literals;
    using testing::barray, testing::bdict, testing::bint, testing::btext, testing::buid;
    // The uids are indexes into $objects: root is 1, the error; its domain is 2, the text under
    // the key with the U+0000 is 3 and its class is 4. The s suffix keeps the part of each literal
    // after the U+0000.
    const Bytes bytes = testing::bplist(bdict({
        {u"$version", bint(100000)},
        {u"$archiver", btext(u"NSKeyedArchiver")},
        {u"$top", bdict({{u"root", buid(1)}})},
        {u"$objects",
         barray({btext(u"$null"),
                 bdict({{u"NSCode", bint(7)},
                        {u"NSDomain", buid(2)},
                        {u"Not\0\u00E7"s, buid(3)},
                        {u"$class", buid(4)}}),
                 btext(u"Konum\0"s), btext(u"A\u00E7\u0131klama\0 \u015F"s),
                 bdict({{u"$classname", btext(u"NSError")},
                        {u"$classes", barray({btext(u"NSError"), btext(u"NSObject")})}})})},
    }));
    const ArchiveValue value = unarchive(bytes);
    EXPECT_EQ(value, (ArchiveValue{ArchiveDict{{"NSCode", {std::int64_t{7}}},
                                               {"NSDomain", {"Konum\0"s}},
                                               {"Not\0ç"s, {"Açıklama\0 ş"s}}}}));
    // The text is made of the domain, a space and the code, and the U+0000 in the domain must not
    // cut it short.
    EXPECT_EQ(error_text(value), "Konum\0 7"s);

    plist_t raw = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::uint32_t>(bytes.size()), &raw);
    const PlistPtr tree(raw);
    ASSERT_TRUE(tree);
    EXPECT_EQ(unarchive(write_binary_plist(tree.get())), value);
}

TEST(KeyedArchive, MalformedArchivesAreRefused) {
    // An array whose only element is itself would recurse for ever.
    PlistPtr tree(plist_new_dict());
    plist_dict_set_item(tree.get(), "$archiver", plist_new_string("NSKeyedArchiver"));
    // tree takes over top when it is set below, but the pointer stays usable as long as tree
    // lives, which the second case relies on.
    plist_t top = plist_new_dict();
    plist_dict_set_item(top, "root", plist_new_uid(1));
    plist_dict_set_item(tree.get(), "$top", top);
    plist_t objects = plist_new_array();
    plist_array_append_item(objects, plist_new_string("$null"));
    plist_t cyclic = plist_new_dict();
    plist_t refs = plist_new_array();
    plist_array_append_item(refs, plist_new_uid(1));
    plist_dict_set_item(cyclic, "NS.objects", refs);
    plist_dict_set_item(cyclic, "$class", plist_new_uid(2));
    plist_array_append_item(objects, cyclic);
    plist_t cls = plist_new_dict();
    plist_dict_set_item(cls, "$classname", plist_new_string("NSArray"));
    plist_array_append_item(objects, cls);
    plist_dict_set_item(tree.get(), "$objects", objects);
    EXPECT_THROW(unarchive(write_binary_plist(tree.get())), ArchiveError);

    // Replaces the old root. $objects has three entries, so 9 is out of range, and the cycle is no
    // longer reached from root.
    plist_dict_set_item(top, "root", plist_new_uid(9));  // past $objects
    EXPECT_THROW(unarchive(write_binary_plist(tree.get())), ArchiveError);
    // The magic is right, but ten bytes cannot hold the 32-byte trailer a binary plist ends with.
    EXPECT_THROW(unarchive(Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0', 1, 2}), ArchiveError);
    EXPECT_THROW(unarchive(Bytes{}), ArchiveError);
}

}  // namespace
}  // namespace yolvara::ios
