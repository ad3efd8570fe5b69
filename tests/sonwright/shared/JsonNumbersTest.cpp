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
        EXPECT_THROW(JsonNumbers::write(object, "speed", static_cast<float>(value)), EncodingError);
    }
    EXPECT_TRUE(object.empty());
}

TEST(JsonNumbers, FloatsAreWrittenShortAndReadBackExactly) {
    const float floats[] = {0.1f, 3.3f, 48.0f, 1e-30f, std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::denorm_min(), -0.0f};
    for (float value : floats) {
        Json object = Json::object();
        JsonNumbers::write(object, "x", value);
        const Json back = Json::parse(object.dump());
        EXPECT_EQ(JsonNumbers::readFloat(back, "x"), value) << object.dump();
    }
    Json object = Json::object();
    JsonNumbers::write(object, "x", 0.1f);
    EXPECT_EQ(object.dump(), R"({"x":0.1})");
}

TEST(JsonNumbers, ReadersAcceptOnlyFiniteNumbersThatFit) {
    const auto document = Json::parse(
        R"({"int":3,"negative":-2.5,"big":3.5e38,"text":"1","flag":true,"none":null,"list":[1],)"
        R"("edge":-3.40282356e38,"beyond":3.4028235677973366e38})");
    EXPECT_EQ(JsonNumbers::readDouble(document, "int"), 3.0);
    EXPECT_EQ(JsonNumbers::readFloat(document, "negative"), -2.5f);
    EXPECT_EQ(JsonNumbers::readDouble(document, "big"), 3.5e38);
    EXPECT_EQ(JsonNumbers::readFloat(document, "edge"), -std::numeric_limits<float>::max());
    for (const char* key : {"big", "beyond", "text", "flag", "none", "list", "missing"}) {
        EXPECT_THROW((void)JsonNumbers::readFloat(document, key), nlohmann::json::exception) << key;
    }
    for (const char* key : {"text", "flag", "none", "list", "missing"}) {
        EXPECT_THROW((void)JsonNumbers::readDouble(document, key), nlohmann::json::exception) << key;
    }
    EXPECT_EQ(JsonNumbers::readOptionalFloat(document, "missing"), std::nullopt);
    EXPECT_EQ(JsonNumbers::readOptionalFloat(document, "none"), std::nullopt);
    EXPECT_EQ(JsonNumbers::readOptionalFloat(document, "int"), 3.0f);
    EXPECT_THROW((void)JsonNumbers::readOptionalFloat(document, "flag"), nlohmann::json::exception);
}
