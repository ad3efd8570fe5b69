/*
 * Checks which Base64 spellings decode and which give no value. Decoded bytes pass through a
 * string helper for readable comparisons, while binary output is compared as a byte vector.
 */
#include "sonwright/shared/Base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sonwright {
namespace {

std::optional<std::string> decoded(std::string_view text) {
    const auto bytes = Base64::decode(text);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

TEST(Base64, DecodesPaddedUnpaddedAndWrappedText) {
    struct Case {
        const char* text;
        const char* bytes;
    };
    for (const auto& c : {Case{"", ""}, Case{"Zg==", "f"}, Case{"Zm8=", "fo"}, Case{"Zm9v", "foo"}, Case{"Zm9vYg", "foob"},
                          Case{"Zm9v\nYmFy\r\n", "foobar"}, Case{" Zm9v YmE= ", "fooba"}, Case{"Zm9v*YmFy", "foobar"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decoded(c.text), std::string(c.bytes));
    }
    // Compared as bytes because a C string literal would end at the leading 0x00.
    const auto all = Base64::decode("AP8QgA==");
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (std::vector<std::uint8_t>{0x00, 0xFF, 0x10, 0x80}));
}

TEST(Base64, RefusesWhatEncodesNoBytes) {
    // A lone leftover character carries six bits, too few for a byte; the other cases have padding
    // that is short, surplus or followed by more data.
    for (const char* text : {"Z", "Zm9vY", "Zg==Zg==", "Zg=", "=", "Zm9v="}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Base64::decode(text).has_value());
    }
}

}  // namespace
}  // namespace sonwright
