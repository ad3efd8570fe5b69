/*
 * Feeds metadata JSON as text to parseBundleMetadata and checks both the parsed result and the
 * refusals. The file name passed along serves to identify the file in error messages. One test
 * reads a complete document and then asks its inputs which shapes they accept; the others expect a
 * MilError whose text leads the reader to the faulty key or file.
 */
#include "coreml/mil/BundleMetadata.hpp"

#include <gtest/gtest.h>

#include "coreml/mil/MilError.hpp"
#include "support/HostileJson.hpp"
#include "support/ThrowsKind.hpp"

namespace {

using coreml::MilError;
using coreml::parseBundleMetadata;
using testing::HasSubstr;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

TEST(BundleMetadata, ReadsSchemasWithRangesAndEnumeratedShapes) {
    // Shapes, ranges and flags are strings in this format, so lists such as "[1, 1]" need a second
    // parse after the JSON one.
    const auto m = parseBundleMetadata(R"([{
        "metadataOutputVersion": "3.0", "specificationVersion": 8,
        "modelType": {"name": "MLModelType_mlProgram"},
        "inputSchema": [
          {"name": "tokens", "type": "MultiArray", "dataType": "Int32", "shape": "[1, 1]", "hasShapeFlexibility": "1",
           "isOptional": "0", "shapeRange": "[[1, 1], [1, 448]]", "shapeFlexibility": "1 × 1...448"},
          {"name": "mel", "type": "MultiArray", "dataType": "Float16", "shape": "[1, 80, 100]",
           "enumeratedShapes": "[[1, 80, 100], [1, 80, 200]]", "isOptional": "1"},
          {"name": "open", "type": "MultiArray", "dataType": "Float32", "shape": "[2]",
           "shapeRange": "[[1, -1]]"}],
        "outputSchema": [{"name": "y", "type": "MultiArray", "dataType": "Float32", "shape": "[]"}],
        "stateSchema": [],
        "userDefinedMetadata": {"com.github.apple.coremltools.version": "8.0"}
    }])", "metadata.json");
    EXPECT_EQ(m.modelTypeName, "MLModelType_mlProgram");
    EXPECT_EQ(m.specificationVersion, 8);
    // An assertion that stops the test, since the lines below index into the inputs.
    ASSERT_EQ(m.inputs.size(), 3u);
    EXPECT_TRUE(m.inputs[1].isOptional);
    EXPECT_EQ(m.userDefined.at("com.github.apple.coremltools.version"), "8.0");
    // Input 0 takes 1 to 448 in its second dimension, so 449 fails, as does a shape of another
    // rank. Input 1 takes only its listed shapes: 150 fails although it lies between 100 and 200.
    // Input 2 has an upper bound of -1, meaning none, so 100000 passes while 0 is below its
    // minimum of 1.
    const struct {
        int input;
        std::vector<std::int64_t> shape;
        bool accepted;
    } cases[] = {
        {0, {1, 1}, true},     {0, {1, 448}, true},        {0, {1, 449}, false}, {0, {1}, false},
        {1, {1, 80, 200}, true}, {1, {1, 80, 150}, false}, {2, {100000}, true},  {2, {0}, false},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(m.inputs[static_cast<std::size_t>(c.input)].accepts(c.shape, &why), c.accepted) << why;
        if (!c.accepted) {
            // A refusal has to name the input, since a model may have several.
            EXPECT_NE(why.find(m.inputs[static_cast<std::size_t>(c.input)].name), std::string::npos);
        }
    }
}

TEST(BundleMetadata, MalformedFilesNameTheKey) {
    // The brackets balance, so the text is valid JSON and only its depth, far past the limit of
    // 256, can cause the refusal.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    // Each key is a piece of text the error message must contain. The version is refused both as a
    // string and as the largest 64-bit integer, which is valid JSON but not an accepted version.
    const struct {
        std::string json;
        std::string key;
    } cases[] = {
        {"not json", "not valid JSON"},
        {R"([{"modelType": {"name": "x"}, "userDefinedMetadata": {"config": "{}"}, "x": )" + deep + "}]",
         "'metadata.json' is not usable: JSON nested deeper than 256 levels"},
        // The list text is shown cut short, not whole.
        {R"([{"modelType": {"name": "x"}, "inputSchema": [{"name": "a", "type": "MultiArray", "dataType": "Float32", "shape": ")" +
             std::string(100'000, '1') + R"("}]}])",
         "is not a bracketed list: \"" + std::string(48, '1') + "\"…"},
        {R"([{"modelType": {"name": "x"}, "inputSchema": [{"name": "a", "type": "MultiArray", "dataType": "Float32", "shape": "[1, 2.5]"}]}])",
         "inputSchema.a.shape"},
        {R"([{"modelType": {"name": "x"}, "specificationVersion": 9223372036854775807}])", "specificationVersion"},
        {"[{}]", "modelType"},
        {R"([{"modelType": {"name": "MLModelType_mlProgram"}, "inputSchema": [{"type": "MultiArray"}]}])", "name"},
        {R"([{"modelType": {"name": "x"}, "inputSchema": [{"name": "a", "type": "MultiArray", "dataType": "Float32", "shape": "1, 2"}]}])", "inputSchema.a.shape"},
        {R"([{"modelType": {"name": "x"}, "specificationVersion": "8"}])", "specificationVersion"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT([&] { parseBundleMetadata(c.json, "metadata.json"); },
                    ThrowsKind<MilError>(MilError::Kind::malformedBundle, WhatIs(HasSubstr(c.key))))
            << c.json.substr(0, 200);
    }
}

TEST(BundleMetadata, HostileFilesAreRefusedNamingTheFile) {
    // A well-formed starting document that fills every schema; fixed dimensions appear in its
    // range as equal bounds, such as [80, 80].
    const auto valid = nlohmann::json::parse(R"([{
        "specificationVersion": 8, "modelType": {"name": "MLModelType_mlProgram"},
        "inputSchema": [{"name": "x", "type": "MultiArray", "dataType": "Float32", "shape": "[1, 80, 100]",
                         "shapeRange": "[[1, 1], [80, 80], [1, 3000]]"}],
        "outputSchema": [{"name": "y", "type": "MultiArray", "dataType": "Float32", "shape": "[]"}],
        "stateSchema": [{"name": "s", "type": "State", "dataType": "Float16", "shape": "[1, 64]"}],
        "userDefinedMetadata": {"config": "{}"}
    }])");
    // The helper receives the document, a call that parses a text, and a test that decides whether
    // an exception is a proper refusal.
    testsupport::expectHostileJsonHandled(
        valid, [](const std::string& contents) { parseBundleMetadata(contents, "metadata.json"); },
        [](const std::exception& error) {
            // The cast gives null for any other exception type, so an error escaping straight from
            // the JSON library does not count as a refusal, even if its text happens to name the
            // file.
            const auto* milError = dynamic_cast<const MilError*>(&error);
            return milError != nullptr && std::string(error.what()).find("metadata.json") != std::string::npos;
        });
}

}  // namespace
