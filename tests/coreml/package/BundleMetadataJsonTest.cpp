/*
 * Checks the JSON text that describes a compiled bundle, both by reading it back into schemas and
 * by looking at its raw keys. One hand-built model specification feeds the three tests: the first
 * compares schemas after a round trip, the second reads the written strings directly, and the
 * third rearranges the specification into two functions. Expected strings and counts therefore
 * follow from the values set in that shared fixture.
 */
#include "coreml/package/BundleMetadataJson.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "coreml/mil/BundleMetadata.hpp"
#include "coreml/mil/ProgramParser.hpp"

namespace {

using coreml::FeatureSchema;

// The description and the program are built separately here, and they differ on purpose-neutral
// points: `scale` has no parameter in the program, and the result `t` has no entry among the
// outputs.
coreml::ModelSpecification specification() {
    coreml::ModelSpecification spec;
    spec.specificationVersion = 9;
    spec.typeField = coreml::ModelSpecification::mlProgramField;
    // The operation counts and the precision are checked against this text: two relu and one
    // identity under ios18, working on fp16 and int32 tensors.
    spec.program = coreml::parseProgram(R"(program(1.3) {
        func main<ios18>(tensor<int32, [1, ?]> tokens, tensor<fp16, [?, 80]> mel, state<tensor<fp16, [1, 8]>> cache) {
            tensor<fp16, [?, 80]> a = relu(x = mel)[name = string("relu_0")];
            tensor<fp16, [?, 80]> y = relu(x = a)[name = string("relu_1")];
            tensor<int32, [1, ?]> t = identity(x = tokens)[name = string("id_0")];
        } -> (y, t);
    })");
    auto& d = spec.description;
    // A shape range holds a lower and an upper bound for each dimension, so {1, 1}, {1, 448} fixes
    // the first at 1 and lets the second vary.
    d.inputs.push_back(FeatureSchema{"tokens", "MultiArray", "Int32", {1, 1}, false, {{1, 1}, {1, 448}}, {}, ""});
    d.inputs.push_back(FeatureSchema{"mel", "MultiArray", "Float16", {100, 80}, true, {}, {{100, 80}, {200, 80}}, "log-mel frames"});
    d.inputs.push_back(FeatureSchema{"scale", "Double", "", {}, false, {}, {}, ""});
    d.states.push_back(FeatureSchema{"cache", "State", "Float16", {1, 8}, false, {}, {}, ""});
    d.outputs.push_back(FeatureSchema{"y", "MultiArray", "Float16", {}, false, {}, {}, ""});
    d.userDefined["com.github.apple.coremltools.version"] = "8.0";
    d.author = "someone";
    return spec;
}

TEST(BundleMetadataJson, ReadsBackIntoTheSameSchemas) {
    const auto spec = specification();
    const auto read = coreml::parseBundleMetadata(coreml::bundleMetadataJson(spec), "metadata.json");
    EXPECT_EQ(read.modelTypeName, "MLModelType_mlProgram");
    EXPECT_EQ(read.specificationVersion, 9);
    // Stops the test on a wrong count, since the loop indexes the expected list by the same k.
    ASSERT_EQ(read.inputs.size(), 3u);
    for (std::size_t k = 0; k < read.inputs.size(); ++k) {
        const FeatureSchema& want = spec.description.inputs[k];
        const FeatureSchema& got = read.inputs[k];
        EXPECT_EQ(got.name, want.name);
        EXPECT_EQ(got.type, want.type);
        EXPECT_EQ(got.dataType, want.dataType);
        EXPECT_EQ(got.shape, want.shape);
        EXPECT_EQ(got.isOptional, want.isOptional);
        EXPECT_EQ(got.shapeRange, want.shapeRange);
        EXPECT_EQ(got.enumeratedShapes, want.enumeratedShapes);
        EXPECT_EQ(got.shortDescription, want.shortDescription);
    }
    ASSERT_EQ(read.states.size(), 1u);
    EXPECT_EQ(read.states[0].type, "State");
    EXPECT_EQ(read.states[0].shape, (std::vector<std::int64_t>{1, 8}));
    EXPECT_EQ(read.userDefined, spec.description.userDefined);
    EXPECT_EQ(read.author, "someone");
    // A model described without named functions must read back with none, not with an invented
    // `main`.
    EXPECT_TRUE(read.functions.empty());
}

TEST(BundleMetadataJson, WritesTheHumanReadableTypesAndTheOperationCounts) {
    // The document is an array, and the model is its first element.
    const auto json = nlohmann::json::parse(coreml::bundleMetadataJson(specification()))[0];
    const auto& inputs = json["inputSchema"];
    // Equal bounds collapse to one number, so {1, 1} prints as 1 while {1, 448} prints as 1...448.
    EXPECT_EQ(inputs[0]["shapeFlexibility"], "1 \u00d7 1...448");
    EXPECT_EQ(inputs[0]["formattedType"], "MultiArray (Int32 1 \u00d7 1)");
    EXPECT_EQ(inputs[0]["hasShapeFlexibility"], "1");
    EXPECT_EQ(inputs[1]["shapeFlexibility"], "100 \u00d7 80 | 200 \u00d7 80");
    // The trailing question mark comes from isOptional, which is true for `mel` alone.
    EXPECT_EQ(inputs[1]["formattedType"], "MultiArray (Float16 100 \u00d7 80)?");
    EXPECT_EQ(inputs[2]["formattedType"], "Double");
    EXPECT_EQ(json["stateSchema"][0]["formattedType"], "State (Float16 1 \u00d7 8)");
    EXPECT_EQ(json["outputSchema"][0]["formattedType"], "MultiArray (Float16)");
    EXPECT_EQ(json["mlProgramOperationTypeHistogram"]["Ios18.relu"], 2);
    EXPECT_EQ(json["mlProgramOperationTypeHistogram"]["Ios18.identity"], 1);
    EXPECT_EQ(json["computePrecision"], "Mixed (Float16, Int32)");
}

TEST(BundleMetadataJson, MultiFunctionModelsListEachFunctionAndRepeatTheDefaultAtTheTop) {
    auto spec = specification();
    auto& d = spec.description;
    // The schemas are copied into the functions, which is why the top-level lists can be cleared
    // just below.
    coreml::FunctionSchema prefill{"prefill", {d.inputs[1]}, {d.outputs[0]}, {d.states[0]}};
    coreml::FunctionSchema decode{"decode", {d.inputs[0]}, {}, {d.states[0]}};
    d.inputs.clear();
    d.outputs.clear();
    d.states.clear();
    d.functions = {prefill, decode};
    d.defaultFunctionName = "decode";
    const auto read = coreml::parseBundleMetadata(coreml::bundleMetadataJson(spec), "metadata.json");
    EXPECT_EQ(read.defaultFunctionName, "decode");
    ASSERT_EQ(read.functions.size(), 2u);
    EXPECT_EQ(read.functions[0].name, "prefill");
    EXPECT_EQ(read.functions[0].inputs[0].name, "mel");
    // The specification's own lists are empty by now, so this single `tokens` input can only come
    // from `decode`, the default function.
    ASSERT_EQ(read.inputs.size(), 1u);
    EXPECT_EQ(read.inputs[0].name, "tokens");
    EXPECT_EQ(read.schemaFor("prefill").outputs[0].name, "y");
}

}  // namespace
