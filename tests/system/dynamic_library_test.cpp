#include "yolvara/system/dynamic_library.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

namespace yolvara::system {
namespace {

// A library that is always there, by its loader name, and a function of it
// that counts the bytes of a text: the C library, or the system's kernel32.
#ifdef _WIN32
constexpr const char* LIBC = "kernel32.dll";
constexpr const char* STRLEN = "lstrlenA";
using StrlenFn = int (*)(const char*);
constexpr const char* MISSING_LIBRARY = "yolvara_no_such_library.dll";
#else
constexpr const char* LIBC = "libc.so.6";
constexpr const char* STRLEN = "strlen";
using StrlenFn = std::size_t (*)(const char*);
constexpr const char* MISSING_LIBRARY = "libyolvara_no_such_library.so";
#endif

// Whether `error` is the loader's text for a failure about `name`: the
// dynamic loader names it; Windows' texts do not, so there it only has to be
// a text.
bool tells_about(const std::string& error, const std::string& name) {
#ifdef _WIN32
    (void)name;
    return !error.empty();
#else
    return error.find(name) != std::string::npos;
#endif
}

TEST(DynamicLibrary, OpensByNameAndFindsASymbol) {
    DynamicLibrary libc(LIBC);
    ASSERT_TRUE(libc.is_open()) << libc.error();
    auto fn = reinterpret_cast<StrlenFn>(libc.symbol(STRLEN));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(static_cast<std::size_t>(fn("yolvara")), 7u);
    EXPECT_EQ(libc.error(), "");
}

TEST(DynamicLibrary, MissingSymbolIsNullWithTheLoadersText) {
    DynamicLibrary libc(LIBC);
    ASSERT_TRUE(libc.is_open());
    EXPECT_EQ(libc.symbol("yolvara_no_such_symbol"), nullptr);
    EXPECT_TRUE(tells_about(libc.error(), "yolvara_no_such_symbol")) << libc.error();
    // A later lookup that succeeds leaves the text of the last failure.
    EXPECT_NE(libc.symbol(STRLEN), nullptr);
    EXPECT_NE(libc.error(), "");
}

TEST(DynamicLibrary, MissingLibraryIsEmptyWithTheLoadersText) {
    DynamicLibrary none(MISSING_LIBRARY);
    EXPECT_FALSE(none.is_open());
    EXPECT_TRUE(tells_about(none.error(), MISSING_LIBRARY)) << none.error();
    EXPECT_EQ(none.symbol(STRLEN), nullptr);
}

TEST(DynamicLibrary, MovesTheLibraryAlong) {
    DynamicLibrary first(LIBC);
    DynamicLibrary second(std::move(first));
    EXPECT_FALSE(first.is_open());  // NOLINT(bugprone-use-after-move): moved from on purpose
    EXPECT_TRUE(second.is_open());
    DynamicLibrary third;
    EXPECT_FALSE(third.is_open());
    third = std::move(second);
    EXPECT_TRUE(third.is_open());
    EXPECT_NE(third.symbol(STRLEN), nullptr);
}

}  // namespace
}  // namespace yolvara::system
