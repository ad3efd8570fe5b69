// The Nemotron 3 graphs run one chunk: tiny bundles and packages in the real format through
// the model runtime, in-process models for the output-backing retry, and the local load's
// asset rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "coreml/Float16.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/diarizer/nemotron3/Nemotron3Error.hpp"
#include "sonwright/diarizer/nemotron3/Nemotron3Models.hpp"
#include "sonwright/diarizer/nemotron3/Nemotron3Types.hpp"
#include "support/LogCapture.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyNemotron3Models.hpp"

namespace sonwright::nemotron3_models_test {
namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using testsupport::ThrowsKind;
using testsupport::TinyNemotron3Models;
using testsupport::WhatIs;

std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

// The tiny graphs' speaker probabilities are the sigmoid of embedding values, so the tests work
// out expected predictions from the input features with this.
float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Mel features whose band b of mel frame m holds (b + 1) / 100 + m / 1000.
std::vector<float> rampFeatures(const Nemotron3Config& config) {
    // The array has the full chunk size even when a test declares fewer valid frames, since run()
    // and runSplit() require the whole chunk: 32 * 128 = 4,096 values in the small configuration.
    std::vector<float> features(at(config.chunkMelFrames() * 128));
    for (std::int64_t m = 0; m < config.chunkMelFrames(); ++m) {
        // Both the band and the frame enter the value, so a swapped axis shows in the results.
        // Band 5 of frame 3, for example, holds 0.06 + 0.003 = 0.063.
        for (std::int64_t b = 0; b < 128; ++b) features[at(m * 128 + b)] = float(b + 1) / 100 + float(m) / 1000;
    }
    return features;
}

// The chunk's embedding value of band b in encoder frame t: the mean over its 8 mel frames.
float meanOf(std::int64_t t, std::int64_t b) { return float(b + 1) / 100 + (float(t * 8) + 3.5f) / 1000; }

// Wraps an in-process model with the tiny assets. The projection is set for split configurations
// alone and stays empty for monolithic ones, as it does after a load from disk.
Nemotron3Models modelsOf(const Nemotron3Config& config, std::shared_ptr<coreml::MLModel> model) {
    std::optional<std::vector<float>> projection;
    if (config.splitGraph) projection = TinyNemotron3Models::projection();
    return Nemotron3Models(config, std::move(model), TinyNemotron3Models::silenceEmbedding(), std::move(projection), 0);
}

TEST(Nemotron3ModelsTest, ValidEncoderFramesAreTheMelFramesRoundedUp) {
    const auto config = TinyNemotron3Models::smallConfig();
    const auto models = modelsOf(config, TinyNemotron3Models::makeModel(config));
    const Nemotron3StreamingState state(config);
    const auto features = rampFeatures(config);
    // One encoder frame covers 8 mel frames and a part of one counts as whole: 9 mel frames give
    // 2. Zero gives 0, so an empty chunk is accepted.
    for (const auto& [melFrames, encoderFrames] : {std::pair{1, 1}, {8, 1}, {9, 2}, {0, 0}, {32, 4}}) {
        EXPECT_EQ(models.run(features, melFrames, state, config).chunkLength, encoderFrames) << melFrames;
    }
}

// Takes both graph kinds from files on disk through load() to the outputs. The tiny graphs compute
// simple means, so the expected values follow from the ramp features alone.
TEST(Nemotron3ModelsTest, BundlesRunThroughTheRuntimeAndReadBackEveryOutput) {
    testsupport::TemporaryDirectory folder;
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split ? "split" : "monolithic");
        const auto config = TinyNemotron3Models::smallConfig(split);
        const auto directory = folder.path() / (split ? "split" : "monolithic");
        TinyNemotron3Models::writeBundle(directory, config);
        TinyNemotron3Models::writeAssets(directory, config);
        const auto models = Nemotron3Models::load(config, directory, coreml::MLComputeUnits::cpuOnly);
        EXPECT_EQ(models.silenceEmbedding(), TinyNemotron3Models::silenceEmbedding());
        // The projection is loaded for the split graph only, because there the host computes the
        // embeddings before the model runs.
        EXPECT_EQ(models.preEncodeProjection().has_value(), split);
        EXPECT_GE(models.compilationDuration(), 0.0);

        const Nemotron3StreamingState state(config);
        const auto out = split ? models.runSplit(rampFeatures(config), 32, state, config)
                               : models.run(rampFeatures(config), 32, state, config);
        const auto p = config.packedFrames();
        ASSERT_EQ(out.predictions.size(), at(p * 8));
        ASSERT_EQ(out.highResPredictions.size(), at(p * 64));
        ASSERT_EQ(out.chunkEmbeddings.size(), at(config.chunkEncFrames() * 512));
        EXPECT_EQ(out.chunkLength, 4);
        for (std::int64_t t = 0; t < 4; ++t) {
            for (std::int64_t r = 0; r < 4; ++r) {
                // An embedding row of 512 values repeats the 128 band means four times, so band 5
                // is found at 5, 133, 261 and 389. In encoder frame 0 it is 0.06 + 0.0035 =
                // 0.0635.
                EXPECT_NEAR(out.chunkEmbeddings[at(t * 512 + r * 128 + 5)], meanOf(t, 5), 1e-5) << t;
            }
        }
        // The split graph packs the chunk's rows first (both memories are empty); the tiny
        // monolithic bundle places whole memories before them.
        const std::int64_t chunkRow = split ? 0 : config.spkcacheLen + config.fifoLen;
        EXPECT_NEAR(out.predictions[at(chunkRow * 8 + 2)], sigmoid(meanOf(0, 2)), 1e-5);
        if (split) {
            // Four chunk rows are valid with both memories empty, so packed row 4 is the first one
            // past them.
            EXPECT_EQ(out.predictions[at(4 * 8)], 0.0f) << "rows past the valid ones are masked";
        }
        // A high-resolution row has 64 values, 8 groups of 8 speakers, and the tiny graphs repeat
        // the row's prediction in each group. Value 70, for example, is in row 1 for speaker 6 and
        // equals prediction 1 * 8 + 6 = 14.
        for (std::int64_t i = 0; i < p * 64; ++i) {
            ASSERT_EQ(out.highResPredictions[at(i)], out.predictions[at((i / 64) * 8 + i % 8)]) << i;
        }
    }
}

TEST(Nemotron3ModelsTest, SplitInputsCarryTheBiasAndMaskOfTheValidRows) {
    const auto config = TinyNemotron3Models::smallConfig(true);
    auto controls = std::make_shared<testsupport::Nemotron3TestControls>();
    const auto models = modelsOf(config, TinyNemotron3Models::makeModel(config, controls));
    auto state = Nemotron3StreamingState(config);
    // The lengths are set by hand with no contents behind them, which is enough here: the bias,
    // the mask and the place of the chunk's rows follow from the lengths.
    state.spkcacheLength = 3;
    state.fifoLength = 2;
    const auto out = models.runSplit(rampFeatures(config), 12, state, config);  // V = 2
    EXPECT_EQ(out.chunkLength, 2);
    const auto p = config.packedFrames();
    std::vector<float> bias(at(p), -30000.0f), mask(at(p), 0.0f);
    // The valid rows are packed without gaps from the start: 3 + 2 memory rows and 2 chunk rows,
    // as 12 mel frames round up to 2 encoder frames. These 7 get a bias of 0 and a mask of 1; the
    // remaining rows keep the fill values from above.
    std::fill_n(bias.begin(), 7, 0.0f);
    std::fill_n(mask.begin(), 7, 1.0f);
    EXPECT_EQ(controls->lastAttentionBias(), bias);
    EXPECT_EQ(controls->lastOutputMask(), mask);
    // The host's projection gives the monolithic graph's embeddings, all T rows of them.
    for (std::int64_t t = 0; t < config.chunkEncFrames(); ++t) {
        // Index 300 lies in the third repeat of the 128 bands, at band 44. The loop runs over all
        // 4 rows although 2 are valid, because the projection covers the whole chunk and
        // chunkLength tells the caller how many rows count.
        EXPECT_NEAR(out.chunkEmbeddings[at(t * 512 + 300)], meanOf(t, 300 % 128), 1e-5);
    }
    EXPECT_NEAR(out.predictions[at(5 * 8)], sigmoid(meanOf(0, 0)), 1e-5) << "first chunk row after 3 + 2 memory rows";
}

TEST(Nemotron3ModelsTest, AModelPackageIsCompiledOnLoad) {
    testsupport::TemporaryDirectory folder;
    const auto config = TinyNemotron3Models::smallConfig();
    // The folder gets a package and no compiled bundle, so load() has to fall back to the package
    // and compile it before the first run.
    TinyNemotron3Models::writePackage(folder.path(), config);
    TinyNemotron3Models::writeAssets(folder.path(), config);
    const auto models = Nemotron3Models::load(config, folder.path());
    const auto out = models.run(rampFeatures(config), 32, Nemotron3StreamingState(config), config);
    EXPECT_EQ(out.chunkEmbeddings.size(), at(4 * 512));
}

// The cases share two folders and run in order, each prepare() building on what the earlier ones
// left, so they cannot be reordered freely. Folder one gets no assets at first; its cases write
// the silence file themselves.
TEST(Nemotron3ModelsTest, LocalLoadsRefuseMissingOrMisshapenFiles) {
    testsupport::TemporaryDirectory folder;
    const auto monolithic = TinyNemotron3Models::smallConfig();
    const auto split = TinyNemotron3Models::smallConfig(true);
    const auto one = folder.path() / "monolithic", two = folder.path() / "split";
    TinyNemotron3Models::writeBundle(one, monolithic);
    TinyNemotron3Models::writeBundle(two, split);
    TinyNemotron3Models::writeAssets(two, split);
    struct Case {
        const char* name;
        // The configuration and folder are references to the locals above, and the prepare
        // functions capture them by reference too, so the table is valid within this test only.
        const Nemotron3Config& config;
        const fs::path& dir;
        std::function<void()> prepare;
        std::string text;
    };
    const Case cases[] = {
        {"silence of 511 floats", monolithic, one,
         [&] { TinyNemotron3Models::writeFloats(one / "learnable_sil_emb.bin", std::vector<float>(511, 0.5f)); },
         "learnable_sil_emb.bin has 511 floats, expected 512"},
        {"empty silence", monolithic, one, [&] { TinyNemotron3Models::writeFloats(one / "learnable_sil_emb.bin", {}); },
         "learnable_sil_emb.bin has 0 floats, expected 512"},
        {"no silence", monolithic, one, [&] { fs::remove(one / "learnable_sil_emb.bin"); },
         "Missing learnable_sil_emb.bin in " + one.string()},
        {"projection 4 bytes short", split, two, [&] { fs::resize_file(two / "pre_encode_proj_t.bin", 2'097'148); },
         "Split-graph mode requires pre_encode_proj_t.bin ([1024,512] fp32) in " + two.string()},
        {"no projection", split, two, [&] { fs::remove(two / "pre_encode_proj_t.bin"); },
         "Split-graph mode requires pre_encode_proj_t.bin ([1024,512] fp32) in " + two.string()},
        {"neither bundle nor package", split, two,
         [&] {
             // The cases before have damaged and removed the projection. Writing the assets again
             // leaves the absent graph as the one reason for the failure.
             TinyNemotron3Models::writeAssets(two, split);
             // A compiled bundle is a folder, hence remove_all().
             fs::remove_all(two / split.modelFileName);
         },
         "Neither Nemotron3Diarizer_tiny.mlmodelc nor its .mlpackage found at " + two.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        // The message is matched by its ending, which leaves room for the general text that the
        // error puts in front.
        EXPECT_THAT([&] { Nemotron3Models::load(c.config, c.dir); },
                    ThrowsKind<Nemotron3Error>(Nemotron3Error::Kind::modelLoadFailed,
                                               WhatIs(testing::EndsWith(c.text))));
    }
}

TEST(Nemotron3ModelsTest, RunSplitOnAMonolithicConfigurationIsRefused) {
    const auto config = TinyNemotron3Models::smallConfig();
    const auto models = modelsOf(config, TinyNemotron3Models::makeModel(config));
    // The whole message is compared here, including the prefix that invalidState adds. The
    // features and the length are valid, so the configuration is the sole reason for the refusal.
    EXPECT_THAT([&] { models.runSplit(rampFeatures(config), 32, Nemotron3StreamingState(config), config); },
                ThrowsKind<Nemotron3Error>(Nemotron3Error::Kind::invalidState,
                                           WhatIs(testing::Eq("Invalid Nemotron 3 diarization state: runSplit called "
                                                              "on a non-split configuration"))));
}

TEST(Nemotron3ModelsTest, RejectedBackingsAreDroppedOnceForEveryCopy) {
    const auto& config = Nemotron3Config::fast();
    auto controls = std::make_shared<testsupport::Nemotron3TestControls>();
    // The model turns down the first prediction that comes with output backings, which makes run()
    // repeat it without them.
    controls->rejectBackings = 1;
    testsupport::LogCapture log;
    const auto models = modelsOf(config, TinyNemotron3Models::makeModel(config, controls));
    // The copy is made before the rejection, so it learns of it only if copies share that
    // knowledge instead of each holding its own.
    const auto copy = models;
    const Nemotron3StreamingState state(config);
    const auto features = rampFeatures(config);
    const auto first = models.run(features, 104, state, config);
    EXPECT_EQ(first.predictions.size(), at(317 * 8));
    // The log line is checked in two parts because the text between the brackets is the reason for
    // the rejection.
    EXPECT_TRUE(log.contains("Output backings rejected (", "Nemotron3Models"));
    EXPECT_TRUE(log.contains("); retrying without them", "Nemotron3Models"));
    log.clear();

    const auto second = copy.run(features, 104, state, config);
    EXPECT_EQ(second.predictions, first.predictions);
    // One attempt with backings fails; the retry and the copy's run then make two without. A
    // second attempt with backings would mean that the copy had not taken over the result of the
    // first.
    EXPECT_EQ(controls->predictionsWithBackings, 1);
    EXPECT_EQ(controls->predictionsWithoutBackings, 2);
    EXPECT_FALSE(log.contains("Output backings rejected"));
}

TEST(Nemotron3ModelsTest, BackingsTakeTheDeclaredTypeOrHalfPrecision) {
    // An output without a declared type gets a half-precision array, while a declared type is
    // taken as it is.
    EXPECT_EQ(Nemotron3Models::outputBacking(std::nullopt, {1, 2, 8})->dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(Nemotron3Models::outputBacking(MLMultiArrayDataType::float32, {1, 2, 8})->dataType(),
              MLMultiArrayDataType::float32);
    testsupport::TemporaryDirectory folder;
    const auto config = TinyNemotron3Models::smallConfig();
    const auto model = coreml::MLModel::load(TinyNemotron3Models::writeBundle(folder.path(), config));
    // Here the type comes from the loaded model's own description of the output. An output name
    // the model does not have is handled like one without a declared type.
    EXPECT_EQ(Nemotron3Models::outputBacking(*model, "speaker_preds", {1, 28, 8})->dataType(),
              MLMultiArrayDataType::float32);
    EXPECT_EQ(Nemotron3Models::outputBacking(*model, "no_such_output", {1})->dataType(), MLMultiArrayDataType::float16);
}

// Covers how floats() turns an array of some layout into a dense list in row order: padded rows, a
// column-major layout and integer values.
TEST(Nemotron3ModelsTest, ReadbackSkipsTheGapsBetweenRows) {
    // [1, 317, 8] with rows padded to 16 values, in both float widths, and a layout with a
    // column stride that is read element by element.
    const std::vector<std::int64_t> shape{1, 317, 8};
    // The values are eighths between -3 and 9, which half precision holds exactly, so both widths
    // can be compared for equality. The period of 97 does not fit the row width, so reading a gap
    // or the wrong row gives different values.
    const auto expected = [](std::int64_t i) { return float(i % 97) / 8 - 3; };
    for (const auto type : {MLMultiArrayDataType::float16, MLMultiArrayDataType::float32}) {
        // The stride of 16 leaves 8 unused places after the 8 values of a row. A straight copy of
        // the first 2,536 places would take them in.
        auto array = MLMultiArray::make(shape, type, {317 * 16, 16, 1});
        // setValue() counts in row order and not in storage order, so the same index applies to
        // the array and to the list read back.
        for (std::int64_t i = 0; i < 317 * 8; ++i) array->setValue(i, expected(i));
        const auto values = Nemotron3Models::floats(*array);
        ASSERT_EQ(values.size(), 2536u);
        for (std::int64_t i = 0; i < 2536; ++i) ASSERT_EQ(values[at(i)], expected(i)) << i;
    }
    // Strides of 1 and 3 put element (r, c) at r + 3c: element (0, 1), the second in row order, is
    // stored at place 3. The result must still count up from 0 to 11.
    auto columnMajor = MLMultiArray::make({3, 4}, MLMultiArrayDataType::float32, {1, 3});
    for (std::int64_t i = 0; i < 12; ++i) columnMajor->setValue(i, float(i));
    EXPECT_EQ(Nemotron3Models::floats(*columnMajor), (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    auto ints = MLMultiArray::make({2, 2, 3}, MLMultiArrayDataType::int32);
    for (std::int64_t i = 0; i < 12; ++i) ints->setValue(i, i);
    // Integer arrays are converted to float instead of being refused.
    EXPECT_EQ(Nemotron3Models::floats(*ints)[11], 11.0f);
}

TEST(Nemotron3ModelsTest, ChunksThatDoNotFitAreRefusedBeforeTheModelRuns) {
    const auto config = TinyNemotron3Models::smallConfig(true);
    auto controls = std::make_shared<testsupport::Nemotron3TestControls>();
    const auto models = modelsOf(config, TinyNemotron3Models::makeModel(config, controls));
    const Nemotron3StreamingState state(config);
    const auto features = rampFeatures(config);
    // One value less than 32 * 128, the smallest shortfall the size check has to catch.
    const std::vector<float> shortFeatures(features.begin(), features.end() - 1);
    EXPECT_THAT([&] { models.runSplit(shortFeatures, 32, state, config); },
                ThrowsKind<Nemotron3Error>(Nemotron3Error::Kind::invalidState,
                                           WhatIs(testing::HasSubstr("chunk features hold 4095 values, expected 4096"))));
    // The features are complete here, so the length alone is at fault: 32 is the last one accepted
    // and 33 the first one refused.
    EXPECT_THAT([&] { models.runSplit(features, 33, state, config); },
                ThrowsKind<Nemotron3Error>(Nemotron3Error::Kind::invalidState,
                                           WhatIs(testing::HasSubstr("chunk length 33 is outside 0 to 32"))));
    // Neither kind of prediction was counted, so both refusals came before the model was called.
    EXPECT_EQ(controls->predictionsWithBackings + controls->predictionsWithoutBackings, 0);
}

}  // namespace
}  // namespace sonwright::nemotron3_models_test
