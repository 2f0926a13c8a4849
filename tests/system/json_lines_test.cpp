/*
 * Pins down the exact text that dump and append_double write, and which lines parse_line accepts.
 * The expected strings are compared character by character, so spacing, key order, escapes and
 * number format are all part of the contract. The parsing test also writes a parsed line back out,
 * which ties the two directions together.
 */
#include "yolvara/system/json_lines.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace yolvara::json {
namespace {

// Keys come out in the order they were added, not sorted: "seq" follows "cmd", and "b" stays
// before "a" in the parsed text. Empty objects and arrays get no inner space.
TEST(JsonLinesDump, SeparatorsOrderAndNull) {
    Json event;
    event["event"] = "ok";
    event["cmd"] = "set";
    event["seq"] = nullptr;
    EXPECT_EQ(dump(event, NonAscii::raw), R"({"event": "ok", "cmd": "set", "seq": null})");

    Json nested = Json::parse(R"({"b": [1, true, false, {}], "a": {"x": []}, "c": -3})");
    EXPECT_EQ(dump(nested, NonAscii::escaped),
              R"({"b": [1, true, false, {}], "a": {"x": []}, "c": -3})");
}

TEST(JsonLinesDump, TurkishRawForEventsEscapedForCommands) {
    Json stage;
    stage["event"] = "stage";
    stage["stage"] = "tunnel";
    stage["message"] = "Güvenli bağlantı kuruluyor";
    EXPECT_EQ(dump(stage, NonAscii::raw),
              "{\"event\": \"stage\", \"stage\": \"tunnel\", \"message\": \"Güvenli bağlantı "
              "kuruluyor\"}");
    EXPECT_EQ(
        dump(stage, NonAscii::escaped),
        R"({"event": "stage", "stage": "tunnel", "message": "G\u00fcvenli ba\u011flant\u0131 kuruluyor"})");
}

TEST(JsonLinesDump, StringEscapes) {
    struct Case {
        std::string in;
        NonAscii mode;
        std::string out;
    };
    // U+1F600 less 0x10000 is 0xF600; its upper bits give 0xD800 + 0x3D and its lower ten 0xDC00 +
    // 0x200, the pair d83d de00. Bad UTF-8 is replaced and does not throw: the three bytes of an
    // encoded surrogate give three U+FFFD.
    const Case cases[] = {
        {"a\"b\\c", NonAscii::raw, R"("a\"b\\c")"},
        {"\n\r\t\b\f", NonAscii::raw, R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f", 2), NonAscii::raw, R"("\u0001\u001f")"},
        {"/", NonAscii::raw, R"("/")"},
        {"\xF0\x9F\x98\x80", NonAscii::escaped, R"("\ud83d\ude00")"},  // outside the BMP: a pair
        {"\xF0\x9F\x98\x80", NonAscii::raw, "\"\xF0\x9F\x98\x80\""},
        {"a\xFF"
         "b",
         NonAscii::raw,
         "\"a\xEF\xBF\xBD"
         "b\""},                                                         // invalid byte: U+FFFD
        {"\xC3", NonAscii::escaped, R"("\ufffd")"},                      // truncated sequence
        {"\xED\xA0\x80", NonAscii::escaped, R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dump(Json(c.in), c.mode), c.out) << c.out;
    }
}

TEST(JsonLinesDump, DoublesShortestRoundTrip) {
    struct Case {
        double v;
        const char* text;
    };
    // A whole number keeps its ".0", so it still reads as a double. Very small and very large
    // values switch to an exponent of at least two digits: 0.0001 stays plain while 0.00001234
    // becomes 1.234e-05.
    const Case cases[] = {
        {1.5, "1.5"},
        {0.1, "0.1"},
        {41.0082, "41.0082"},
        {1e-7, "1e-07"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {28.97843099999999, "28.97843099999999"},
        {41.0, "41.0"},
        {-29.5, "-29.5"},
        {0.0001, "0.0001"},
        {0.00001234, "1.234e-05"},
        {123456789012345.0, "123456789012345.0"},
        {1e16, "1e+16"},
        {1.5e300, "1.5e+300"},
        {5e-324, "5e-324"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_double(out, c.v);
        EXPECT_EQ(out, c.text);
        EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.v) << out;  // reads back identical
        // -0.0 == 0.0 holds, so the comparison above cannot notice a lost sign.
        EXPECT_EQ(std::signbit(std::strtod(out.c_str(), nullptr)), std::signbit(c.v)) << out;
    }
    std::string nan_out;
    append_double(nan_out, std::nan(""));
    // JSON has no way to write NaN, so null stands in its place.
    EXPECT_EQ(nan_out, "null");
}

TEST(JsonLinesDump, DoublesInsideObjects) {
    Json cmd;
    cmd["cmd"] = "set";
    cmd["lat"] = 41.0082;
    cmd["lon"] = 28.97843099999999;
    EXPECT_EQ(dump(cmd, NonAscii::escaped),
              R"({"cmd": "set", "lat": 41.0082, "lon": 28.97843099999999})");
}

TEST(JsonLinesParse, SkipsBlankAndInvalidLines) {
    const char* skipped[] = {"",
                             "   ",
                             "\r",
                             "\t \r\n",
                             "not json",
                             "{\"cmd\": ",
                             "{'cmd': 'set'}",
                             "{\"a\": 1} trailing"};
    for (const char* line : skipped) {
        // A bad line gives an empty optional and no exception, so a reader can go on to the next
        // one.
        EXPECT_FALSE(parse_line(line).has_value()) << line;
    }
    // Nesting deeper than the writer can take back out is refused.
    EXPECT_TRUE(parse_line(std::string(512, '[') + std::string(512, ']')).has_value());
    EXPECT_FALSE(parse_line(std::string(513, '[') + std::string(513, ']')).has_value());
    // The surrounding object is a level of its own, so nesting inside a value is limited too.
    EXPECT_FALSE(
        parse_line("{\"seq\": " + std::string(513, '[') + std::string(513, ']') + "}").has_value());
    // Spaces in front and a CR LF at the end do not make a line invalid.
    auto parsed = parse_line("  {\"cmd\": \"set\", \"lat\": 1.5, \"seq\": [1]}\r\n");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ((*parsed)["cmd"], "set");
    EXPECT_EQ((*parsed)["lat"].get<double>(), 1.5);
    EXPECT_EQ(dump(*parsed, NonAscii::raw), R"({"cmd": "set", "lat": 1.5, "seq": [1]})");
    // Valid JSON that is not an object still parses; the caller decides.
    EXPECT_TRUE(parse_line("42").has_value());
    // Escapes read back into UTF-8.
    EXPECT_EQ(parse_line(R"("G\u00fcven")")->get<std::string>(), "Güven");
}

}  // namespace
}  // namespace yolvara::json
