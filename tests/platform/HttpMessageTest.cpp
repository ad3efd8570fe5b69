/*
 * Checks that HttpHeaders ignores letter case in names, that value returns the first match, and
 * that set replaces all earlier matches with one field.
 */
#include "platform/HttpMessage.hpp"

#include <gtest/gtest.h>

TEST(HttpHeaders, NamesCompareWithoutLetterCase) {
    platform::HttpHeaders headers;
    headers.add("Content-Type", "a");
    headers.add("content-type", "b");
    EXPECT_EQ(headers.value("CONTENT-TYPE"), "a");
    headers.set("Content-type", "c");
    EXPECT_EQ(headers.fields().size(), 1u);
    EXPECT_EQ(headers.value("content-type"), "c");
    headers.remove("CONTENT-type");
    EXPECT_TRUE(headers.empty());
    EXPECT_FALSE(headers.value("Range").has_value());
}
