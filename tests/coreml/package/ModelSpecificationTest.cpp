/*
 * Builds model specifications as protobuf bytes and checks what coreml::decodeModelSpecification
 * makes of them. A complete ML program package comes from describedPackage, which serves both the
 * field-by-field decoding test and, as the undamaged starting point, the damage test. The smaller
 * cases are written field by field with ProtobufWriter, so that they can hold combinations a
 * well-formed package would not. Failures are expected as MLModelError, with a kind and, for
 * inconsistent descriptions, a message that names the file and the offending feature or part.
 */
#include "coreml/package/ModelSpecification.hpp"

#include <gtest/gtest.h>

#include <random>

#include "coreml/MLModelError.hpp"
#include "coreml/package/ProgramPrinter.hpp"
#include "support/PackageWriter.hpp"
#include "support/ProtobufWriter.hpp"
#include "support/ThrowsKind.hpp"

namespace {

using coreml::MLModelError;
using testing::AllOf;
using testing::HasSubstr;
using testsupport::bytesOf;
using testsupport::PackageWriter;
using testsupport::ProtobufWriter;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

// The signature agrees with the features declared in describedPackage: the open second dimension
// of tokens matches its range {1, -1}, and [?, 80] for mel covers both 100x80 and 200x80. Change
// the two together.
constexpr const char* program = R"(program(1.3) {
    func main<ios18>(tensor<int32, [1, ?]> tokens, tensor<fp16, [?, 80]> mel, tensor<fp32, [1]> gain, state<tensor<fp16, [1, 8]>> cache) {
        tensor<int32, [1, ?]> y = identity(x = tokens)[name = string("id_0")];
    } -> (y);
})";

// Each input describes its shape in a different way: tokens has a default shape plus ranges, mel
// has only enumerated shapes, and gain has a fixed shape and is optional. The tests below index
// the inputs in this order, so a new one belongs at the end, and the expected count of three must
// follow.
PackageWriter describedPackage() {
    PackageWriter w;
    w.input(PackageWriter::Feature{"tokens", "Int32", {1, 1}, {{1, 1}, {1, -1}}, {}, false});
    w.input(PackageWriter::Feature{"mel", "Float16", {}, {}, {{100, 80}, {200, 80}}, false});
    w.input(PackageWriter::Feature{"gain", "Float32", {1}, {}, {}, true});
    w.state("cache", "Float16", {1, 8});
    w.output("y", "Int32", {});
    w.userDefined("com.github.apple.coremltools.source", "torch==2.4.0");
    w.specificationVersion(9);
    w.program(program);
    return w;
}

TEST(ModelSpecification, DecodesTheDescriptionOfFeaturesStatesAndMetadata) {
    const std::string bytes = describedPackage().modelSpecification();
    const auto spec = coreml::decodeModelSpecification(bytesOf(bytes), "model.mlmodel");
    EXPECT_TRUE(spec.isMLProgram());
    EXPECT_EQ(spec.specificationVersion, 9);
    // ASSERT rather than EXPECT, because the next line dereferences the optional; the same holds
    // for the size checks before the indexing below.
    ASSERT_TRUE(spec.program.has_value());
    EXPECT_EQ(spec.program->functions[0].name, "main");
    const auto& d = spec.description;
    ASSERT_EQ(d.inputs.size(), 3u);
    EXPECT_EQ(d.inputs[0].type, "MultiArray");
    EXPECT_EQ(d.inputs[0].dataType, "Int32");
    EXPECT_EQ(d.inputs[0].shape, (std::vector<std::int64_t>{1, 1}));
    EXPECT_EQ(d.inputs[0].shapeRange, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 1}, {1, -1}}));
    EXPECT_EQ(d.inputs[1].enumeratedShapes, (std::vector<std::vector<std::int64_t>>{{100, 80}, {200, 80}}));
    EXPECT_EQ(d.inputs[1].shape, (std::vector<std::int64_t>{100, 80})) << "no shape: the first enumerated one";
    EXPECT_TRUE(d.inputs[2].isOptional);
    ASSERT_EQ(d.states.size(), 1u);
    EXPECT_EQ(d.states[0].type, "State");
    EXPECT_EQ(d.states[0].dataType, "Float16");
    EXPECT_EQ(d.states[0].shape, (std::vector<std::int64_t>{1, 8}));
    EXPECT_EQ(d.userDefined.at("com.github.apple.coremltools.source"), "torch==2.4.0");
    // describedPackage sets no author, so this text comes from PackageWriter itself.
    EXPECT_EQ(d.author, "Sonwright tests");
    EXPECT_FALSE(spec.descriptionBytes.empty());
}

TEST(ModelSpecification, KeepsTheKindOfModelsThatAreNotPrograms) {
    // The number is the field of the outer message under which the model is stored, and it alone
    // decides the kind: each specification below has a version and one tiny message at that field.
    const std::vector<std::pair<std::uint32_t, std::string>> kinds = {
        {500, "neuralNetwork"}, {403, "neuralNetworkClassifier"}, {303, "neuralNetworkRegressor"},
        {202, "pipeline"},      {200, "pipelineClassifier"},      {3000, "serializedModel"},
    };
    for (const auto& [field, name] : kinds) {
        const std::string bytes = ProtobufWriter{}.int64(1, 4).message(field, ProtobufWriter{}.varint(1, 1)).data();
        const auto spec = coreml::decodeModelSpecification(bytesOf(bytes), "model.mlmodel");
        EXPECT_FALSE(spec.isMLProgram()) << name;
        EXPECT_EQ(spec.typeField, field);
        EXPECT_FALSE(spec.program.has_value());
        EXPECT_EQ(coreml::modelTypeFieldName(field), name);
    }
    // A field number without a name still gives a printable text, so error messages can report it.
    EXPECT_EQ(coreml::modelTypeFieldName(777), "field 777");
}

TEST(ModelSpecification, InconsistentDescriptionsAreMalformed) {
    const auto feature = [](const std::string& name, const ProtobufWriter& type) {
        return ProtobufWriter{}.bytes(1, name).message(3, type);
    };
    const auto array = [](std::uint64_t dataType) {
        return ProtobufWriter{}.packedVarints(1, {1, 4}).varint(2, dataType);
    };
    struct Case {
        const char* name;
        ProtobufWriter description;
        const char* expected;
    };
    // In the description, inputs sit at field 1, outputs at 10, states at 13 and functions at 20;
    // inside a feature type, 5 holds an array and 8 a state. In the inverted range the first
    // dimension, 1 to 1, is fine and the second, 9 to 3, is refused. An upper bound of -1 is no
    // inversion: the range {1, -1} of tokens decodes in the first test.
    const std::vector<Case> cases = {
        {"unknown array type", ProtobufWriter{}.message(1, feature("x", ProtobufWriter{}.message(5, array(12345)))),
         "feature 'x' has unknown array element type 12345"},
        {"feature without a type", ProtobufWriter{}.message(1, ProtobufWriter{}.bytes(1, "x")), "input 'x' has no type"},
        {"feature without a name", ProtobufWriter{}.message(10, ProtobufWriter{}.bytes(2, "doc")), "an output has no name"},
        {"state without an array", ProtobufWriter{}.message(13, feature("s", ProtobufWriter{}.message(8, ProtobufWriter{}))),
         "is a state without an array type"},
        {"state listed with another type", ProtobufWriter{}.message(13, feature("s", ProtobufWriter{}.message(5, array(65552)))),
         "state 's' is not of the state type"},
        {"inverted range",
         ProtobufWriter{}.message(1, feature("x", ProtobufWriter{}.message(
                                                      5, array(65568).message(31, ProtobufWriter{}
                                                                                      .message(1, ProtobufWriter{}.varint(1, 1).int64(2, 1))
                                                                                      .message(1, ProtobufWriter{}.varint(1, 9).int64(2, 3)))))),
         "upper bound lies below its lower bound"},
        {"function without a name", ProtobufWriter{}.message(20, ProtobufWriter{}), "a function has no name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = ProtobufWriter{}.int64(1, 9).message(2, c.description).data();
        EXPECT_THAT([&] { coreml::decodeModelSpecification(bytesOf(bytes), "model.mlmodel"); },
                    ThrowsKind<MLModelError>(
                        MLModelError::Kind::malformedBundle,
                        WhatIs(AllOf(HasSubstr("'model.mlmodel': model description: "), HasSubstr(c.expected)))));
    }
}

// Damaged files must fail as malformed, never crash or read outside the bytes.
TEST(ModelSpecification, DamagedSpecificationsFailCleanly) {
    // The seed is fixed and the standard defines the output of mt19937, so each run damages the
    // bytes in the same way and a failing round can be repeated.
    const std::string valid = describedPackage().modelSpecification();
    std::mt19937 random(7);
    int failures = 0;
    for (int round = 0; round < 400; ++round) {
        std::string damaged = valid;
        if (round % 4 == 0) {
            // The remainder is below the current size, so at least one byte is cut off, and the
            // result may be empty.
            damaged.resize(random() % damaged.size());
        } else {
            // Overwrites one to three bytes at random places; round 5, for example, gives 1 + 5 %
            // 3 = 3. A byte may happen to get its old value back, so a round need not change
            // anything.
            for (int flips = 0; flips < 1 + round % 3; ++flips) damaged[random() % damaged.size()] = static_cast<char>(random());
        }
        try {
            const auto spec = coreml::decodeModelSpecification(bytesOf(damaged), "model.mlmodel");
            // Damage can leave a program that still decodes, so printing it has to cope with odd
            // contents too. An exception of another type than MLModelError escapes the catch and
            // fails the test.
            if (spec.program) coreml::printProgram(*spec.program);
        } catch (const MLModelError& e) {
            ++failures;
            EXPECT_TRUE(e.kind() == MLModelError::Kind::malformedBundle || e.kind() == MLModelError::Kind::unsupportedOperation)
                << e.what();
        }
    }
    // Only 100 of the 400 rounds truncate, so passing this bound takes failures from overwritten
    // bytes as well. It also shows that damage is noticed and not just tolerated.
    EXPECT_GT(failures, 100);
}

}  // namespace
