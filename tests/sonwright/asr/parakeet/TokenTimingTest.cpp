/*
 * Pins the JSON form of one token timing, with its key names, key order and strict decoding, by
 * converting to ordered_json and back.
 */
#include "sonwright/asr/parakeet/TokenTiming.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using sonwright::TokenTiming;
using Json = nlohmann::ordered_json;

TEST(TokenTiming, JsonRoundTripUsesTheFieldNamesInOrder) {
    const TokenTiming timing{" hello", 42, 0.08, 0.16, 0.5f};
    const Json json = timing;
    EXPECT_EQ(json.dump(), R"({"token":" hello","tokenId":42,"startTime":0.08,"endTime":0.16,"confidence":0.5})");
    EXPECT_EQ(json.get<TokenTiming>(), timing);
}

TEST(TokenTiming, DecodingRequiresEveryKey) {
    // Only confidence is missing, so a default value for it would make this test fail.
    const Json missing = Json::parse(R"({"token":"a","tokenId":1,"startTime":0,"endTime":1})");
    EXPECT_THROW((void)missing.get<TokenTiming>(), nlohmann::json::exception);
    // The id is the string "1"; the JSON library does not turn strings into numbers, so decoding
    // throws.
    const Json wrongType = Json::parse(R"({"token":"a","tokenId":"1","startTime":0,"endTime":1,"confidence":1})");
    EXPECT_THROW((void)wrongType.get<TokenTiming>(), nlohmann::json::exception);
}
