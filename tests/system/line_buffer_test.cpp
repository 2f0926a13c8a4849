/*
 * Checks that input cut into pieces of different sizes comes back as the same lines, with lines
 * over the length cap left out. LineBuffer pulls bytes through a reader callback until it has a
 * line, while LineSplitter is fed pieces and hands finished lines to a callback. In both, a last
 * line without a line feed still counts if it is within the cap.
 */
#include "yolvara/system/line_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace yolvara::system {
namespace {

// Every line `LineBuffer` gives for `input` when each read returns at most
// `read_size` bytes.
std::vector<std::string> pulled(const std::string& input, std::size_t read_size) {
    LineBuffer lines;
    std::size_t offset = 0;
    const auto read = [&](char* buf, std::size_t size) -> long {
        // Near the end only the remaining bytes are copied; once the offset reaches the input's
        // size this is 0, which next must take as the end.
        const std::size_t n = std::min({size, read_size, input.size() - offset});
        std::memcpy(buf, input.data() + offset, n);
        offset += n;
        return static_cast<long>(n);
    };
    std::vector<std::string> out;
    while (auto line = lines.next(read)) out.push_back(std::move(*line));
    EXPECT_EQ(lines.next(read), std::nullopt);  // the end stays the end
    return out;
}

// Lines joined across reads of every size; a line over the cap is skipped and
// the one after it read normally, wherever the reads cut them.
TEST(LineBuffer, JoinsLinesAcrossReadsAndSkipsOverLongOnes) {
    const std::string at_cap(MAX_LINE_BYTES, 'a');
    const std::string over_cap(MAX_LINE_BYTES + 1, 'b');
    const std::string input = "one\n\ntw\xC3\xB6\r\n" + over_cap + "\nafter\n" + at_cap + "\n" +
                              over_cap + over_cap + "\nlast";
    const std::vector<std::string> expected = {"one", "", "tw\xC3\xB6\r", "after", at_cap, "last"};
    // Reads of 2 bytes part the two bytes of the ö, at offsets 7 and 8, so a character must
    // survive being cut.
    for (const std::size_t read_size : {std::size_t{1} << 30, std::size_t{65536}, std::size_t{4096},
                                        std::size_t{4093}, std::size_t{2}}) {
        const auto lines = pulled(input, read_size);
        ASSERT_EQ(lines.size(), expected.size()) << read_size;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_TRUE(lines[i] == expected[i]) << "read size " << read_size << ", line " << i;
        }
    }
    EXPECT_TRUE(pulled("", 4096).empty());
    EXPECT_EQ(pulled("x\n", 4096), std::vector<std::string>{"x"});
}

TEST(LineSplitter, CapEdges) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"at the cap", {"abcd\n"}, {"abcd"}},
        {"one over", {"abcde\nx\n"}, {"x"}},
        {"over across pieces", {"ab", "cd", "e", "fg\nx", "y\n"}, {"xy"}},
        {"line feed alone in a piece after a full line", {"abcd", "\n", "e\n"}, {"abcd", "e"}},
        {"over, no line feed at the end", {"abc", "defgh"}, {}},
        {"last line within the cap", {"a\nbcd"}, {"a", "bcd"}},
        {"blank lines stay lines", {"\n\n"}, {"", ""}},
    };
    for (const Case& c : cases) {
        // With a cap of 4, "abcde" is dropped up to its line feed and "x" becomes the first line.
        LineSplitter splitter(4);
        std::vector<std::string> lines;
        for (const auto& piece : c.pieces) {
            splitter.feed(piece, [&](std::string line) { lines.push_back(std::move(line)); });
        }
        // A line without a line feed comes only from finish, which must give nothing when that
        // line ran over the cap.
        if (auto last = splitter.finish()) lines.push_back(std::move(*last));
        EXPECT_EQ(lines, c.lines) << c.name;
    }
    EXPECT_EQ(split_lines("abcdefgh\nok", 4), std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace yolvara::system
