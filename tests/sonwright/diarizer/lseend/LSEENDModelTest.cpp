/*
 * Writes tiny LS-EEND bundles to disk, loads them and checks geometry, prediction, readback and
 * refusals. An LSEENDInput carries the mel features, the decoder mask, the recurrent state and the
 * output arrays; predict runs the model on it, lets the next state land in the state's own arrays
 * and returns the probabilities after the warm-up rows. Inputs must therefore be loaded before a
 * prediction, and replacing the state must also redirect the outputs. Predictable bundle outputs,
 * such as a state that grows by one per call, make each step visible in plain numbers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "coreml/MLModelError.hpp"
#include "sonwright/diarizer/lseend/LSEENDError.hpp"
#include "sonwright/diarizer/lseend/LSEENDInput.hpp"
#include "sonwright/diarizer/lseend/LSEENDModel.hpp"
#include "support/FunctionModel.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyLSEENDBundles.hpp"

namespace sonwright {
namespace {

using coreml::MLComputeUnits;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testsupport::ThrowsKind;
using testsupport::TinyLSEENDBundles;
using testsupport::valuesOf;
using testsupport::WhatIs;

// Bundles go into a folder owned by the fixture, and the same metadata_ sizes the bundle, the
// inputs and the expected values, so they agree unless a test works on a changed copy.
class LSEENDModelTest : public testing::Test {
protected:
    // The default probabilities echo the mel frame at the centre of each output frame, which lets
    // a test tell from a value which frame and band it came from.
    std::shared_ptr<LSEENDModel> load(TinyLSEENDBundles::Probs probs = TinyLSEENDBundles::Probs::centreFrames) {
        return std::make_shared<LSEENDModel>(TinyLSEENDBundles::write(folder_.path(), "Tiny", metadata_, probs),
                                             MLComputeUnits::cpuOnly);
    }

    // Band b of mel frame t holds 100 t + b.
    std::vector<float> rampFeatures() const {
        // One flat buffer, mel frame after mel frame, with the bands of a frame next to each
        // other.
        std::vector<float> features(static_cast<std::size_t>(metadata_.melFrames() * metadata_.nMels));
        for (std::size_t i = 0; i < features.size(); ++i) {
            // Integer division gives the frame and the remainder gives the band: index 2 × nMels +
            // 3 is frame 2, band 3, and holds 203.
            const auto t = static_cast<std::int64_t>(i) / metadata_.nMels;
            features[i] = static_cast<float>(100 * t + static_cast<std::int64_t>(i) % metadata_.nMels);
        }
        return features;
    }

    testsupport::TemporaryDirectory folder_;
    LSEENDMetadata metadata_ = TinyLSEENDBundles::metadata();
};

// Exact comparison is fine here, since the tests only produce small whole numbers, which floating
// point holds exactly.
bool stateHolds(const LSEENDState& state, double value) {
    for (const auto& array : state.arrays()) {
        for (const double element : valuesOf(*array)) {
            if (element != value) return false;
        }
    }
    return true;
}

TEST_F(LSEENDModelTest, ReadsItsGeometryFromTheBundle) {
    EXPECT_EQ(load()->metadata(), metadata_);
    // The same geometry spelled with snake-case keys such as n_heads must read back as equal
    // metadata. The outer json(...).dump() turns the configuration text into a quoted JSON string,
    // the form the entry has in a bundle.
    const auto snake = TinyLSEENDBundles::write(folder_.path(), "Snake", metadata_, TinyLSEENDBundles::Probs::voices,
                                                nlohmann::json(TinyLSEENDBundles::configText(metadata_, true)).dump());
    EXPECT_EQ(LSEENDModel(snake, MLComputeUnits::cpuOnly).metadata(), metadata_);
}

TEST_F(LSEENDModelTest, TheStateAdvancesInTheCallersArraysAndFollowsAReplacement) {
    const auto model = load();
    LSEENDInput input(metadata_);
    // Keeps the array handles, so that the later comparison is about identity and not about
    // contents.
    const auto arrays = input.state().arrays();
    input.loadInputs(rampFeatures(), std::vector<float>(3, 1.0f));
    model->predict(input);
    model->predict(input);
    EXPECT_EQ(input.state().arrays(), arrays);
    EXPECT_TRUE(stateHolds(input.state(), 2.0)) << "each call adds one, in place";

    // A replacement receives the next state; the old arrays keep what they held.
    LSEENDState replacement(metadata_);
    // Starts from a value the old state never had, so 11 can only come from one step on the
    // replacement.
    for (const auto& array : replacement.arrays()) array->fill(10.0);
    // A deep copy at 2, which must survive the replacement, the reset and the later predictions.
    const auto old = input.state().copy();
    // Wraps the six original arrays without copying them. If a prediction still wrote to them
    // after the swap, this state would no longer hold 2.
    LSEENDState detached(arrays[0], arrays[1], arrays[2], arrays[3], arrays[4], arrays[5]);
    input.setState(std::move(replacement));
    model->predict(input);
    EXPECT_TRUE(stateHolds(input.state(), 11.0));
    EXPECT_TRUE(stateHolds(detached, 2.0));
    // The output backing for the next decoder state has to be the array that feeds the current
    // one; this is what makes the state advance in place, and setState has to renew it.
    EXPECT_EQ(input.predictionOptions().outputBackings.at("dec_kv_new"), input.state().decRetKv());

    // Returns the current arrays to zero, so the next prediction gives 1 and not 12.
    input.resetState();
    EXPECT_TRUE(stateHolds(input.state(), 0.0));
    model->predict(input);
    EXPECT_TRUE(stateHolds(input.state(), 1.0));
    EXPECT_TRUE(stateHolds(old, 2.0));
}

TEST_F(LSEENDModelTest, WarmUpRowsAreLeftOut) {
    const auto model = load();
    LSEENDInput input(metadata_);
    const auto features = rampFeatures();
    // Output frame i is centred on mel frame contextSize + i × subsampling = 7 + 2 i, and
    // speaker s is its band s.
    auto row = [](int frame) {
        // Output frame 1 is centred on mel frame 9, so its row is 900, 901, 902, 903.
        const float base = static_cast<float>(100 * (7 + 2 * frame));
        return std::vector<float>{base, base + 1, base + 2, base + 3};
    };
    struct Case {
        std::int64_t warmup;
        std::vector<int> rows;
    };
    // There are three output frames. A warm-up of 3 or of 7 leaves no row, so a count beyond the
    // chunk gives an empty result and not a read past the end.
    for (const auto& [warmup, rows] : std::vector<Case>{{0, {0, 1, 2}}, {1, {1, 2}}, {2, {2}}, {3, {}}, {7, {}}}) {
        input.loadInputs(features, std::vector<float>(3, 1.0f), warmup);
        std::vector<float> expected;
        for (const int r : rows) {
            const auto values = row(r);
            expected.insert(expected.end(), values.begin(), values.end());
        }
        EXPECT_THAT(model->predict(input), ElementsAreArray(expected)) << "warm-up " << warmup;
    }
    // The first chunk of a stream: a warm-up of convDelay.
    input.loadInputs(features, std::vector<float>{0.0f, 1.0f, 1.0f});
    // No warm-up was passed, so it is counted from the mask, whose single zero gives 1.
    EXPECT_EQ(input.warmupFrames(), metadata_.convDelay);
    // Two of three frames remain with four speakers each: (3 - 1) × 4 = 8 values.
    EXPECT_EQ(model->predict(input).size(),
              static_cast<std::size_t>((metadata_.chunkSize - metadata_.convDelay) * metadata_.maxSpeakers));
}

TEST_F(LSEENDModelTest, TheInputOffersExactlyItsEightInputs) {
    LSEENDInput input(metadata_);
    EXPECT_THAT(input.featureNames(),
                testing::UnorderedElementsAre("features", "valid_mask", "enc_kv", "enc_scale", "enc_conv_cache",
                                              "cnn_window", "dec_kv", "dec_scale"));
    EXPECT_EQ(input.featureValue("features")->multiArrayValue(), input.melFeatures());
    EXPECT_EQ(input.featureValue("dec_scale")->multiArrayValue(), input.state().decRetScale());
    // Output names, a different letter case and the empty name give no value.
    for (const char* other : {"probs", "enc_kv_new", "Features", ""}) EXPECT_FALSE(input.featureValue(other)) << other;
    // One backing for the probabilities and one for each of the six state arrays.
    EXPECT_EQ(input.predictionOptions().outputBackings.size(), 7u);
    EXPECT_EQ(input.predictionOptions().outputBackings.at("probs"), input.outputProbs());
    EXPECT_EQ(input.outputProbs()->shape(), (coreml::MLMultiArray::Shape{1, 3, 4}));
    EXPECT_EQ(input.melFeatures()->shape(), (coreml::MLMultiArray::Shape{1, metadata_.melFrames(), metadata_.nMels}));
}

TEST_F(LSEENDModelTest, LoadInputsCountsTheMasksZerosClampsAndChecksSizes) {
    auto m = metadata_;
    // Twice the usual chunk, so that the mask has room for several zeros. The feature count below
    // is taken from the changed copy.
    m.chunkSize = 6;
    LSEENDInput input(m);
    const std::vector<float> features(static_cast<std::size_t>(m.melFrames() * m.nMels), 0.5f);
    input.loadInputs(features, std::vector<float>{0, 0, 0, 1, 1, 1});
    EXPECT_EQ(input.warmupFrames(), 3);
    EXPECT_EQ(valuesOf(*input.decoderMask()), (std::vector<double>{0, 0, 0, 1, 1, 1}));
    input.loadInputs(features, std::vector<float>(6, 1.0f), -2);
    EXPECT_EQ(input.warmupFrames(), 0) << "a negative warm-up would read before the output";
    // An explicit warm-up takes precedence over the mask, which has no zeros here, and is cut to
    // the chunk of 6.
    input.loadInputs(features, std::vector<float>(6, 1.0f), 9);
    EXPECT_EQ(input.warmupFrames(), 6);

    EXPECT_THAT([&] { input.loadInputs(features, std::vector<float>(5, 1.0f)); },
                ThrowsKind<LSEENDError>(LSEENDError::Kind::invalidInputSize,
                                        WhatIs(testing::Eq("Input size mismatch: new=5 expected=6"))));
    // One value too few. The trailing underscore is needed because short is a keyword.
    const std::vector<float> short_(features.size() - 1, 0.5f);
    const std::string expected =
        "Input size mismatch: new=" + std::to_string(short_.size()) + " expected=" + std::to_string(features.size());
    // The mask has the right size but holds zeros, so if it were copied before the features were
    // checked, the old ones in the decoder mask would be gone.
    EXPECT_THAT([&] { input.loadInputs(short_, std::vector<float>(6, 0.0f)); },
                ThrowsKind<LSEENDError>(LSEENDError::Kind::invalidInputSize, WhatIs(testing::Eq(expected))));
    EXPECT_EQ(testsupport::valuesOf(*input.decoderMask()), std::vector<double>(6, 1.0)) << "a refused call copies nothing";
    EXPECT_EQ(input.warmupFrames(), 6);
}

TEST_F(LSEENDModelTest, TheReadbackTakesRowStridesAndRefusesAnInnermostStrideOtherThanOne) {
    // Rows padded to 16 values, as aligned arrays are.
    auto padded = coreml::MLMultiArray::make({1, 3, 4}, coreml::MLMultiArrayDataType::float32, {48, 16, 1});
    // The index counts elements in row order and not storage positions, so the values run 0 to 11
    // across the padding.
    for (std::int64_t i = 0; i < 12; ++i) padded->setValue(i, static_cast<float>(i));
    // The value already present shows that the readback appends to the vector and does not clear
    // it.
    std::vector<float> out{-1.0f};
    // Skips one of three rows of four. The remaining rows begin at storage offsets 16 and 32 and
    // give 4 to 7 and 8 to 11, with no padding between them.
    LSEENDModel::readProbabilities(*padded, 1, 3, 4, out);
    EXPECT_THAT(out, ElementsAreArray({-1.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f, 10.0f, 11.0f}));

    // Neighbouring speakers lie two floats apart, so a row is not one contiguous run.
    auto strided = coreml::MLMultiArray::make({1, 3, 4}, coreml::MLMultiArrayDataType::float32, {24, 8, 2});
    const std::string message = "Probs innermost stride must be 1. CoreML model produced strides: [24, 8, 2].";
    EXPECT_THAT([&] { LSEENDModel::readProbabilities(*strided, 0, 3, 4, out); },
                ThrowsKind<LSEENDError>(LSEENDError::Kind::inferenceFailed, WhatIs(testing::Eq(message))));
}

TEST_F(LSEENDModelTest, ABundleWithoutAUsableConfigurationDoesNotLoad) {
    const auto p = TinyLSEENDBundles::Probs::centreFrames;
    // The first bundle has no configuration entry at all, and the second has a number where a
    // string is expected. Both count as having no configuration.
    for (const auto& bundle : {TinyLSEENDBundles::write(folder_.path(), "NoConfig", metadata_, p, std::nullopt, false),
                               TinyLSEENDBundles::write(folder_.path(), "NumberConfig", metadata_, p, "42")}) {
        EXPECT_THAT([&] { LSEENDModel(bundle, MLComputeUnits::cpuOnly); },
                    ThrowsKind<LSEENDError>(LSEENDError::Kind::initializationFailed,
                                            WhatIs(testing::Eq("No `config` found in model metadata"))));
    }
    // The outer string is well formed, but the object inside it breaks off after a comma. The JSON
    // library's own exception reaches the caller, not an LSEENDError.
    const auto broken = TinyLSEENDBundles::write(folder_.path(), "Broken", metadata_, p, "\"{\\\"chunkSize\\\": 3,\"");
    EXPECT_THROW(LSEENDModel(broken, MLComputeUnits::cpuOnly), nlohmann::json::parse_error);

    struct Case {
        const char* key;
        nlohmann::json value;
    };
    // Zero and negative values are not the only ones refused: 3 heads, a hop of 200, a subsampling
    // of 16 and the largest 64-bit layer count are rejected against this geometry too.
    for (const auto& [key, value] : std::vector<Case>{{"n_heads", 0}, {"n_heads", 3}, {"conv_delay", -1},
                                                      {"hop_length", 200}, {"subsampling", 16},
                                                      {"dec_n_layers", INT64_MAX}}) {
        // Starts again from the valid configuration in each round, so exactly one key is wrong.
        auto config = nlohmann::json::parse(TinyLSEENDBundles::configText(metadata_, true));
        config[key] = value;
        const auto bundle = TinyLSEENDBundles::write(folder_.path(), "Hostile", metadata_, p, nlohmann::json(config.dump()).dump());
        // Errors name the field and not the key, so n_heads with 0 must read "nHeads is 0".
        const std::string field = LSEENDMetadata::snakeToCamel(key);
        EXPECT_THAT([&] { LSEENDModel(bundle, MLComputeUnits::cpuOnly); },
                    ThrowsKind<LSEENDError>(LSEENDError::Kind::initializationFailed,
                                            WhatIs(HasSubstr(field + " is " + value.dump()))))
            << key;
    }
    // A path with no bundle fails in the Core ML layer, with that layer's error type.
    EXPECT_THROW(LSEENDModel(folder_.path() / "Missing.mlmodelc", MLComputeUnits::cpuOnly), coreml::MLModelError);
}

}  // namespace
}  // namespace sonwright
