/*
 * Tests the copying of Core ML arrays into plain float lists and into a decoder's state buffers.
 * counting builds inputs whose values follow their logical position, and logicalValues reads an
 * array back by logical index, so a mistake with strides shows as a wrong number. Refusals are
 * checked as a TTSError without a handler, and as an ArrayRefusal when rethrow is the handler and
 * refusalOf catches it. Seeding has to check everything before the first write, so a refused call
 * leaves the state unchanged.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "coreml/MLDictionaryFeatureProvider.hpp"
#include "coreml/MLFeatureValue.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLModelError.hpp"
#include "coreml/MLMultiArray.hpp"
#include "coreml/MLState.hpp"
#include "sonwright/tts/shared/SynthesisArrays.hpp"
#include "sonwright/tts/shared/TTSError.hpp"
#include "support/BundleWriter.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;

// An array of `shape` laid out with `strides`, logical element i holding i × 0.25 − 3
// (exact in half precision for the sizes used here).
std::shared_ptr<MLMultiArray> counting(MLMultiArray::Shape shape, MLMultiArray::Shape strides,
                                       MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    auto array = MLMultiArray::make(std::move(shape), type, std::move(strides));
    // setValue takes a logical index, so the gaps left by padded strides are not written. Element
    // 4 holds 4 × 0.25 − 3 = −2.
    for (std::int64_t i = 0; i < array->count(); ++i) array->setValue(i, coreml::Number(i * 0.25 - 3.0));
    return array;
}

std::vector<float> logicalValues(const MLMultiArray& array) {
    std::vector<float> values;
    // Goes one element at a time by logical index and so needs no knowledge of the strides, which
    // makes it the yardstick for floatBuffer.
    for (std::int64_t i = 0; i < array.count(); ++i) values.push_back(array.value(i).floatValue());
    return values;
}

// Without a handler a refusal is TTSError processingFailed with the refusal's text.
auto processingFailed(const std::string& message) {
    return ThrowsKind<TTSError>(TTSError::Kind::processingFailed, ErrorProperty(&TTSError::message, message));
}

// A handler that records the refusal and throws it.
struct Refused {
    ArrayRefusal refusal;
};
// Refused is not a TTSError, so a test can tell that the handler ran and not the default refusal.
void rethrow(const ArrayRefusal& refusal) { throw Refused{refusal}; }

template <typename F>
ArrayRefusal refusalOf(F&& call) {
    try {
        call();
    } catch (const Refused& refused) {
        return refused.refusal;
    }
    // Marks the failure but lets the test run on with a default refusal, so the checks after it
    // may fail as well.
    ADD_FAILURE() << "nothing was refused";
    return {};
}

constexpr SynthesisArrays::StateLayout twoLayersOf(std::int64_t elements) {
    return {.layerCount = 2, .layerElements = elements, .skipEmptyBuffers = true};
}

TEST(SynthesisArrays, FloatBufferReadsAnyOuterLayoutInLogicalOrder) {
    const struct {
        const char* what;
        MLMultiArray::Shape shape;
        // Strides count elements, outermost dimension first. In the padded case, shape {3, 4} with
        // strides {8, 1}, row 1 starts at position 8 though its logical index is 4. In the
        // transposed case row (1, 0) starts at position 4 and row (0, 1) at 8, yet row (0, 1)
        // comes first in the result.
        MLMultiArray::Shape strides;
        MLMultiArrayDataType type;
    } cases[] = {
        {"logits rows", {2, 1, 8194}, {8194, 8194, 1}, MLMultiArrayDataType::float32},
        {"half logits rows", {2, 1, 8194}, {8194, 8194, 1}, MLMultiArrayDataType::float16},
        {"padded rows", {3, 4}, {8, 1}, MLMultiArrayDataType::float32},
        {"padded half rows", {3, 4}, {8, 1}, MLMultiArrayDataType::float16},
        {"transposed outer dimensions", {2, 3, 4}, {4, 8, 1}, MLMultiArrayDataType::float32},
        {"one dimension", {5}, {1}, MLMultiArrayDataType::float16},
        {"rows of one", {3, 1}, {2, 1}, MLMultiArrayDataType::float32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto array = counting(c.shape, c.strides, c.type);
        const auto values = SynthesisArrays::floatBuffer(*array);
        EXPECT_EQ(values.size(), static_cast<std::size_t>(array->count()));
        // The expected values are read back from the array, so they have been through the same
        // element type as the result.
        EXPECT_EQ(values, logicalValues(*array));
    }
    for (const auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32}) {
        EXPECT_TRUE(SynthesisArrays::floatBuffer(*MLMultiArray::make({0, 5}, type)).empty());
    }
}

TEST(SynthesisArrays, FloatBufferRefusesStridedRowsAndOtherTypes) {
    const auto strided = MLMultiArray::make({2, 1, 8194}, MLMultiArrayDataType::float32, {16388, 8194, 2});
    EXPECT_THAT([&] { SynthesisArrays::floatBuffer(*strided); },
                processingFailed("innermost stride [16388, 8194, 2] unsupported"));
    // A shape without dimensions has no innermost stride at all, so the same check refuses it.
    const auto scalar = MLMultiArray::make({}, MLMultiArrayDataType::float32);
    EXPECT_THAT([&] { SynthesisArrays::floatBuffer(*scalar); }, processingFailed("innermost stride [] unsupported"));
    // The stride check comes first, whatever the type.
    const auto stridedInts = MLMultiArray::make({4}, MLMultiArrayDataType::int32, {2});
    EXPECT_THAT([&] { SynthesisArrays::floatBuffer(*stridedInts); },
                processingFailed("innermost stride [2] unsupported"));
    const struct {
        MLMultiArrayDataType type;
        const char* code;
    } types[] = {{MLMultiArrayDataType::int32, "131104"}, {MLMultiArrayDataType::float64, "65600"}};
    for (const auto& c : types) {
        EXPECT_THAT([&] { SynthesisArrays::floatBuffer(*MLMultiArray::make({2, 3}, c.type)); },
                    processingFailed(std::string("unexpected MLMultiArray dataType ") + c.code));
        // With zero elements there is nothing to convert, but the type is still checked.
        EXPECT_THAT([&] { SynthesisArrays::floatBuffer(*MLMultiArray::make({0, 3}, c.type)); },
                    processingFailed(std::string("unexpected MLMultiArray dataType ") + c.code));
    }
    EXPECT_EQ(coreml::rawValue(MLMultiArrayDataType::float16), 65552);
    EXPECT_EQ(coreml::rawValue(MLMultiArrayDataType::float32), 65568);
}

// A decoder with two layers of key and value state, four half-precision values each; its
// output is the input plus every state buffer, so a prediction shows what was seeded.
class SeededDecoder : public testing::Test {
protected:
    void SetUp() override {
        testsupport::BundleWriter writer;
        writer.input("x", "Float16", {1, 4}).output("y", "Float16", {1, 4});
        // The program adds in a chain, x + k0 + v0 + k1 + v1, and only reads the state, so a
        // prediction leaves the seeded values as they are.
        writer.program(R"(program(1.3)
{
    func main<ios18>(tensor<fp16, [1, 4]> x, state<tensor<fp16, [1, 4]>> kv_k_0, state<tensor<fp16, [1, 4]>> kv_v_0,
                     state<tensor<fp16, [1, 4]>> kv_k_1, state<tensor<fp16, [1, 4]>> kv_v_1) {
            tensor<fp16, [1, 4]> k0 = read_state(input = kv_k_0)[name = string("k0")];
            tensor<fp16, [1, 4]> v0 = read_state(input = kv_v_0)[name = string("v0")];
            tensor<fp16, [1, 4]> k1 = read_state(input = kv_k_1)[name = string("k1")];
            tensor<fp16, [1, 4]> v1 = read_state(input = kv_v_1)[name = string("v1")];
            tensor<fp16, [1, 4]> a = add(x = x, y = k0)[name = string("a")];
            tensor<fp16, [1, 4]> b = add(x = a, y = v0)[name = string("b")];
            tensor<fp16, [1, 4]> c = add(x = b, y = k1)[name = string("c")];
            tensor<fp16, [1, 4]> y = add(x = c, y = v1)[name = string("y")];
    } -> (y);
}
)");
        model_ = coreml::MLModel::load(writer.write(dir_.path(), "Decoder"));
        state_ = model_->makeState();
    }

    std::vector<float> buffer(const std::string& name) const { return logicalValues(*state_->multiArray(name)); }

    // Joins the four buffers in a fixed order into 16 values, so that the whole state can be
    // compared before and after a call.
    std::vector<float> allBuffers() const {
        std::vector<float> values;
        for (const char* name : {"kv_k_0", "kv_v_0", "kv_k_1", "kv_v_1"}) {
            const auto one = buffer(name);
            values.insert(values.end(), one.begin(), one.end());
        }
        return values;
    }

    // Declared first and so destroyed last: the directory object outlives the model loaded from it
    // and the state.
    testsupport::TemporaryDirectory dir_;
    std::shared_ptr<coreml::MLModel> model_;
    std::shared_ptr<coreml::MLState> state_;
};

TEST_F(SeededDecoder, SeedStateWritesEachLayerInOrderAsHalves) {
    // Two layers of four values: logical elements 0 to 3, −3 to −2.25, go to layer 0, and 4 to 7,
    // −2 to −1.25, to layer 1. These keys are single precision and have to be narrowed for the
    // half-precision buffers.
    const auto keys = counting({2, 1, 4}, {4, 4, 1});                                // −3, −2.75, …
    const auto values = counting({1, 2, 4}, {16, 8, 1}, MLMultiArrayDataType::float16);  // padded rows
    SynthesisArrays::seedState(*state_, *keys, *values, twoLayersOf(4));
    EXPECT_THAT(buffer("kv_k_0"), testing::ElementsAre(-3.0F, -2.75F, -2.5F, -2.25F));
    EXPECT_THAT(buffer("kv_k_1"), testing::ElementsAre(-2.0F, -1.75F, -1.5F, -1.25F));
    EXPECT_THAT(buffer("kv_v_0"), testing::ElementsAre(-3.0F, -2.75F, -2.5F, -2.25F));
    EXPECT_THAT(buffer("kv_v_1"), testing::ElementsAre(-2.0F, -1.75F, -1.5F, -1.25F));

    // The model reads what was seeded.
    const auto x = MLMultiArray::make({1, 4}, MLMultiArrayDataType::float16);
    const coreml::MLDictionaryFeatureProvider inputs{{"x", coreml::MLFeatureValue(x)}};
    const auto y = model_->prediction(inputs, *state_)->multiArray("y");
    // x was not written and counts as zeros. The first element is −3 − 3 − 2 − 2 = −10, the last
    // −2.25 × 2 − 1.25 × 2 = −7.
    EXPECT_THAT(logicalValues(*y), testing::ElementsAre(-10.0F, -9.0F, -8.0F, -7.0F));
}

TEST_F(SeededDecoder, LayersMayStartInsideACacheRow) {
    // Rows of 3 values: layer 1 starts in the middle of the second row.
    const auto keys = counting({3, 3}, {4, 1});
    const auto values = counting({9}, {1}, MLMultiArrayDataType::float16);
    // Layer 1 begins at logical element 4, which in the keys is row 1, column 1 and, with a row
    // stride of 4, position 5. Both caches hold 9 values where 8 are needed; the extra one is
    // ignored.
    SynthesisArrays::seedState(*state_, *keys, *values, twoLayersOf(4));
    EXPECT_THAT(buffer("kv_k_1"), testing::ElementsAre(-2.0F, -1.75F, -1.5F, -1.25F));
    EXPECT_THAT(buffer("kv_v_1"), testing::ElementsAre(-2.0F, -1.75F, -1.5F, -1.25F));
}

TEST_F(SeededDecoder, RefusalsLeaveTheStateAsItWas) {
    const auto keys = counting({2, 4}, {4, 1});
    // Seeding first gives the buffers values other than zero, so a refused call that cleared them
    // would be noticed.
    SynthesisArrays::seedState(*state_, *keys, *keys, twoLayersOf(4));
    const auto seeded = allBuffers();

    const auto shortCache = counting({7}, {1});
    EXPECT_THAT([&] { SynthesisArrays::seedState(*state_, *keys, *shortCache, twoLayersOf(4)); },
                processingFailed("kv_v cache output holds 7 values, 8 needed"));
    // Five values per layer do not fit the four-value buffers: refused before the first write.
    const auto longCache = counting({10}, {1});
    // Ten values are enough for 2 × 5, so the cache size passes and the refusal comes from the
    // state buffer.
    EXPECT_THAT([&] { SynthesisArrays::seedState(*state_, *longCache, *longCache, twoLayersOf(5)); },
                ThrowsKind<TTSError>(TTSError::Kind::processingFailed,
                                     testsupport::WhatIs(testing::HasSubstr("state buffer kv_k_0"))));
    const auto strided = MLMultiArray::make({8}, MLMultiArrayDataType::float32, {2});
    EXPECT_THAT([&] { SynthesisArrays::seedState(*state_, *keys, *strided, twoLayersOf(4)); },
                processingFailed("innermost stride [2] unsupported"));
    // A third layer the state does not have: refused before anything is written.
    const auto threeLayers = counting({12}, {1});
    // Twelve values cover 3 × 4, and layers 0 and 1 do exist, so only the look-up of layer 2 can
    // fail.
    EXPECT_THAT([&] { SynthesisArrays::seedState(*state_, *threeLayers, *threeLayers, {.layerCount = 3, .layerElements = 4}); },
                processingFailed("state has no buffer kv_k_2"));
    // Half-precision caches where single precision is asked for.
    const auto halves = counting({8}, {1}, MLMultiArrayDataType::float16);
    EXPECT_THAT([&] { SynthesisArrays::seedState(*state_, *keys, *halves, {.layerCount = 2, .layerElements = 4, .singlePrecisionCaches = true}); },
                processingFailed("unexpected MLMultiArray dataType 65552"));
    EXPECT_EQ(allBuffers(), seeded);
}

TEST_F(SeededDecoder, TheHandlerLearnsWhichArrayWasRefusedAndWhy) {
    const auto keys = counting({8}, {1});
    const auto ints = MLMultiArray::make({8}, MLMultiArrayDataType::int32);
    const auto shortCache = counting({7}, {1});
    // Needs 3 × 2 = 6 values, which the caches of 8 cover, so the missing layer is the cause and
    // not the size.
    const SynthesisArrays::StateLayout threeLayers{.layerCount = 3, .layerElements = 2};
    const SynthesisArrays::StateLayout twoLayers{.layerCount = 2, .layerElements = 4};
    const struct {
        const char* what;
        std::function<void()> call;
        ArrayRefusal::Reason reason;
        // Empty when the refusal concerns no named array, as for a direct floatBuffer call or a
        // bad layout. A cache is named without a layer number, a state buffer with one.
        std::string array;
        std::int32_t dataTypeCode;
    } cases[] = {
        {"a floatBuffer argument", [&] { SynthesisArrays::floatBuffer(*ints, rethrow); }, ArrayRefusal::Reason::dataType, "", 131104},
        {"an integer value cache", [&] { SynthesisArrays::seedState(*state_, *keys, *ints, twoLayers, rethrow); },
         ArrayRefusal::Reason::dataType, "kv_v", 131104},
        {"a short key cache", [&] { SynthesisArrays::seedState(*state_, *shortCache, *keys, twoLayers, rethrow); },
         ArrayRefusal::Reason::cacheSize, "kv_k", 0},
        {"a missing layer", [&] { SynthesisArrays::seedState(*state_, *keys, *keys, threeLayers, rethrow); },
         ArrayRefusal::Reason::stateBuffer, "kv_k_2", 0},
        {"a negative layout", [&] { SynthesisArrays::seedState(*state_, *keys, *keys, {.layerCount = -1, .layerElements = 4}, rethrow); },
         ArrayRefusal::Reason::layout, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto refusal = refusalOf(c.call);
        EXPECT_EQ(refusal.reason, c.reason);
        EXPECT_EQ(refusal.array, c.array);
        EXPECT_EQ(refusal.dataTypeCode, c.dataTypeCode);
        EXPECT_FALSE(refusal.text.empty());
    }
    // The state was not seeded in this test, so zeros show that none of the refused calls wrote to
    // it.
    EXPECT_THAT(allBuffers(), testing::Each(0.0F));
}

// A state with an empty buffer: skipped when the layout says so, refused otherwise.
TEST(SynthesisArrays, EmptyStateBuffersAreSkippedOnlyWhenAsked) {
    // The state shares these arrays through the pointers, so what seedState writes can be read
    // here.
    std::map<std::string, std::shared_ptr<MLMultiArray>> buffers;
    buffers["kv_k_0"] = MLMultiArray::make({1, 2}, MLMultiArrayDataType::float16);
    buffers["kv_v_0"] = MLMultiArray::make({0, 2}, MLMultiArrayDataType::float16);
    coreml::MLState state(buffers);
    const auto cache = counting({2}, {1});
    // kv_v_0 holds nothing while the cache offers 2 values for it. With the flag set that buffer
    // is passed over and kv_k_0 is still written.
    SynthesisArrays::seedState(state, *cache, *cache, {.layerCount = 1, .layerElements = 2, .skipEmptyBuffers = true});
    EXPECT_EQ(logicalValues(*buffers["kv_k_0"]), (std::vector<float>{-3.0F, -2.75F}));
    // Changes −3 to 0, so that writing the cache again would show.
    buffers["kv_k_0"]->setValue(0, coreml::Number(0.0));
    const auto refusal = refusalOf([&] {
        SynthesisArrays::seedState(state, *cache, *cache, {.layerCount = 1, .layerElements = 2}, rethrow);
    });
    EXPECT_EQ(refusal.reason, ArrayRefusal::Reason::stateBuffer);
    EXPECT_EQ(refusal.array, "kv_v_0");
    // Still 0 although kv_k_0 itself fits: the empty kv_v_0 was found before anything was written.
    EXPECT_EQ(logicalValues(*buffers["kv_k_0"]), (std::vector<float>{0.0F, -2.75F}));
}

}  // namespace
}  // namespace sonwright
