// The StyleTTS2 model store and stage pipeline on tiny stage bundles run through the runtime:
// bucket choice, compute units, loading failures, the host glue between the stages and the
// refusal of inputs and outputs of the wrong size.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "coreml/MLModel.hpp"
#include "coreml/MLModelConfiguration.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/tts/styletts2/StyleTTS2Error.hpp"
#include "sonwright/tts/styletts2/StyleTTS2GlueOps.hpp"
#include "sonwright/tts/styletts2/StyleTTS2ModelStore.hpp"
#include "sonwright/tts/styletts2/StyleTTS2NoiseSource.hpp"
#include "sonwright/tts/styletts2/StyleTTS2Synthesizer.hpp"
#include "support/FunctionModel.hpp"
#include "support/LogCapture.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinyStyleTTS2Bundles.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using Kind = StyleTTS2Error::Kind;
using testsupport::ThrowsKind;
using testsupport::WhatIs;
using Model = StyleTTS2ModelStore::Model;

// The element count is the product of the dimensions, so an empty shape gives one element and a
// dimension of 0 gives none.
std::shared_ptr<coreml::MLMultiArray> zeros(coreml::MLMultiArray::Shape shape) {
    std::size_t count = 1;
    for (const auto d : shape) count *= static_cast<std::size_t>(d);
    return testsupport::arrayOf(std::move(shape), std::vector<double>(count, 0.0));
}

// The bundles on disk are shared by the whole suite, while `log_` belongs to the fixture object
// that GoogleTest builds anew for each test. A test that deletes or changes bundles must therefore
// work on its own copy, but it can count on a log without lines from earlier tests.
class StyleTTS2PipelineTest : public ::testing::Test {
protected:
    // Runs once before the suite's first test, so the tiny bundles are written a single time. The
    // store gets the directory above `styletts2` as its root, which is why the bundles go into
    // that subfolder.
    static void SetUpTestSuite() {
        repo_ = new testsupport::TemporaryDirectory;
        testsupport::TinyStyleTTS2Bundles::writeAll(repo_->path() / "styletts2");
    }
    static void TearDownTestSuite() { delete repo_; }

    // A loaded store over the shared bundles, with some bundles replaced by in-process models.
    std::shared_ptr<StyleTTS2ModelStore> store(std::map<std::string, Model> replaced = {},
                                               MLComputeUnits units = MLComputeUnits::cpuOnly) {
        // The loader holds its own copy of `replaced`, because the store keeps calling it after
        // this method has returned, for instance when a bucket model is first needed. Keys are
        // bundle file names such as `bert_fp16.mlmodelc`; a name that is not in the map loads from
        // disk.
        auto result = std::make_shared<StyleTTS2ModelStore>(
            repo_->path(), units, [replaced](const fs::path& bundle, const coreml::MLModelConfiguration& configuration) {
                const auto found = replaced.find(bundle.filename().string());
                return found != replaced.end() ? found->second : coreml::MLModel::load(bundle, configuration);
            });
        // The stage accessors throw `notInitialized` until this has run, so tests that take their
        // store from here can use them at once. The bucket models are not part of this step and
        // load on first use.
        result->loadIfNeeded();
        return result;
    }

    static std::vector<float> mel(std::int64_t frames, float value) {
        // A mel holds 80 values per frame, so 3 frames make 240 values. The synthesizer checks its
        // input against the same product.
        return std::vector<float>(static_cast<std::size_t>(80 * frames), value);
    }

    static testsupport::TemporaryDirectory* repo_;
    testsupport::LogCapture log_;
};

testsupport::TemporaryDirectory* StyleTTS2PipelineTest::repo_ = nullptr;

TEST_F(StyleTTS2PipelineTest, TokenCountsPickTheDefaultOrTheSmallestBucket) {
    auto loaded = store();
    struct Case {
        int tokens;
        int bucket;  // 0: the default model
    };
    // The counts sit on both sides of each limit: 57 is the last that fits the default model, 58
    // moves to the 64 bucket, and 64, 128 and 256 still fit the bucket of their own size while one
    // token more moves on.
    for (const auto& [tokens, bucket] : std::vector<Case>{{57, 0}, {58, 64}, {64, 64}, {65, 128}, {128, 128}, {129, 256}, {256, 256}}) {
        SCOPED_TRACE(tokens);
        const auto bert = loaded->bertModel(tokens);
        const auto sampler = loaded->samplerModel(tokens);
        if (bucket == 0) {
            EXPECT_EQ(bert, loaded->bert());
            EXPECT_EQ(sampler, loaded->fusedDiffusionSampler());
        } else {
            EXPECT_EQ(StyleTTS2ModelStore::resolveBucket(tokens), bucket);
            EXPECT_NE(bert, loaded->bert());
            // The token axis is in a different place in the two models: last in the first BERT
            // input, but index 1 in the sampler's `embedding`, where the feature channels come
            // after it.
            EXPECT_EQ(bert->modelDescription().inputs.front().multiArrayConstraint->shape.back(), bucket);
            EXPECT_EQ(sampler->modelDescription().input("embedding")->multiArrayConstraint->shape[1], bucket);
        }
    }
    // `resolveBucket` knows only the buckets and not the default model, so even 0 tokens give the
    // smallest bucket, 64. Choosing the default for short inputs is done by `bertModel` and
    // `samplerModel`.
    EXPECT_EQ(StyleTTS2ModelStore::resolveBucket(0), 64);
    EXPECT_THAT([&] { loaded->bertModel(257); },
                ThrowsKind<StyleTTS2Error>(Kind::noBucketAvailable,
                                           WhatIs("No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).")));

    // A bucket already loaded loads nothing more.
    log_.clear();
    // Both 100 and 128 resolve to the 128 bucket, which the loop above has already loaded for 65
    // tokens. The log is cleared first because those earlier loads would otherwise satisfy the
    // search for a load line.
    const auto again = loaded->bertModel(100);
    EXPECT_EQ(again, loaded->bertModel(128));
    EXPECT_FALSE(log_.contains("Loaded "));
}

TEST_F(StyleTTS2PipelineTest, StagesRunOnTheirOwnComputeUnitsUnlessTheStoreIsCpuOnly) {
    // These are the units expected when the store is asked for `all`. The token buckets have no
    // entry here, and the check below expects `all` for them.
    const std::map<std::string, MLComputeUnits> stageUnits = {
        {"text_encoder_fp16.mlmodelc", MLComputeUnits::cpuOnly},
        {"bert_fp16.mlmodelc", MLComputeUnits::all},
        {"ref_encoder_fp16.mlmodelc", MLComputeUnits::cpuAndGPU},
        {"fused_diffusion_sampler_fp16.mlmodelc", MLComputeUnits::all},
        {"duration_predictor_fp16.mlmodelc", MLComputeUnits::cpuOnly},
        {"fused_f0n_har_source.mlmodelc", MLComputeUnits::cpuOnly},
        {"decoder_pre_fp16.mlmodelc", MLComputeUnits::cpuAndNeuralEngine},
        {"decoder_upsample_fp16.mlmodelc", MLComputeUnits::cpuOnly},
    };
    for (const auto requested : {MLComputeUnits::cpuOnly, MLComputeUnits::all}) {
        SCOPED_TRACE(coreml::computeUnitsName(requested));
        std::map<std::string, MLComputeUnits> recorded;
        StyleTTS2ModelStore recording(repo_->path(), requested,
                                      [&recorded](const fs::path& bundle, const coreml::MLModelConfiguration& configuration) {
                                          // Keyed by file name, so a bundle loaded twice still
                                          // counts once and the size below is the number of
                                          // distinct bundles.
                                          recorded[bundle.filename().string()] = configuration.computeUnits;
                                          return coreml::MLModel::load(bundle, configuration);
                                      });
        recording.loadIfNeeded();
        // Bucket models load only when asked for, so each one has to be requested here for the
        // loader to see its configuration.
        for (const int bucket : {64, 128, 256}) {
            recording.bertModel(bucket);
            recording.samplerModel(bucket);
        }
        // Eight default stages plus three buckets for each of BERT and the sampler make 14.
        // Without this count, a bundle that never loaded would go unnoticed, since the loop checks
        // only what was recorded.
        ASSERT_EQ(recorded.size(), 14U);
        for (const auto& [file, units] : recorded) {
            SCOPED_TRACE(file);
            const auto stage = stageUnits.find(file);
            // A request for `cpuOnly` overrides every stage's own choice. Otherwise a stage found
            // in the table keeps its units, and a bucket bundle falls through to `all`.
            const auto expected = requested == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly
                                  : stage != stageUnits.end()          ? stage->second
                                                                       : MLComputeUnits::all;
            EXPECT_EQ(units, expected);
        }
    }
}

TEST_F(StyleTTS2PipelineTest, LoadingHappensOnceAndAMissingStageStopsIt) {
    testsupport::TemporaryDirectory root;
    const auto repo = root.path() / "styletts2";
    // The test deletes bundles, so it works on a private copy and leaves the shared ones whole for
    // the other tests.
    fs::copy(repo_->path() / "styletts2", repo, fs::copy_options::recursive);

    // The downloader finds all eight; the first decoder half disappears while the others load.
    StyleTTS2ModelStore failing(root.path(), MLComputeUnits::cpuOnly,
                                [&](const fs::path& bundle, const coreml::MLModelConfiguration& configuration) {
                                    // The deletion happens inside the loader, after the check for
                                    // all eight bundles has passed and before the store reaches
                                    // `decoder_pre`. Deleting it earlier would let that first
                                    // check notice the gap instead of the loading step this test
                                    // is after.
                                    if (bundle.filename() == "fused_f0n_har_source.mlmodelc") {
                                        fs::remove_all(repo / "decoder_pre_fp16.mlmodelc");
                                    }
                                    return coreml::MLModel::load(bundle, configuration);
                                });
    EXPECT_THAT([&] { failing.loadIfNeeded(); },
                ThrowsKind<StyleTTS2Error>(Kind::modelFileNotFound,
                                           WhatIs("StyleTTS2 model file not found: decoder_pre_fp16.mlmodelc")));
    EXPECT_NE(failing.fusedF0nHarSource(), nullptr);  // the six stages before it stay loaded
    // Neither decoder half is available: the first was missing, and loading stopped there without
    // going on to the second.
    EXPECT_THAT([&] { failing.decoderPre(); }, ThrowsKind<StyleTTS2Error>(Kind::notInitialized));
    EXPECT_THAT([&] { failing.decoderUpsample(); }, ThrowsKind<StyleTTS2Error>(Kind::notInitialized));

    // A loaded store does not look at the disk again.
    testsupport::TinyStyleTTS2Bundles::writeDefaultModels(repo);
    StyleTTS2ModelStore loaded(root.path(), MLComputeUnits::cpuOnly);
    loaded.loadIfNeeded();
    // With the whole folder gone, a second load that went to the disk would fail, and a repeated
    // load would write log lines. The zero count below rules out both.
    fs::remove_all(repo);
    log_.clear();
    loaded.loadIfNeeded();
    EXPECT_EQ(log_.count(), 0U);
    EXPECT_EQ(loaded.repoDir(), repo);

    loaded.unload();
    EXPECT_THAT([&] { loaded.textEncoder(); }, ThrowsKind<StyleTTS2Error>(Kind::notInitialized));
    // Ten tokens take the default model's path and the 100 tokens below take the bucket path. Both
    // must refuse on a store that is not loaded, rather than loading a bucket on demand.
    EXPECT_THAT([&] { loaded.bertModel(10); }, ThrowsKind<StyleTTS2Error>(Kind::notInitialized));
    StyleTTS2ModelStore fresh(root.path(), MLComputeUnits::cpuOnly);
    EXPECT_THAT([&] { fresh.bertModel(100); }, ThrowsKind<StyleTTS2Error>(Kind::notInitialized));
    EXPECT_THAT([&] { fresh.repoDir(); }, ThrowsKind<StyleTTS2Error>(Kind::notInitialized));
}

TEST(StyleTTS2ExpansionTest, CopyingTokenColumnsEqualsTheShiftedAlignedProduct) {
    const std::vector<std::int64_t> durations = {2, 0, 3, 1};
    // The durations lay the tokens out as 0, 0, 2, 2, 2, 3. Moving everything one frame later and
    // repeating the first frame gives 0, 0, 0, 2, 2, 2, so token 1 has no frame and the single
    // frame of token 3 drops off the end.
    EXPECT_THAT(StyleTTS2GlueOps::shiftedFrameTokens(durations), testing::ElementsAre(0, 0, 0, 2, 2, 2));
    EXPECT_TRUE(StyleTTS2GlueOps::shiftedFrameTokens({0, 0}).empty());
    const auto frameTokens = StyleTTS2GlueOps::shiftedFrameTokens(durations);
    const auto alignment = StyleTTS2GlueOps::buildAlignmentMatrix(durations);
    std::vector<float> features(3 * 4);  // 3 channels × 4 tokens
    // Multiples of 0.25 from -1 to 1.75 are exact in float, and the alignment holds only zeros and
    // ones. The matrix product is therefore exact too, and the vectors can be compared without a
    // tolerance.
    for (std::size_t i = 0; i < features.size(); ++i) features[i] = 0.25F * static_cast<float>(i) - 1.0F;
    const auto product = StyleTTS2GlueOps::hifiganShift(
        StyleTTS2GlueOps::matmulAligned(features, 3, 4, alignment.matrix, alignment.totalFrames), 3, alignment.totalFrames);
    // The flag tells how the features are laid out: false for channels × tokens, true for tokens ×
    // channels. The result is channels × frames in both cases.
    EXPECT_EQ(StyleTTS2GlueOps::expandToFrames(features, 3, 4, false, frameTokens), product);
    const auto tokenMajor = StyleTTS2GlueOps::transposeLast2D(features, 3, 4);
    EXPECT_EQ(StyleTTS2GlueOps::expandToFrames(tokenMajor, 3, 4, true, frameTokens), product);

    // A non-finite feature stays in its own token's frames.
    features[2] = std::numeric_limits<float>::infinity();  // channel 0, token 2
    // A real matrix product would compute infinity times 0 for the frames of other tokens and
    // spread NaN over the whole channel. Copying columns keeps frame 0, which belongs to token 0,
    // finite, and puts the infinity in frame 3, the first one of token 2.
    const auto expanded = StyleTTS2GlueOps::expandToFrames(features, 3, 4, false, frameTokens);
    EXPECT_EQ(expanded[0], features[0]);
    EXPECT_TRUE(std::isinf(expanded[3]));
    // Token 4 is one past the last of the four columns, so following it would read outside the
    // channel.
    EXPECT_THAT([&] { StyleTTS2GlueOps::expandToFrames(features, 3, 4, false, {4}); },
                ThrowsKind<StyleTTS2Error>(Kind::invalidTensorShape));
}

TEST_F(StyleTTS2PipelineTest, BertPadsToTheModelsAxisAndHandsOnOnlyTheRealColumns) {
    const StyleTTS2Synthesizer synthesizer(store());
    const auto bert = synthesizer.runBert({7, 8, 9}, 3, 57);
    // The output keeps the full padded axis of 57 positions with 3 values each, although only
    // three ids went in. The loop shows that padding is id 0 with mask 0.
    ASSERT_EQ(bert.bertDur.size(), 57U * 3);
    for (std::size_t position = 0; position < 57; ++position) {
        const float token = position < 3 ? 7.0F + static_cast<float>(position) : 0.0F;
        const float mask = position < 3 ? 1.0F : 0.0F;
        EXPECT_EQ(bert.bertDur[position * 3], token) << position;
        EXPECT_EQ(bert.bertDur[position * 3 + 1], mask) << position;
    }
    EXPECT_EQ(bert.dEnChannels, 4);
    // `dEn` is channels × tokens with the padding columns cut away: 4 × 3 values, not 4 × 57. The
    // first two channels carry the ids and the last two the mask.
    EXPECT_THAT(bert.dEn, testing::ElementsAre(7, 8, 9, 7, 8, 9, 1, 1, 1, 1, 1, 1));
}

TEST_F(StyleTTS2PipelineTest, TheSamplerNoiseFollowsTheSeed) {
    const StyleTTS2Synthesizer synthesizer(store());
    // With the embedding and the reference style all zero, the tiny sampler's output depends on
    // the noise alone and can be compared with the generator directly.
    const std::vector<float> bertDur(57 * 3, 0.0F);
    const std::vector<float> silentStyle(256, 0.0F);
    const auto sample = [&](std::uint64_t seed) {
        return synthesizer.runFusedSampler(bertDur, 3, 57, silentStyle, seed, 10);
    };
    StyleTTS2NoiseSource noise(StyleTTS2NoiseSource::defaultSeed);
    // Both arrays come from one stream, so the order matters: the 256 starting values are drawn
    // first and the 1024 auxiliary ones after them. These are four blocks of 256, and the modulo
    // adds one value from each block to every output.
    auto expected = noise.nextGaussianArray(256);
    const auto aux = noise.nextGaussianArray(1024);
    for (std::size_t i = 0; i < 1024; ++i) expected[i % 256] += aux[i];
    // Seed 0 selects the default seed, as the comparison with `defaultSeed` below confirms.
    const auto fixed = sample(0);
    ASSERT_EQ(fixed.size(), 256U);
    for (std::size_t i = 0; i < 256; ++i) EXPECT_NEAR(fixed[i], expected[i], 1e-5) << i;
    EXPECT_EQ(sample(StyleTTS2NoiseSource::defaultSeed), fixed);
    // Repeating a seed on the same synthesizer gives the same style, so no generator state carries
    // over from one call to the next.
    EXPECT_EQ(sample(42), sample(42));
    EXPECT_NE(sample(42), sample(43));
}

TEST_F(StyleTTS2PipelineTest, TheStagesChainIntoShiftedAlignedFeaturesAndBlendedStyles) {
    auto loaded = store();
    const StyleTTS2Synthesizer synthesizer(loaded);
    const std::vector<std::int32_t> ids = {0, 5, 9};
    const auto reference = mel(3, 0.5F);
    // The same ids and seed as in the `synthesize` calls below give the style the sampler predicts
    // inside them. The reference style is taken as 0.5 throughout, matching the constant mel.
    const auto sPred = synthesizer.runFusedSampler(synthesizer.runBert(ids, 3, 57).bertDur, 3, 57,
                                                   std::vector<float>(256, 0.5F), 11, 3);

    // Three tokens of two frames: F = 6. The waveform is the harmonic source (the aligned
    // features, one frame late, tiled twice), the style energy and the start of the decoder style.
    for (const float weight : {0.0F, 1.0F}) {
        SCOPED_TRACE(weight);
        log_.clear();
        const auto samples = synthesizer.synthesize(ids, reference, 3, weight, weight, 11);
        // Each of the first two parts is 2 × 6 = 12 samples, and the decoder style adds 128. From
        // these 152 the tail trim takes 50, which leaves 102 samples, the last 78 of them style
        // values.
        ASSERT_EQ(samples.size(), 4U * 6 + 128 - 50);
        EXPECT_TRUE(log_.contains("StyleTTS2 alignment: 3 tokens → 6 frames"));
        const std::vector<float> harmonic(samples.begin(), samples.begin() + 12);
        // The values 1, 6 and 10 stand for the ids 0, 5 and 9. Two frames each would read 1, 1, 6,
        // 6, 10, 10; the shift by one frame makes it 1, 1, 1, 6, 6, 10, and the tiling repeats
        // that row.
        EXPECT_THAT(harmonic, testing::ElementsAre(1, 1, 1, 6, 6, 10, 1, 1, 1, 6, 6, 10));
        float energy = 0;
        // The energy sums the upper half of the blended style, entries 128 to 255, while the
        // samples from index 24 on show the lower half. Adding up 128 floats also needs the wider
        // tolerance.
        for (std::size_t i = 128; i < 256; ++i) energy += weight * sPred[i] + (1 - weight) * 0.5F;
        EXPECT_NEAR(samples[12], energy, 1e-3);
        for (std::size_t i = 0; i < 128 - 50; ++i) {
            EXPECT_NEAR(samples[24 + i], weight * sPred[i] + (1 - weight) * 0.5F, 1e-5) << i;
        }
    }

    // 58 ids run on the 64-token bucket.
    log_.clear();
    const auto longer = synthesizer.synthesize(std::vector<std::int32_t>(58, 4), reference, 3, 0.3F, 0.7F, 1);
    // 58 tokens of two frames each are 116 frames, so the frame count follows the real tokens and
    // not the 64 positions of the bucket.
    EXPECT_EQ(longer.size(), 4U * 116 + 128 - 50);
    EXPECT_TRUE(log_.contains("Loaded bert_fp16_t64.mlmodelc"));
    EXPECT_TRUE(log_.contains("Loaded fused_diffusion_sampler_fp16_t64.mlmodelc"));
}

TEST_F(StyleTTS2PipelineTest, TooManyTokensFailBeforeAnyModelRuns) {
    // An empty store: any model lookup would fail with notInitialized instead.
    const StyleTTS2Synthesizer synthesizer(std::make_shared<StyleTTS2ModelStore>(repo_->path(), MLComputeUnits::cpuOnly));
    EXPECT_THAT([&] { synthesizer.synthesize(std::vector<std::int32_t>(257, 1), mel(2, 0), 2, 0.3F, 0.7F, 0); },
                ThrowsKind<StyleTTS2Error>(Kind::noBucketAvailable,
                                           WhatIs("No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).")));
    // Two tokens pass the length check and reach the empty store, which shows that the error above
    // really came before any model lookup.
    EXPECT_THAT([&] { synthesizer.synthesize({1, 2}, mel(2, 0), 2, 0.3F, 0.7F, 0); },
                ThrowsKind<StyleTTS2Error>(Kind::notInitialized));
}

TEST_F(StyleTTS2PipelineTest, TheTailTrimCutsFiftySamples) {
    // A waveform of exactly 50 samples leaves nothing, 51 leaves one, and one shorter than the
    // trim gives an empty result instead of a negative length.
    for (const auto& [length, kept] : std::vector<std::pair<int, std::size_t>>{{50, 0}, {51, 1}, {20, 0}}) {
        SCOPED_TRACE(length);
        const auto decoder = testsupport::makeConstantModel(
            {{"waveform", testsupport::arrayOf({1, length}, std::vector<double>(static_cast<std::size_t>(length), 0.25))}});
        const StyleTTS2Synthesizer synthesizer(store({{"decoder_upsample_fp16.mlmodelc", decoder}}));
        const auto samples = synthesizer.synthesize({1, 2}, mel(1, 0), 1, 0.3F, 0.7F, 0);
        EXPECT_EQ(samples.size(), kept);
        if (kept == 1) {
            EXPECT_EQ(samples[0], 0.25F);
        }
    }
}

TEST_F(StyleTTS2PipelineTest, WrongSizesAreRefusedNamingWhatWasWrong) {
    const auto bertWith = [](std::vector<std::string> outputs, coreml::MLMultiArray::Shape dEnShape) {
        coreml::MLDictionaryFeatureProvider::Dictionary arrays{{outputs[0], zeros({1, 57, 3})}, {outputs[1], zeros(dEnShape)}};
        for (std::size_t i = 2; i < outputs.size(); ++i) arrays.emplace(outputs[i], zeros({1}));
        return testsupport::makeConstantModel(arrays);
    };
    const auto flat = [](int count) { return testsupport::makeConstantModel({{"out", zeros({1, count})}}); };
    struct Case {
        std::string name;
        std::map<std::string, Model> replaced;
        std::vector<std::int32_t> ids;
        std::int64_t melValues;
        Kind kind;
        std::string message;
    };
    // Each case spoils one thing and leaves the rest valid. Two ids and 160 mel values, 80 × 2
    // frames, are the valid input, and the two tokens give 4 frames. The decoder front is then
    // expected to be 512 × 8, twice the frame count, so 4095 is one value short.
    const std::vector<Case> cases = {
        {"no ids", {}, {}, 160, Kind::invalidTensorShape,
         "StyleTTS2 tokens tensor shape mismatch: expected at least 1 token id, got 0 token ids"},
        {"a mel of another size", {}, {1, 2}, 150, Kind::invalidTensorShape,
         "StyleTTS2 reference_mel tensor shape mismatch: expected 80 × 2 values, got 150 values for 2 frames"},
        {"three BERT outputs", {{"bert_fp16.mlmodelc", bertWith({"a", "b", "c"}, {1, 4, 57})}}, {1, 2}, 160,
         Kind::inferenceFailed, "StyleTTS2 bert inference failed: expected 2 outputs, got 3"},
        {"a d_en of another width", {{"bert_fp16.mlmodelc", bertWith({"a", "b"}, {1, 4, 60})}}, {1, 2}, 160,
         Kind::invalidTensorShape, "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 57], got [1, 4, 60]"},
        {"a short reference style", {{"ref_encoder_fp16.mlmodelc", flat(255)}}, {1, 2}, 160, Kind::invalidTensorShape,
         "StyleTTS2 ref_encoder tensor shape mismatch: expected 256 values, got 255 values"},
        {"a long sampled style", {{"fused_diffusion_sampler_fp16.mlmodelc", flat(257)}}, {1, 2}, 160,
         Kind::invalidTensorShape,
         "StyleTTS2 fused_diffusion_sampler tensor shape mismatch: expected 256 values, got 257 values"},
        {"a short decoder front", {{"decoder_pre_fp16.mlmodelc", flat(512 * 8 - 1)}}, {1, 2}, 160,
         Kind::invalidTensorShape, "StyleTTS2 decoder_pre tensor shape mismatch: expected 512 × 8 values, got 4095 values"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replacements are fixed when a store is built, so each case needs a store of its own.
        const StyleTTS2Synthesizer synthesizer(store(c.replaced));
        const std::vector<float> reference(static_cast<std::size_t>(c.melValues), 0.0F);
        // The frame count passed is 2 in every case, which is what makes 150 mel values a
        // mismatch.
        EXPECT_THAT([&] { synthesizer.synthesize(c.ids, reference, 2, 0.3F, 0.7F, 0); },
                    ThrowsKind<StyleTTS2Error>(c.kind, WhatIs(c.message)));
    }
}

}  // namespace
}  // namespace sonwright
