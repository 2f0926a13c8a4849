/*
 * Converts between Object trees and XPC bytes. Encoding visits an object's variant with Encoder,
 * which appends to one growing vector and recurses for nested values, while LengthSlot fills in a
 * container's length afterwards. Decoding runs decode_at over a Reader whose position moves only
 * through checked takes; a container gives its items a bounded sub-reader and passes the depth
 * down. encode_body and decode_body put the magic and version in front of the same core. Members
 * of Dictionary and FileTransfer that need a complete Object are defined here too.
 */
#include "yolvara/ios/rsd/xpc.hpp"

#include <cstdio>
#include <cstring>
#include <limits>

namespace yolvara::ios::xpc {
namespace {

// The outer remainder turns 4 into 0 for lengths already aligned: 5 gives 3, 8 gives 0.
std::size_t padding_for(std::size_t length) {
    return (4 - length % 4) % 4;
}

// Shifting makes the output little-endian on any host: 0x42133742 is written as 42 37 13 42.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_padding(std::vector<std::uint8_t>& out, std::size_t length) {
    out.insert(out.end(), padding_for(length), 0);
}

// Lengths and counts have 32 bits on the wire. A larger size throws, since cutting it down would
// make the declared length disagree with the content.
std::uint32_t checked_u32(std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("XPC: nesne 4 GiB sınırını aşıyor");
    }
    return static_cast<std::uint32_t>(n);
}

// The NUL counts towards the padding: "abc" takes 4 bytes with none added, "abcd" takes 5 plus 3
// zeros.
void put_string_bytes(std::vector<std::uint8_t>& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    put_padding(out, text.size() + 1);
}

// Writes a placeholder for a container's byte length and fills it in once the
// container's content is written.
class LengthSlot {
  public:
    // Remembers an offset and not a pointer, because the vector may move its storage as the
    // content grows.
    explicit LengthSlot(std::vector<std::uint8_t>& out) : _out(out), _at(out.size()) {
        put_u32(out, 0);
    }
    void fill() {
        // The 4 is the slot itself, which the length leaves out. The item count is included, so an
        // empty container has length 4.
        const std::uint32_t n = checked_u32(_out.size() - _at - 4);
        for (int i = 0; i < 4; ++i) _out[_at + i] = static_cast<std::uint8_t>(n >> (8 * i));
    }

  private:
    std::vector<std::uint8_t>& _out;
    std::size_t _at;
};

// Each overload writes a multiple of 4 bytes, so whatever follows starts aligned.
struct Encoder {
    std::vector<std::uint8_t>& out;

    void operator()(Null) const { put_u32(out, TYPE_NULL); }
    void operator()(bool v) const {
        put_u32(out, TYPE_BOOL);
        put_u32(out, v ? 1 : 0);
    }
    void operator()(std::int64_t v) const {
        put_u32(out, TYPE_INT64);
        put_u64(out, static_cast<std::uint64_t>(v));
    }
    void operator()(std::uint64_t v) const {
        put_u32(out, TYPE_UINT64);
        put_u64(out, v);
    }
    void operator()(double v) const {
        std::uint64_t bits = 0;
        // Copies the bit pattern as it is; put_u64 then settles the byte order.
        std::memcpy(&bits, &v, sizeof bits);
        put_u32(out, TYPE_DOUBLE);
        put_u64(out, bits);
    }
    void operator()(Date v) const {
        put_u32(out, TYPE_DATE);
        put_u64(out, static_cast<std::uint64_t>(v.ns));
    }
    void operator()(const Data& v) const {
        put_u32(out, TYPE_DATA);
        // The length leaves out the padding: 5 bytes of data are written with length 5 and
        // followed by 3 zeros.
        put_u32(out, checked_u32(v.size()));
        out.insert(out.end(), v.begin(), v.end());
        put_padding(out, v.size());
    }
    void operator()(const std::string& v) const {
        put_u32(out, TYPE_STRING);
        // Here the NUL is part of the length but the padding is not, so "abc" has length 4.
        put_u32(out, checked_u32(v.size() + 1));
        put_string_bytes(out, v);
    }
    void operator()(const Uuid& v) const {
        put_u32(out, TYPE_UUID);
        out.insert(out.end(), v.bytes.begin(), v.bytes.end());
    }
    void operator()(const Array& v) const {
        put_u32(out, TYPE_ARRAY);
        LengthSlot length(out);
        // Written after the slot and therefore inside the measured length: an array of one bool
        // has length 4 + 8 = 12.
        put_u32(out, checked_u32(v.size()));
        for (const Object& item : v) encode_object(item, out);
        length.fill();
    }
    void operator()(const Dictionary& v) const {
        put_u32(out, TYPE_DICTIONARY);
        LengthSlot length(out);
        put_u32(out, checked_u32(v.size()));
        for (const auto& [key, value] : v.entries()) {
            // Unlike a string value, a key has no type code or length; Reader::key finds its end
            // by the NUL.
            put_string_bytes(out, key);
            encode_object(value, out);
        }
        length.fill();
    }
    void operator()(const FileTransfer& v) const {
        put_u32(out, TYPE_FILE_TRANSFER);
        put_u64(out, v.id());
        // The describing object follows the id directly, with no byte length around the pair.
        encode_object(v.object(), out);
    }
};

// Reads a span front to back; every read is checked against the span's end.
// `_base` is the span's offset in the whole input, for messages.
class Reader {
  public:
    Reader(std::span<const std::uint8_t> bytes, std::size_t base) : _bytes(bytes), _base(base) {}

    bool at_end() const { return _pos == _bytes.size(); }
    std::size_t remaining() const { return _bytes.size() - _pos; }
    std::size_t offset() const { return _base + _pos; }

    [[noreturn]] void fail(const std::string& what) const {
        throw XpcFormatError("XPC verisi bozuk (bayt " + std::to_string(offset()) + "): " + what);
    }

    std::span<const std::uint8_t> take(std::size_t n, const char* what) {
        // Comparing with what remains avoids the overflow that `_pos + n` could bring. The
        // position has not moved yet, so the error names the offset where the field starts.
        if (n > remaining()) {
            fail(std::string(what) + " verinin sonunu aşıyor (" + std::to_string(n) + " bayt, " +
                 std::to_string(remaining()) + " kaldı)");
        }
        const auto out = _bytes.subspan(_pos, n);
        _pos += n;
        return out;
    }
    std::uint32_t u32(const char* what) {
        const auto b = take(4, what);
        std::uint32_t v = 0;
        // Folds from the last byte to the first, undoing put_u32: 05 00 00 00 gives 5.
        for (int i = 3; i >= 0; --i) v = (v << 8) | b[static_cast<std::size_t>(i)];
        return v;
    }
    std::uint64_t u64(const char* what) {
        const auto b = take(8, what);
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<std::size_t>(i)];
        return v;
    }
    // The padding must be present, even after the last object, but its bytes are not compared with
    // zero.
    void skip_padding(std::size_t length) { take(padding_for(length), "dolgu"); }

    // A sub-reader over the next `n` bytes, which this reader then skips.
    Reader sub(std::size_t n, const char* what) {
        // Read before take() moves the position. As two arguments of one call their order would be
        // unspecified, and the sub-reader's error offsets could be off by `n`.
        const std::size_t base = offset();
        return Reader(take(n, what), base);
    }

    // A key: UTF-8 up to a NUL, padded to 4 with the NUL counted.
    std::string key() {
        const auto rest = _bytes.subspan(_pos);
        // Also keeps memchr from being called with the possibly null pointer of an empty span.
        if (rest.empty()) fail("anahtar verinin sonunu aşıyor");
        const auto* nul =
            static_cast<const std::uint8_t*>(std::memchr(rest.data(), 0, rest.size()));
        if (!nul) fail("anahtar NUL ile bitmiyor");
        // Excludes the NUL, which is added back for the two steps below: "Port" has length 4,
        // takes 5 bytes and then skips 3.
        const std::size_t length = static_cast<std::size_t>(nul - rest.data());
        std::string out(reinterpret_cast<const char*>(rest.data()), length);
        take(length + 1, "anahtar");
        skip_padding(length + 1);
        return out;
    }

  private:
    std::span<const std::uint8_t> _bytes;
    std::size_t _base;
    std::size_t _pos = 0;
};

Object decode_at(Reader& in, int depth);

// A container's items: its declared byte length must hold exactly `count`
// items and nothing more.
template <typename AddItem>
void decode_container(Reader& in, int depth, const char* what, AddItem add_item) {
    // The outermost container has depth 0, so 64 levels are accepted and the next is refused
    // before anything of it is read. Plain values do not check, so one inside the innermost
    // container still decodes.
    if (depth >= MAX_DEPTH) in.fail("iç içe kapların derinliği sınırı aşıyor");
    const std::uint32_t length = in.u32(what);
    // The items see only this container's bytes and cannot read into what follows it, while `in`
    // already stands behind the container.
    Reader body = in.sub(length, what);
    // Comes out of the declared length, so a length below 4 fails here.
    const std::uint32_t count = body.u32("öğe sayısı");
    // Every item takes at least 4 bytes: a count beyond that is a lie, and
    // refusing it early keeps a hostile count from driving the loop.
    if (count > body.remaining() / 4)
        body.fail(std::string(what) + " öğe sayısı uzunluğuna sığmıyor");
    for (std::uint32_t i = 0; i < count; ++i) add_item(body);
    // Length and count have to agree: length 16 with one bool uses 4 + 8 bytes, and the 4 left
    // over are an error.
    if (!body.at_end()) body.fail(std::string(what) + " öğelerinden sonra fazladan bayt var");
}

Object decode_at(Reader& in, int depth) {
    // Kept for the unknown-type error, since by then the reader has moved 4 bytes past the code.
    const std::size_t start = in.offset();
    const std::uint32_t type = in.u32("tür kodu");
    switch (type) {
        case TYPE_NULL:
            return Null{};
        case TYPE_BOOL: {
            // Takes the whole 4-byte field to stay aligned, though only its first byte decides the
            // value.
            const auto b = in.take(4, "mantıksal değer");
            return b[0] != 0;
        }
        case TYPE_INT64:
            return static_cast<std::int64_t>(in.u64("int64"));
        case TYPE_UINT64:
            return in.u64("uint64");
        case TYPE_DOUBLE: {
            const std::uint64_t bits = in.u64("double");
            double v = 0;
            std::memcpy(&v, &bits, sizeof v);
            return v;
        }
        case TYPE_DATE:
            return Date{static_cast<std::int64_t>(in.u64("tarih"))};
        case TYPE_DATA: {
            const std::uint32_t length = in.u32("veri uzunluğu");
            const auto bytes = in.take(length, "veri");
            in.skip_padding(length);
            return Data(bytes.begin(), bytes.end());
        }
        case TYPE_STRING: {
            const std::uint32_t length = in.u32("dizgi uzunluğu");
            const auto bytes = in.take(length, "dizgi");
            // The test for zero must come first, because `length - 1` would wrap around and index
            // far outside the span.
            if (length == 0 || bytes[length - 1] != 0) in.fail("dizgi NUL ile bitmiyor");
            in.skip_padding(length);
            // Built from pointer and length, so a NUL inside the text survives; only the closing
            // one is dropped.
            return std::string(reinterpret_cast<const char*>(bytes.data()), length - 1);
        }
        case TYPE_UUID: {
            const auto bytes = in.take(16, "uuid");
            Uuid v;
            std::memcpy(v.bytes.data(), bytes.data(), v.bytes.size());
            return v;
        }
        case TYPE_ARRAY: {
            Array items;
            decode_container(in, depth, "dizi",
                             [&](Reader& body) { items.push_back(decode_at(body, depth + 1)); });
            return items;
        }
        case TYPE_DICTIONARY: {
            Dictionary dict;
            decode_container(in, depth, "sözlük", [&](Reader& body) {
                // A statement of its own, because as arguments of one call the value might be
                // decoded before its key.
                std::string key = body.key();
                dict.append(std::move(key), decode_at(body, depth + 1));
            });
            return dict;
        }
        case TYPE_FILE_TRANSFER: {
            // Nests without going through decode_container, so it has to check the depth itself;
            // otherwise a chain of transfers at 12 bytes a level could recurse without limit.
            if (depth >= MAX_DEPTH) in.fail("iç içe kapların derinliği sınırı aşıyor");
            const std::uint64_t id = in.u64("dosya aktarımı kimliği");
            return FileTransfer(id, decode_at(in, depth + 1));
        }
        default: {
            char code[16];
            std::snprintf(code, sizeof code, "0x%X", type);
            throw XpcFormatError("XPC verisi bozuk (bayt " + std::to_string(start) +
                                 "): bilinmeyen tür kodu " + code);
        }
    }
}

// Containers show only their number of items, so nothing recurses and a large tree still gives a
// short text.
struct Describer {
    std::string operator()(Null) const { return "null"; }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(std::int64_t v) const { return "int64 " + std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return "uint64 " + std::to_string(v); }
    std::string operator()(double v) const { return "double " + std::to_string(v); }
    std::string operator()(Date v) const { return "date " + std::to_string(v.ns); }
    std::string operator()(const Data& v) const { return "data(" + std::to_string(v.size()) + ")"; }
    std::string operator()(const std::string& v) const { return "string \"" + v + "\""; }
    std::string operator()(const Uuid&) const { return "uuid"; }
    std::string operator()(const Array& v) const {
        return "array(" + std::to_string(v.size()) + ")";
    }
    std::string operator()(const Dictionary& v) const {
        return "dictionary(" + std::to_string(v.size()) + ")";
    }
    std::string operator()(const FileTransfer& v) const {
        return "file transfer " + std::to_string(v.id());
    }
};

}  // namespace

Dictionary::Dictionary(std::initializer_list<Entry> entries) {
    // Going through set() means a repeated key keeps its first position and takes its last value.
    for (const Entry& entry : entries) set(entry.first, entry.second);
}

std::size_t Dictionary::size() const {
    return _entries.size();
}

bool Dictionary::empty() const {
    return _entries.empty();
}

// Searches in order, so the first of several equal keys is found. The pointer is good only until
// the dictionary is changed or destroyed.
const Object* Dictionary::find(std::string_view key) const {
    for (const auto& [k, v] : _entries) {
        if (k == key) return &v;
    }
    return nullptr;
}

// If append() left equal keys behind, only the first one is replaced, the same one that find()
// returns.
void Dictionary::set(std::string key, Object value) {
    for (auto& [k, v] : _entries) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    _entries.emplace_back(std::move(key), std::move(value));
}

void Dictionary::append(std::string key, Object value) {
    _entries.emplace_back(std::move(key), std::move(value));
}

// Order matters: the same pairs inserted in another order compare unequal.
bool operator==(const Dictionary& a, const Dictionary& b) {
    return a._entries == b._entries;
}

FileTransfer::FileTransfer(std::uint64_t id, Object object)
    : _id(id), _object(std::make_unique<Object>(std::move(object))) {}
// Copies the nested object, so the two transfers share nothing. `other` must not have been moved
// from, as its pointer is dereferenced.
FileTransfer::FileTransfer(const FileTransfer& other)
    : _id(other._id), _object(std::make_unique<Object>(*other._object)) {}
FileTransfer& FileTransfer::operator=(const FileTransfer& other) {
    if (this != &other) {
        _id = other._id;
        // The new copy is complete before the old object is released.
        _object = std::make_unique<Object>(*other._object);
    }
    return *this;
}
// Defaulted here because unique_ptr can delete only a complete Object, and the header merely
// forward-declares it at that point.
FileTransfer::~FileTransfer() = default;

bool operator==(const FileTransfer& a, const FileTransfer& b) {
    // Compares the nested objects themselves; comparing the pointers would make a copy unequal to
    // its source.
    return a._id == b._id && *a._object == *b._object;
}

bool operator==(const Object& a, const Object& b) {
    // The kind counts as well as the value: an int64 3 and a uint64 3 are unequal.
    return a._value == b._value;
}

// If a size check throws part-way, `out` keeps the bytes appended so far.
void encode_object(const Object& object, std::vector<std::uint8_t>& out) {
    std::visit(Encoder{out}, object.value());
}

Object decode_object(std::span<const std::uint8_t> bytes) {
    Reader in(bytes, 0);
    Object out = decode_at(in, 0);
    if (!in.at_end()) in.fail("nesneden sonra fazladan bayt var");
    return out;
}

// An empty dictionary gives 20 bytes: 8 of magic and version, then type, length and count at 4
// each.
std::vector<std::uint8_t> encode_body(const Object& object) {
    std::vector<std::uint8_t> out;
    put_u32(out, BODY_MAGIC);
    put_u32(out, BODY_VERSION);
    encode_object(object, out);
    return out;
}

Object decode_body(std::span<const std::uint8_t> bytes) {
    Reader in(bytes, 0);
    // Both header fields are checked before any object is decoded, so foreign data is refused
    // early. Each has been read by then, so the reported offsets are 4 and 8.
    if (in.u32("gövde imzası") != BODY_MAGIC) in.fail("gövde imzası 0x42133742 değil");
    if (in.u32("gövde sürümü") != BODY_VERSION) in.fail("gövde sürümü 5 değil");
    Object out = decode_at(in, 0);
    if (!in.at_end()) in.fail("nesneden sonra fazladan bayt var");
    return out;
}

std::string describe(const Object& object) {
    return std::visit(Describer{}, object.value());
}

}  // namespace yolvara::ios::xpc
