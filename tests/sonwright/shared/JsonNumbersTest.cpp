/*
 * Exercises the JSON number helpers in both directions. Writers refuse non-finite values with an
 * EncodingError that names the key, and readers throw the JSON library's own exceptions when a
 * value has the wrong type or does not fit. int64Value and floatValue apply similar limits to a
 * single value but report failure as an empty optional. Round trips go through dumped text, so
 * formatting is tested along with conversion.
 */
#include "sonwright/shared/JsonNumbers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "sonwright/shared/EncodingError.hpp"
#include "support/ThrowsKind.hpp"

using sonwright::EncodingError;
using sonwright::JsonNumbers;
using Json = nlohmann::ordered_json;
using testing::HasSubstr;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

TEST(JsonNumbers, WritersRefuseNonFiniteNumbersNamingTheKey) {
    Json object = Json::object();
    const double doubles[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity()};
    for (double value : doubles) {
        EXPECT_THAT(
            [&] { JsonNumbers::write(object, "time", value); },
            ThrowsKind<EncodingError>(EncodingError::Kind::invalidValue, ErrorProperty(&EncodingError::key, "time"),
                                      WhatIs(HasSubstr("\"time\""))))
            << value;
        // The cast keeps NaN and both infinities, so the float overload meets the same three
        // values.
        EXPECT_THROW(JsonNumbers::write(object, "speed", static_cast<float>(value)), EncodingError);
    }
    // A refused write must leave no entry behind, not even a null one, so the value has to be
    // checked before the key is created.
    EXPECT_TRUE(object.empty());
}

TEST(JsonNumbers, FloatsAreWrittenShortAndReadBackExactly) {
    const float floats[] = {0.1f, 3.3f, 48.0f, 1e-30f, std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::denorm_min(), -0.0f};
    for (float value : floats) {
        Json object = Json::object();
        JsonNumbers::write(object, "x", value);
        // Parsing the dumped text makes the test depend on the printed digits rather than on the
        // number held in memory.
        const Json back = Json::parse(object.dump());
        EXPECT_EQ(JsonNumbers::readFloat(back, "x"), value) << object.dump();
    }
    Json object = Json::object();
    JsonNumbers::write(object, "x", 0.1f);
    // Widening 0.1f to double and printing that would give 0.10000000149011612; the writer must
    // choose the shortest text that still reads back as the same float.
    EXPECT_EQ(object.dump(), R"({"x":0.1})");
}

TEST(JsonNumbers, ReadersAcceptOnlyFiniteNumbersThatFit) {
    // "edge" and "beyond" sit on either side of the float rounding limit. The first is slightly
    // past the largest float but rounds back to it; the second is exactly halfway between that
    // float and 2^128, a tie that rounds to infinity, so it must be refused.
    const auto document = Json::parse(
        R"({"int":3,"negative":-2.5,"big":3.5e38,"text":"1","flag":true,"none":null,"list":[1],)"
        R"("edge":-3.40282356e38,"beyond":3.4028235677973366e38})");
    EXPECT_EQ(JsonNumbers::readDouble(document, "int"), 3.0);
    EXPECT_EQ(JsonNumbers::readFloat(document, "negative"), -2.5f);
    // The same 3.5e38 that is too large for a float is an ordinary double.
    EXPECT_EQ(JsonNumbers::readDouble(document, "big"), 3.5e38);
    EXPECT_EQ(JsonNumbers::readFloat(document, "edge"), -std::numeric_limits<float>::max());
    for (const char* key : {"big", "beyond", "text", "flag", "none", "list", "missing"}) {
        EXPECT_THROW((void)JsonNumbers::readFloat(document, key), nlohmann::json::exception) << key;
    }
    for (const char* key : {"text", "flag", "none", "list", "missing"}) {
        EXPECT_THROW((void)JsonNumbers::readDouble(document, key), nlohmann::json::exception) << key;
    }
    // A missing key and an explicit null both mean no value here, although readFloat throws for
    // them. A value of the wrong type still throws, so bad data isn't mistaken for absence.
    EXPECT_EQ(JsonNumbers::readOptionalFloat(document, "missing"), std::nullopt);
    EXPECT_EQ(JsonNumbers::readOptionalFloat(document, "none"), std::nullopt);
    EXPECT_EQ(JsonNumbers::readOptionalFloat(document, "int"), 3.0f);
    EXPECT_THROW((void)JsonNumbers::readOptionalFloat(document, "flag"), nlohmann::json::exception);
}

TEST(JsonNumbers, IntegersMustBeWholeNumbersWithinSixtyFourBits) {
    const auto document = Json::parse(
        R"({"small":-7,"largest":9223372036854775807,"beyond":9223372036854775808,"fraction":1.5,"whole":3.0,)"
        R"("flag":true,"text":"3"})");
    EXPECT_EQ(JsonNumbers::readInt64(document, "small"), -7);
    EXPECT_EQ(JsonNumbers::readInt64(document, "largest"), std::numeric_limits<std::int64_t>::max());
    // 9223372036854775808 is 2^63, one past the largest signed value, and a plain conversion could
    // wrap it to a negative number. 3.0 is refused despite being whole, because JSON text with a
    // decimal point parses as floating point.
    for (const char* key : {"beyond", "fraction", "whole"}) {
        EXPECT_THROW((void)JsonNumbers::readInt64(document, key), nlohmann::json::out_of_range) << key;
    }
    // Values that are not numbers give type_error, whereas numbers that are unsuitable give
    // out_of_range, as does a missing key.
    for (const char* key : {"flag", "text"}) {
        EXPECT_THROW((void)JsonNumbers::readInt64(document, key), nlohmann::json::type_error) << key;
    }
    EXPECT_THROW((void)JsonNumbers::readInt64(document, "missing"), nlohmann::json::out_of_range);
}

TEST(JsonNumbers, ArraysRoundTripAndRefuseABadElementNamingIt) {
    Json object = Json::object();
    JsonNumbers::write(object, "floats", std::vector<float>{0.1f, -2.0f});
    JsonNumbers::write(object, "doubles", std::vector<double>{0.1, 1e300});
    EXPECT_EQ(object.dump(), R"({"floats":[0.1,-2.0],"doubles":[0.1,1e+300]})");
    const Json back = Json::parse(object.dump());
    EXPECT_EQ(JsonNumbers::readFloats(back, "floats"), (std::vector<float>{0.1f, -2.0f}));
    EXPECT_EQ(JsonNumbers::readDoubles(back, "doubles"), (std::vector<double>{0.1, 1e300}));

    EXPECT_THAT([&] { JsonNumbers::write(object, "bad", std::vector<float>{1.0f, std::numeric_limits<float>::quiet_NaN()}); },
                ThrowsKind<EncodingError>(EncodingError::Kind::invalidValue, ErrorProperty(&EncodingError::key, "bad[1]")));
    // The valid first element must not be left behind as a partial array.
    EXPECT_FALSE(object.contains("bad"));

    const auto document = Json::parse(R"({"flag":[1,true],"huge":[1e300],"scalar":1,"empty":[]})");
    // The JSON library would convert true to 1 if asked for an arithmetic type, so elements need
    // their own type check.
    EXPECT_THROW((void)JsonNumbers::readFloats(document, "flag"), nlohmann::json::type_error);
    EXPECT_THROW((void)JsonNumbers::readFloats(document, "huge"), nlohmann::json::out_of_range);
    EXPECT_EQ(JsonNumbers::readDoubles(document, "huge"), std::vector<double>{1e300});
    // A single number is not treated as a one-element array, while an empty array is valid and
    // gives an empty vector.
    EXPECT_THROW((void)JsonNumbers::readDoubles(document, "scalar"), nlohmann::json::type_error);
    EXPECT_TRUE(JsonNumbers::readFloats(document, "empty").empty());
}

TEST(JsonNumbers, Int64ValueTakesOnlyIntegersThatFit) {
    const struct {
        const char* json;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"7", 7},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", std::nullopt},
        {"2.0", std::nullopt},
        {"\"3\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JsonNumbers::int64Value(nlohmann::json::parse(c.json)), c.value) << c.json;
    }
}

TEST(JsonNumbers, FloatValueTakesOnlyNumbersWithinTheFloatRange) {
    // Range has to be judged after rounding to float: the text 3.4028235e38 parses to a double
    // above this limit, yet it must give exactly this value.
    constexpr float largest = std::numeric_limits<float>::max();
    const struct {
        const char* json;
        std::optional<float> value;
    } cases[] = {
        {"0.5", 0.5f},
        {"-3", -3.0f},
        {"18446744073709551615", 18446744073709551615.0f},
        {"3.4028235e38", largest},  // the largest float's shortest text, just above it
        {"-3.4028235e38", -largest},
        {"3.5e38", std::nullopt},
        {"1e300", std::nullopt},
        {"\"1\"", std::nullopt},
        {"[1]", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JsonNumbers::floatValue(nlohmann::json::parse(c.json)), c.value) << c.json;
    }
}
