/*
 * Checks the text conversions around the shell with plain strings in and out, so no window or
 * display is needed. A file filter text is split into a name and glob patterns, and a pattern is
 * then widened to match either case. A page message is read in two steps: the envelope first, with
 * its arguments kept as text, then those arguments as an array. The answer goes back as a script
 * carrying the call's id, outcome and result text.
 */
#include "yolvara/app/shell_gtk/file_filter.hpp"
#include "yolvara/app/shell_gtk/page_message.hpp"

#include <gtest/gtest.h>

namespace yolvara::app {
namespace {

using Json = nlohmann::ordered_json;

TEST(FileFilter, ParsesDescriptionAndPatterns) {
    struct Case {
        const char* text;
        const char* name;
        std::vector<std::string> patterns;
    };
    // Semicolons and spaces both separate patterns, and blanks around the name are dropped. A text
    // without a usable list is no error: it yields an empty pattern list.
    const Case cases[] = {
        {"GPX dosyası (*.gpx)", "GPX dosyası", {"*.gpx"}},
        {"  GPX dosyası   (*.gpx)  ", "GPX dosyası", {"*.gpx"}},
        {"Rotalar (*.gpx;*.xml)", "Rotalar", {"*.gpx", "*.xml"}},
        {"Rotalar (*.gpx *.xml)", "Rotalar", {"*.gpx", "*.xml"}},
        {"Yol (v2) (*.gpx)", "Yol (v2)", {"*.gpx"}},  // the last parentheses hold the patterns
        {"(*.gpx)", "(*.gpx)", {"*.gpx"}},            // no description: the text names it
        {"Tüm dosyalar", "Tüm dosyalar", {}},         // no patterns: every file
        {"Boş ()", "Boş", {}},
        {"Açık (*.gpx", "Açık (*.gpx", {}},  // unclosed: not a pattern list
        {"", "", {}},
    };
    for (const auto& c : cases) {
        const auto filter = parse_file_filter(c.text);
        EXPECT_EQ(filter.name, c.name) << c.text;
        EXPECT_EQ(filter.patterns, c.patterns) << c.text;
    }
}

// Each ASCII letter becomes a lower-then-upper pair, so "*.gpx" and "*.GPX" give the same glob;
// digits and wildcards pass through.
TEST(FileFilter, PatternsMatchEitherCase) {
    EXPECT_EQ(case_insensitive_glob("*.gpx"), "*.[gG][pP][xX]");
    EXPECT_EQ(case_insensitive_glob("*.GPX"), "*.[gG][pP][xX]");
    EXPECT_EQ(case_insensitive_glob("rota-?.x2"), "[rR][oO][tT][aA]-?.[xX]2");
    EXPECT_EQ(case_insensitive_glob("*.[ch]"), "*.[ch]");      // brackets stay as written
    EXPECT_EQ(case_insensitive_glob("*.ğpx"), "*.ğ[pP][xX]");  // non-ASCII bytes untouched
}

TEST(PageMessage, AcceptsCallsAndFrameRequests) {
    const auto call = parse_page_message(R"({"k":"call","id":7,"name":"ping","args":"[1,\"a\"]"})");
    ASSERT_TRUE(call);
    const auto& c = std::get<PageCallMessage>(*call);
    EXPECT_EQ(c.id, 7);
    EXPECT_EQ(c.name, "ping");
    // The envelope's args is JSON inside a JSON string, so it needs this second parse.
    EXPECT_EQ(parse_call_args(c.args_text), Json::parse(R"([1,"a"])"));
    EXPECT_TRUE(std::holds_alternative<DragMessage>(*parse_page_message(R"({"k":"drag"})")));
    EXPECT_TRUE(std::holds_alternative<ToggleMaximizeMessage>(
        *parse_page_message(R"({"k":"toggle-max"})")));
}

// Refusal is an empty result, not an exception. An id must be a positive whole number below
// 9007199254740992 (2^53), where JavaScript numbers stop being exact for every integer.
TEST(PageMessage, RefusesMalformedMessages) {
    const char* bad[] = {
        "",
        "not json",
        "42",
        R"("call")",
        R"([{"k":"call"}])",
        R"({"k":"unknown"})",
        R"({"k":7})",
        R"({"id":1,"name":"a","args":"[]"})",
        R"({"k":"call","name":"a","args":"[]"})",
        R"({"k":"call","id":"1","name":"a","args":"[]"})",
        R"({"k":"call","id":1.5,"name":"a","args":"[]"})",
        R"({"k":"call","id":0,"name":"a","args":"[]"})",
        R"({"k":"call","id":-3,"name":"a","args":"[]"})",
        R"({"k":"call","id":9007199254740992,"name":"a","args":"[]"})",
        R"({"k":"call","id":1,"name":5,"args":"[]"})",
        R"({"k":"call","id":1,"name":"a","args":[]})",
        R"({"k":"call","id":1,"name":"a"})",
        "{\"k\":\"call\",\"id\":1,\"name\":\"a\",\"args\":\"[]\"",
    };
    for (const char* text : bad) EXPECT_FALSE(parse_page_message(text)) << text;
}

// Unlike the envelope, bad arguments throw. The text is decoded only once, so a quoted "[]" counts
// as a string.
TEST(PageMessage, CallArgumentsMustBeAnArray) {
    EXPECT_EQ(parse_call_args("[]"), Json::array());
    for (const char* text : {"", "{}", "null", "1", "[1,", "\"[]\""}) {
        EXPECT_THROW(parse_call_args(text), std::runtime_error) << text;
    }
}

TEST(PageMessage, SettleScriptQuotesAnyText) {
    EXPECT_EQ(settle_script(3, true, R"({"a":"b"})"),
              R"(window.__yvNative&&window.__yvNative._settle(3,true,"{\"a\":\"b\"}");)");
    // Line separators, quotes, script end tags and bad UTF-8 stay inside the literal.
    const std::string nasty = "a\u2028b\"</script>\n\xff";
    const auto script = settle_script(4, false, nasty);
    // The lone 0xff byte is replaced by U+FFFD instead of making the call fail.
    EXPECT_EQ(script,
              "window.__yvNative&&window.__yvNative._settle(4,false,"
              "\"a\\u2028b\\\"</script>\\n\\ufffd\");");
}

}  // namespace
}  // namespace yolvara::app
