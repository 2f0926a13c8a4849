#include "yolvara/system/dynamic_library.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

namespace yolvara::system {
namespace {

// The C library: always there, by its loader name.
constexpr const char* LIBC = "libc.so.6";

TEST(DynamicLibrary, OpensByNameAndFindsASymbol) {
    DynamicLibrary libc(LIBC);
    ASSERT_TRUE(libc.is_open()) << libc.error();
    using StrlenFn = std::size_t (*)(const char*);
    auto fn = reinterpret_cast<StrlenFn>(libc.symbol("strlen"));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn("yolvara"), 7u);
    EXPECT_EQ(libc.error(), "");
}

TEST(DynamicLibrary, MissingSymbolIsNullWithTheLoadersText) {
    DynamicLibrary libc(LIBC);
    ASSERT_TRUE(libc.is_open());
    EXPECT_EQ(libc.symbol("yolvara_no_such_symbol"), nullptr);
    EXPECT_NE(libc.error().find("yolvara_no_such_symbol"), std::string::npos) << libc.error();
    // A later lookup that succeeds leaves the text of the last failure.
    EXPECT_NE(libc.symbol("strlen"), nullptr);
    EXPECT_NE(libc.error(), "");
}

TEST(DynamicLibrary, MissingLibraryIsEmptyWithTheLoadersText) {
    DynamicLibrary none("libyolvara_no_such_library.so");
    EXPECT_FALSE(none.is_open());
    EXPECT_NE(none.error().find("libyolvara_no_such_library.so"), std::string::npos)
        << none.error();
    EXPECT_EQ(none.symbol("strlen"), nullptr);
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
    EXPECT_NE(third.symbol("strlen"), nullptr);
}

}  // namespace
}  // namespace yolvara::system
