/*
 * Builds a tree of nodes in memory and turns it into the bytes of a binary plist. The small
 * builder functions make the nodes, and bplist() walks the tree depth first, giving each node and
 * each dictionary key a numbered object. Containers refer to their children by that number. The
 * objects are then laid out behind the header, followed by the table of their offsets and the
 * trailer that tells a reader where the table is.
 */
#pragma once
// Binary plists written by hand for the tests: every string and key in
// UTF-16, as a phone writes text that is not ASCII. That is the way a U+0000
// inside a string or a key reaches libplist, whose own writer cannot make one.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace yolvara::ios::testing {

// The kind decides which of the other fields is written; the rest are ignored. It starts as text,
// which is why btext() does not set it.
struct BNode {
    enum class Kind { text, integer, uid, array, dict };
    Kind kind = Kind::text;
    std::u16string text;
    std::uint64_t number = 0;
    std::vector<BNode> items;                               // array
    // A list of pairs rather than a map, so duplicate keys and their order reach the output as
    // given.
    std::vector<std::pair<std::u16string, BNode>> members;  // dict, in order
};

inline BNode btext(std::u16string s) {
    BNode n;
    n.text = std::move(s);
    return n;
}
inline BNode bint(std::uint64_t v) {
    BNode n;
    n.kind = BNode::Kind::integer;
    n.number = v;
    return n;
}
// Only the low byte of the number is written, so 256 would come out as 0.
inline BNode buid(std::uint64_t v) {
    BNode n;
    n.kind = BNode::Kind::uid;
    n.number = v;
    return n;
}
inline BNode barray(std::vector<BNode> items) {
    BNode n;
    n.kind = BNode::Kind::array;
    n.items = std::move(items);
    return n;
}
inline BNode bdict(std::vector<std::pair<std::u16string, BNode>> members) {
    BNode n;
    n.kind = BNode::Kind::dict;
    n.members = std::move(members);
    return n;
}

// The binary plist of `root`: no object shared, at most 255 objects.
inline std::vector<std::uint8_t> bplist(const BNode& root) {
    std::vector<std::vector<std::uint8_t>> objects;
    // A count below 15 sits in the marker's low half. A larger one puts 15 there and follows as a
    // two-byte integer: 300 gives 0x0F in the low half, then 0x11, 0x01, 0x2C. Counts above 65535
    // lose their high bits.
    const auto marker = [](std::vector<std::uint8_t>& out, std::uint8_t high, std::size_t count) {
        if (count < 15) {
            out.push_back(static_cast<std::uint8_t>(high | count));
        } else {
            out.push_back(static_cast<std::uint8_t>(high | 0x0F));
            out.push_back(0x11);
            out.push_back(static_cast<std::uint8_t>(count >> 8));
            out.push_back(static_cast<std::uint8_t>(count));
        }
    };
    const auto add_text = [&](const std::u16string& s) {
        std::vector<std::uint8_t> out;
        // The count is in UTF-16 units, not bytes, so a surrogate pair counts as two. As the
        // length is explicit, a zero unit does not end the string.
        marker(out, 0x60, s.size());
        for (const char16_t unit : s) {
            out.push_back(static_cast<std::uint8_t>(unit >> 8));
            out.push_back(static_cast<std::uint8_t>(unit));
        }
        objects.push_back(std::move(out));
        return static_cast<std::uint8_t>(objects.size() - 1);
    };
    // A lambda cannot name itself, so it is handed itself as `self` to recurse.
    const auto add = [&](const auto& self, const BNode& n) -> std::uint8_t {
        switch (n.kind) {
            case BNode::Kind::text:
                return add_text(n.text);
            case BNode::Kind::integer:
            case BNode::Kind::uid: {
                std::vector<std::uint8_t> out{n.kind == BNode::Kind::uid ? std::uint8_t{0x80}
                                                                         : std::uint8_t{0x13}};
                const int size = n.kind == BNode::Kind::uid ? 1 : 8;
                for (int i = size - 1; i >= 0; --i)
                    out.push_back(static_cast<std::uint8_t>(n.number >> (8 * i)));
                objects.push_back(std::move(out));
                return static_cast<std::uint8_t>(objects.size() - 1);
            }
            case BNode::Kind::array: {
                // The slot is taken before the children are added, which puts the root at index 0.
                // The bytes are stored by index at the end, since adding children may move the
                // vector's elements.
                const std::size_t slot = objects.size();
                objects.emplace_back();
                std::vector<std::uint8_t> out;
                marker(out, 0xA0, n.items.size());
                for (const BNode& item : n.items) out.push_back(self(self, item));
                objects[slot] = std::move(out);
                return static_cast<std::uint8_t>(slot);
            }
            case BNode::Kind::dict: {
                const std::size_t slot = objects.size();
                objects.emplace_back();
                std::vector<std::uint8_t> out;
                marker(out, 0xD0, n.members.size());
                // All key references come before all value references, hence two passes. A root
                // with two keys and two integers becomes D2 01 02 03 04.
                for (const auto& member : n.members) out.push_back(add_text(member.first));
                for (const auto& member : n.members) out.push_back(self(self, member.second));
                objects[slot] = std::move(out);
                return static_cast<std::uint8_t>(slot);
            }
        }
        return 0;
    };
    add(add, root);
    std::vector<std::uint8_t> out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::size_t> offsets;
    for (const auto& object : objects) {
        // Offsets count from the start of the output, header included, so the first object is at
        // 8.
        offsets.push_back(out.size());
        out.insert(out.end(), object.begin(), object.end());
    }
    const std::size_t table = out.size();
    // Two bytes per entry, so each object must start below 65536.
    for (const std::size_t offset : offsets) {
        out.push_back(static_cast<std::uint8_t>(offset >> 8));
        out.push_back(static_cast<std::uint8_t>(offset));
    }
    const auto be64 = [&](std::uint64_t v) {
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    // The trailer is 32 bytes, 6 + 1 + 1 + 3 * 8, and must stay last because readers locate it
    // from the end.
    out.insert(out.end(), 6, 0);
    out.push_back(2);  // offset size
    out.push_back(1);  // reference size
    be64(objects.size());
    be64(0);  // the root is the first object
    be64(table);
    return out;
}

}  // namespace yolvara::ios::testing
