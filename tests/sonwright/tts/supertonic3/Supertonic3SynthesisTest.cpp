// Supertonic-3's model store and synthesizer on tiny bundles run by the real runtime: bucket
// choice and lazy loading, compute units, the configuration file, the noise, padding and
// cropping around the estimator, durations and the cut of the audio.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <set>

#include "coreml/MLModel.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/tts/supertonic3/Supertonic3Error.hpp"
#include "sonwright/tts/supertonic3/Supertonic3LatentSampler.hpp"
#include "sonwright/tts/supertonic3/Supertonic3ModelStore.hpp"
#include "sonwright/tts/supertonic3/Supertonic3MultiArray.hpp"
#include "sonwright/tts/supertonic3/Supertonic3Synthesizer.hpp"
#include "support/LogCapture.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"
#include "support/TinySupertonic3Bundles.hpp"
#include "support/TinySupertonic3Style.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using Kind = Supertonic3Error::Kind;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::ErrorProperty;
using testsupport::ThrowsKind;
using testsupport::TinySupertonic3Bundles;
using testsupport::tinyStyle;
using testsupport::WhatIs;
using Q = Supertonic3Quantization;

// The same relative name serves to write the bundle and to look for it in the log: 128 gives
// "VectorEstimatorVariants/VectorEstimator_L128_int4.mlmodelc".
const std::string bucketFile(int bucket) {
    return "VectorEstimatorVariants/VectorEstimator_L" + std::to_string(bucket) + "_int4.mlmodelc";
}

// A fixed uniform sequence in [0, 1), so the noise can be drawn again by the test.
Supertonic3LatentSampler::UniformSource sequence(std::uint32_t seed) {
    // A linear congruential generator that wraps at 32 bits. Dropping the low 8 bits leaves 24,
    // which a float holds exactly, so the largest result is 1 − 2^-24 and rounding cannot reach
    // 1.0. The state lives in the returned function, so two calls with one seed give the same
    // sequence.
    return [state = seed]() mutable {
        state = state * 1664525U + 1013904223U;
        return static_cast<float>(state >> 8) * 0x1.0p-24F;
    };
}


class Supertonic3SynthesisTest : public ::testing::Test {
protected:
    // Every estimator variant in one repository; the vocoder gives `samplesPerFrame` per frame.
    void writeRepository(std::int64_t samplesPerFrame) {
        // Writing every variant lets one repository serve each estimator option. It is a helper
        // and not SetUp because tests differ in samples per frame, so a test has to call it before
        // it loads a store.
        TinySupertonic3Bundles::writeRepository(
            repository(),
            {bucketFile(128), bucketFile(256), bucketFile(512), "VectorEstimatorVariants/VectorEstimator_int8.mlmodelc",
             "VectorEstimator.mlmodelc"},
            samplesPerFrame, 128);
    }
    fs::path repository() const { return root_.path() / "supertonic-3"; }

    // Makes a new store on every call, so files changed since the last call are read afresh and no
    // bucket is loaded yet.
    std::shared_ptr<Supertonic3ModelStore> loadedStore(Supertonic3VectorEstimator estimator,
                                                       MLComputeUnits units = MLComputeUnits::all) {
        auto store = std::make_shared<Supertonic3ModelStore>(root_.path(), units, estimator);
        store->loadIfNeeded();
        return store;
    }
    // The indexer maps each ASCII code to itself, which is enough for the English texts used here.
    // The noise source starts again from the seed with each synthesizer, so a test can draw the
    // same noise for itself.
    Supertonic3Synthesizer synthesizer(Supertonic3VectorEstimator estimator, std::uint32_t seed = 7) {
        std::vector<std::int64_t> indexer(128);
        for (std::size_t i = 0; i < indexer.size(); ++i) indexer[i] = static_cast<std::int64_t>(i);
        return Supertonic3Synthesizer(loadedStore(estimator), Supertonic3UnicodeProcessor(indexer), sequence(seed));
    }

    testsupport::TemporaryDirectory root_;
    testsupport::LogCapture log_;
};

TEST_F(Supertonic3SynthesisTest, BucketsAreChosenByLengthAndLoadedOnFirstNeed) {
    writeRepository(1);
    // Before loading, each accessor refuses with notInitialized. Asking for a model does not load
    // it.
    Supertonic3ModelStore unloaded(root_.path(), MLComputeUnits::all, Supertonic3VectorEstimator::aneBucketed(Q::int4));
    EXPECT_THAT([&] { unloaded.vectorEstimator(1); }, ThrowsKind<Supertonic3Error>(Kind::notInitialized));
    EXPECT_THAT([&] { unloaded.vocoder(); }, ThrowsKind<Supertonic3Error>(Kind::notInitialized));
    EXPECT_THAT([&] { unloaded.unicodeIndexerURL(); }, ThrowsKind<Supertonic3Error>(Kind::notInitialized));

    const auto store = loadedStore(Supertonic3VectorEstimator::aneBucketed(Q::int4));
    EXPECT_EQ(store->unicodeIndexerURL(), repository() / "unicode_indexer.json");
    EXPECT_FALSE(log_.contains("Loaded " + bucketFile(128)));  // buckets wait for their first latent
    // Lengths on both sides of each border: a length takes the smallest bucket that holds it, so
    // 128 stays in 128 and 129 moves to 256.
    const std::vector<std::pair<int, int>> cases = {{1, 128}, {128, 128}, {129, 256}, {256, 256}, {257, 512}, {512, 512}};
    for (const auto& [length, bucket] : cases) {
        const auto estimator = store->vectorEstimator(length);
        EXPECT_EQ(estimator.paddedLength, bucket) << length;
        // Reads the shape from the loaded model itself, so a right paddedLength paired with the
        // wrong file would be caught. The 144 channels are 24 latent dimensions × 6 frames packed
        // into one.
        EXPECT_EQ(estimator.model->modelDescription().input("noisy_latent")->multiArrayConstraint->shape,
                  (std::vector<std::int64_t>{1, 144, bucket}));
    }
    // Both lengths fall in bucket 128, and equal pointers show that the second request reused the
    // model.
    EXPECT_EQ(store->vectorEstimator(3).model, store->vectorEstimator(100).model);  // loaded once, kept
    // One past the largest bucket is an error, since a fixed input shape cannot take it and
    // cutting the latent would lose speech.
    EXPECT_THAT([&] { store->vectorEstimator(513); },
                ThrowsKind<Supertonic3Error>(
                    Kind::inferenceFailed,
                    WhatIs("Supertonic3 vector_estimator inference failed: latent length 513 exceeds largest ANE "
                           "bucket 512; use a dynamic VectorEstimator")));

    // The dynamic estimators run the latent at its own length, however long.
    for (const auto option : {Supertonic3VectorEstimator::dynamic(Q::int8), Supertonic3VectorEstimator::fp16Dynamic()}) {
        const auto dynamic = loadedStore(option);
        // No padding is needed here: the padded length equals the latent length, even past the
        // largest bucket.
        EXPECT_EQ(dynamic->vectorEstimator(513).paddedLength, 513);
        EXPECT_EQ(dynamic->vectorEstimator(29).paddedLength, 29);
    }
}

TEST_F(Supertonic3SynthesisTest, EachModelRunsOnTheComputeUnitsOfItsVariant) {
    writeRepository(1);
    struct Case {
        MLComputeUnits units;
        Supertonic3VectorEstimator option;
        MLComputeUnits estimator;
    };
    // A request for cpuOnly is kept by every option. Otherwise the int8 estimator turns "all" into
    // cpuAndGPU, the bucketed one goes to cpuAndNeuralEngine even when cpuAndGPU was asked for,
    // and fp16Dynamic keeps the units it was given.
    const std::vector<Case> cases = {
        {MLComputeUnits::all, Supertonic3VectorEstimator::dynamic(Q::int8), MLComputeUnits::cpuAndGPU},
        {MLComputeUnits::cpuOnly, Supertonic3VectorEstimator::dynamic(Q::int8), MLComputeUnits::cpuOnly},
        {MLComputeUnits::all, Supertonic3VectorEstimator::aneBucketed(Q::int4), MLComputeUnits::cpuAndNeuralEngine},
        {MLComputeUnits::cpuAndGPU, Supertonic3VectorEstimator::aneBucketed(Q::int4), MLComputeUnits::cpuAndNeuralEngine},
        {MLComputeUnits::cpuOnly, Supertonic3VectorEstimator::aneBucketed(Q::int4), MLComputeUnits::cpuOnly},
        {MLComputeUnits::cpuAndNeuralEngine, Supertonic3VectorEstimator::fp16Dynamic(), MLComputeUnits::cpuAndNeuralEngine},
        {MLComputeUnits::cpuOnly, Supertonic3VectorEstimator::fp16Dynamic(), MLComputeUnits::cpuOnly},
    };
    for (const auto& [units, option, estimatorUnits] : cases) {
        const auto store = loadedStore(option, units);
        // The three other models take the requested units unchanged, so the adjustment must stay
        // confined to the estimator.
        for (const auto& model : {store->textEncoder(), store->durationPredictor(), store->vocoder()}) {
            EXPECT_EQ(model->configuration().computeUnits, units);
        }
        // Length 40 fits the smallest bucket, so this one call works for bucketed and dynamic
        // options alike and makes a bucketed store load its model.
        EXPECT_EQ(store->vectorEstimator(40).model->configuration().computeUnits, estimatorUnits);
    }
    // fp16Dynamic is the plain bundle at the repository's top.
    EXPECT_TRUE(log_.contains("Loaded VectorEstimator.mlmodelc"));
    EXPECT_TRUE(log_.contains("Loaded VectorEstimatorVariants/VectorEstimator_int8.mlmodelc"));
}

TEST_F(Supertonic3SynthesisTest, ConfigurationFileIsReadAndABadOneKeepsTheDefaults) {
    writeRepository(1);
    // The values differ from the defaults on purpose. With the default numbers a file that was
    // ignored would look the same as one that was read.
    std::ofstream(repository() / "tts.json")
        << R"({"ae": {"sample_rate": 22050, "base_chunk_size": 256}, "ttl": {"chunk_compress_factor": 3, "latent_dim": 8}})";
    auto read = loadedStore(Supertonic3VectorEstimator::dynamic(Q::int8))->config();
    EXPECT_EQ(read.ae.sampleRate, 22050);
    EXPECT_EQ(read.ttl.latentDim, 8);
    EXPECT_TRUE(log_.contains("Supertonic-3 models loaded in "));

    // A section of the wrong type, text that is not JSON, and a file with most fields missing.
    for (const std::string bad : {R"({"ae": [1, 2]})", "not json", R"({"ae": {"sample_rate": 22050}})"}) {
        std::ofstream(repository() / "tts.json") << bad;
        const auto config = loadedStore(Supertonic3VectorEstimator::dynamic(Q::int8))->config();
        // The third text holds a readable sample rate of 22050, yet the result is 44100. A file
        // that does not decode in full is dropped as a whole, with no mixing of its values and the
        // defaults.
        EXPECT_EQ(config, Supertonic3Config::defaults) << bad;
        EXPECT_EQ(config.ae.sampleRate, 44100);
        EXPECT_EQ(config.ae.baseChunkSize, 512);
        EXPECT_EQ(config.ttl.chunkCompressFactor, 6);
        EXPECT_EQ(config.ttl.latentDim, 24);
    }
    EXPECT_TRUE(log_.contains("Failed to decode tts.json ("));
    EXPECT_TRUE(log_.contains("); using compile-time defaults"));
}

TEST_F(Supertonic3SynthesisTest, ABrokenModelIsNamedAndUnloadDropsEveryModel) {
    writeRepository(1);
    // Only the program inside the vocoder bundle is damaged, so the other models still load and
    // the error has to name this one.
    std::ofstream(repository() / "Vocoder.mlmodelc" / "model.mil") << "not a program";
    Supertonic3ModelStore store(root_.path(), MLComputeUnits::all, Supertonic3VectorEstimator::dynamic(Q::int8));
    EXPECT_THAT([&] { store.loadIfNeeded(); },
                ThrowsKind<Supertonic3Error>(Kind::corruptedModel, ErrorProperty(&Supertonic3Error::subject, "Vocoder.mlmodelc")));
    // The text encoder loaded before the failure, so the store counts as loaded.
    EXPECT_NO_THROW(store.textEncoder());
    // Returns without trying the vocoder again, which is why the next line still finds it missing.
    // Only unload() followed by a new load picks up a repaired file.
    EXPECT_NO_THROW(store.loadIfNeeded());
    EXPECT_THAT([&] { store.vocoder(); }, ThrowsKind<Supertonic3Error>(Kind::notInitialized));

    // The mended file alone changes nothing. The store still counts as loaded, so unload() must
    // come before loadIfNeeded() for the vocoder to be read.
    TinySupertonic3Bundles::writeVocoder(repository(), 1);
    store.unload();
    EXPECT_THAT([&] { store.textEncoder(); }, ThrowsKind<Supertonic3Error>(Kind::notInitialized));
    // Unloading covers the estimator as well as the models loaded up front.
    EXPECT_THAT([&] { store.vectorEstimator(3); }, ThrowsKind<Supertonic3Error>(Kind::notInitialized));
    EXPECT_EQ(store.repoDir(), repository());  // the folder stays known
    store.loadIfNeeded();
    EXPECT_NO_THROW(store.vocoder());
    EXPECT_EQ(store.vectorEstimator(3).paddedLength, 3);
}

TEST_F(Supertonic3SynthesisTest, DurationsSetTheLatentLengthOnBucketedAndDynamicEstimators) {
    // One sample per frame: a vocoder output shorter than the duration comes back whole, so
    // its length is the latent length the vocoder received after cropping.
    writeRepository(1);
    struct Case {
        float base;
        float speed;
        float duration;
        std::size_t frames;
    };
    // The duration is base ÷ speed, with the speed held at 0.05 or above and the result likewise,
    // NaN included. A base of 0.05 at speed 0 or −3 thus gives 0.05 ÷ 0.05 = 1.0 s. Frames are
    // duration × 44,100 ÷ 3,072 rounded up: 1.0 s is 14.4 and takes 15, 2.0 s is 28.7 and takes
    // 29.
    const std::vector<Case> cases = {
        {0.05F, 1.0F, 0.05F, 1},   {1.0F, 1.0F, 1.0F, 15},  {2.0F, 1.0F, 2.0F, 29},   {4.0F, 1.0F, 4.0F, 58},
        {0.01F, 1.0F, 0.05F, 1},   {2.0F, 2.0F, 1.0F, 15},  {0.05F, 0.0F, 1.0F, 15},  {0.05F, -3.0F, 1.0F, 15},
        {std::numeric_limits<float>::quiet_NaN(), 1.0F, 0.05F, 1},
    };
    for (const auto option : {Supertonic3VectorEstimator::aneBucketed(Q::int4), Supertonic3VectorEstimator::dynamic(Q::int8)}) {
        const auto synth = synthesizer(option);
        for (const auto& [base, speed, duration, frames] : cases) {
            const auto result = synth.infer("Hi", "en", tinyStyle(base), 2, speed);
            EXPECT_NEAR(result.duration, duration, 1e-6) << base << " at speed " << speed;
            // On the bucketed estimator the latent is padded to 128 frames, so a missing crop
            // would show here as 128 samples.
            EXPECT_EQ(result.samples.size(), frames) << base << " at speed " << speed;
        }
    }
}

TEST_F(Supertonic3SynthesisTest, TheNoiseIsPaddedToTheBucketDenoisedAndCroppedBack) {
    writeRepository(1);
    // Draws the noise the synthesizer will draw: the same seed, the same 2.0 s and the same sizes.
    // The two agree only while the sampler takes its numbers in a fixed order.
    const auto noise = Supertonic3LatentSampler::sampleNoisyLatent({2.0F}, 44100, 512, 6, 24, sequence(11));
    ASSERT_EQ(noise.dims, (Supertonic3LatentSampler::Dims{1, 144, 29}));
    // The vocoder sums each frame over the channels; every step added 1 ÷ steps to each valid
    // frame of every channel, so all steps together add 144.
    const auto expected = [&](int steps) {
        // With no steps the estimator adds nothing and the vocoder receives the plain noise, so
        // the sums start at 0 in place of 144.
        std::vector<float> sums(29, steps > 0 ? 144.0F : 0.0F);
        for (int c = 0; c < 144; ++c) {
            // The latent is stored channel by channel, 29 frames each, so frame k of channel c
            // lies at c × 29 + k.
            for (int k = 0; k < 29; ++k) sums[k] += noise.noisyLatent[static_cast<std::size_t>(c * 29 + k)];
        }
        return sums;
    };
    for (const auto option : {Supertonic3VectorEstimator::aneBucketed(Q::int4), Supertonic3VectorEstimator::dynamic(Q::int8)}) {
        // One and eight steps must give the same sums, since the parts added are 1 ÷ steps each. A
        // step skipped or run twice would shift the eight-step result by 18 per frame.
        for (const int steps : {0, 1, 8}) {
            // A new synthesizer for every run, because the noise source moves on with each draw. A
            // second infer() on the same one would use different noise from the expected sums.
            const auto result = synthesizer(option, 11).infer("Hello world", "en", tinyStyle(2.0F), steps, 1.0F);
            ASSERT_EQ(result.samples.size(), 29U);
            const auto sums = expected(steps);
            // The tolerance covers float rounding over 144 channels and up to eight steps.
            for (std::size_t k = 0; k < 29; ++k) EXPECT_NEAR(result.samples[k], sums[k], 2e-3) << steps << " steps, frame " << k;
        }
    }
}

TEST_F(Supertonic3SynthesisTest, AudioIsCutToTheDurationOrReturnedWholeWhenShorter) {
    writeRepository(3072);
    const auto synth = synthesizer(Supertonic3VectorEstimator::aneBucketed(Q::int4));
    // One frame yields 3,072 samples, cut to 0.05 × 44,100 = 2,205. In the next case 29 frames
    // yield 89,088, cut to 88,200.
    EXPECT_EQ(synth.infer("Hi", "en", tinyStyle(0.05F), 1, 1.0F).samples.size(), 2205U);
    EXPECT_EQ(synth.infer("Hi", "en", tinyStyle(2.0F), 1, 1.0F).samples.size(), 88200U);
    // 1.0 s is 44,100 samples of 15 frames × 3,072 = 46,080.
    EXPECT_EQ(synth.infer("Hi", "en", tinyStyle(1.0F), 1, 1.0F).samples.size(), 44100U);
}

TEST_F(Supertonic3SynthesisTest, BadInputsFailBeforeOrWithoutAudio) {
    writeRepository(1);
    std::vector<std::int64_t> indexer(128, 0);
    // A store that never loaded: any model fetch would fail with notInitialized, so these
    // failures come before any model runs.
    const Supertonic3Synthesizer unloaded(
        std::make_shared<Supertonic3ModelStore>(root_.path(), MLComputeUnits::all, Supertonic3VectorEstimator::defaultEstimator),
        Supertonic3UnicodeProcessor(indexer));
    auto shortStyle = tinyStyle(1.0F);
    // One value fewer than the 50 × 256 = 12,800 that the shape needs, so the count must be
    // checked exactly.
    shortStyle.ttlValues.resize(12799);
    EXPECT_THAT([&] { unloaded.infer("Hi", "en", shortStyle, 8, 1.0F); },
                ThrowsKind<Supertonic3Error>(
                    Kind::invalidTensorShape,
                    WhatIs("Supertonic3 tensor tensor shape mismatch: expected [1, 50, 256], got len=12799 (Supertonic3 "
                           "makeFloat32 tensor shape mismatch: expected 12800 (shape [1, 50, 256]), got 12799)")));
    EXPECT_THAT([&] { unloaded.infer("Hi", "xx", tinyStyle(1.0F), 8, 1.0F); }, ThrowsKind<Supertonic3Error>(Kind::unsupportedLanguage));
    EXPECT_THAT([&] { unloaded.infer("Hi", "en", tinyStyle(1.0F), -1, 1.0F); },
                ThrowsKind<Supertonic3Error>(Kind::inferenceFailed, WhatIs(HasSubstr("-1"))));
    // The counterpart to the checks above: with valid input the same synthesizer gets as far as
    // fetching a model and fails there. That proves the earlier errors were raised before this
    // point.
    EXPECT_THAT([&] { unloaded.infer("Hi", "en", tinyStyle(1.0F), 8, 1.0F); }, ThrowsKind<Supertonic3Error>(Kind::notInitialized));

    const auto synth = synthesizer(Supertonic3VectorEstimator::dynamic(Q::int8));
    // Infinity is refused and blamed on the duration predictor, unlike NaN, which ends up at the
    // minimum duration.
    EXPECT_THAT([&] { synth.infer("Hi", "en", tinyStyle(std::numeric_limits<float>::infinity()), 8, 1.0F); },
                ThrowsKind<Supertonic3Error>(Kind::inferenceFailed,
                                             ErrorProperty(&Supertonic3Error::subject, "duration_predictor")));
    // A finite duration can be unusable too: 1e30 s × 44,100 is about 4.4e34 samples, beyond a
    // 64-bit integer, so it has to be refused before the conversion to a count.
    EXPECT_THAT([&] { synth.infer("Hi", "en", tinyStyle(1e30F), 8, 1.0F); },
                ThrowsKind<Supertonic3Error>(Kind::inferenceFailed,
                                             ErrorProperty(&Supertonic3Error::subject, "duration_predictor")));
    // 2,000 s is 29,000 frames, past the largest bucket.
    EXPECT_THAT([&] { synthesizer(Supertonic3VectorEstimator::aneBucketed(Q::int4)).infer("Hi", "en", tinyStyle(2000.0F), 1, 1.0F); },
                ThrowsKind<Supertonic3Error>(Kind::inferenceFailed, WhatIs(HasSubstr("exceeds largest ANE bucket 512"))));
}

TEST(Supertonic3LatentSamplerTest, NoiseMaskAndShapes) {
    // Two items of 2.0 s and 1.0 s: 29 frames, the second zero past its own 15.
    const auto noisy = Supertonic3LatentSampler::sampleNoisyLatent({2.0F, 1.0F}, 44100, 512, 6, 24, sequence(3));
    EXPECT_EQ(noisy.dims, (Supertonic3LatentSampler::Dims{2, 144, 29}));
    ASSERT_EQ(noisy.noisyLatent.size(), 2U * 144 * 29);
    // The layout is item, then channel, then frame. Frame k of channel c in item b is at (b × 144
    // + c) × 29 + k.
    const auto at = [&](int b, int c, int k) { return noisy.noisyLatent[static_cast<std::size_t>((b * 144 + c) * 29 + k)]; };
    int nonZeroFirst = 0;
    for (int c = 0; c < 144; ++c) {
        for (int k = 0; k < 29; ++k) nonZeroFirst += at(0, c, k) != 0.0F;
        for (int k = 15; k < 29; ++k) ASSERT_EQ(at(1, c, k), 0.0F);
        // Frame 14 is the last valid one of the second item. Together with the zeros from 15 on,
        // this pins the border of the mask exactly.
        ASSERT_NE(at(1, c, 14), 0.0F);
    }
    EXPECT_EQ(nonZeroFirst, 144 * 29);
    // One row of 29 per item: the first all ones, the second 15 ones followed by 14 zeros.
    std::vector<float> mask(58, 0.0F);
    std::fill_n(mask.begin(), 29, 1.0F);
    std::fill_n(mask.begin() + 29, 15, 1.0F);
    EXPECT_EQ(noisy.latentMask, mask);

    // Box–Muller, cosine branch, with u1 held at 0.0001 or above.
    std::vector<float> draws = {0.0F, 0.0F, 0.25F, 0.5F};
    std::size_t next = 0;
    // A duration of 0.05 s is a single frame, so values 0 and 1 belong to two channels and come
    // from successive pairs. The index wraps because 144 values take 288 draws.
    const auto fixed = Supertonic3LatentSampler::sampleNoisyLatent({0.05F}, 44100, 512, 6, 24, [&] { return draws[next++ % 4]; });
    EXPECT_EQ(fixed.dims, (Supertonic3LatentSampler::Dims{1, 144, 1}));
    EXPECT_NEAR(fixed.noisyLatent[0], std::sqrt(-2.0F * std::log(0.0001F)), 1e-5);
    EXPECT_NEAR(fixed.noisyLatent[1], -std::sqrt(-2.0F * std::log(0.25F)), 1e-5);

    // An empty batch is not an error. It gives zero items and zero frames, while the channel count
    // stays at 144.
    EXPECT_EQ(Supertonic3LatentSampler::sampleNoisyLatent({}, 44100, 512, 6, 24).dims, (Supertonic3LatentSampler::Dims{0, 144, 0}));
    // One row of width 3 per length. Length 0 gives no ones, and length 5 is capped at the width
    // and does not spill into memory past its row.
    EXPECT_EQ(Supertonic3LatentSampler::mask({0, 2, 5}, 3), (std::vector<float>{0, 0, 0, 1, 1, 0, 1, 1, 1}));

    // The system source: values in [0, 1) that differ from draw to draw.
    const auto system = Supertonic3LatentSampler::systemUniformSource();
    std::set<float> seen;
    for (int i = 0; i < 3000; ++i) {
        const float value = system();
        ASSERT_GE(value, 0.0F);
        ASSERT_LT(value, 1.0F);
        seen.insert(value);
    }
    // A few repeats are normal among random floats, so the check leaves room for them. A source
    // that was stuck or ran in a short cycle would stay far below 2,900.
    EXPECT_GT(seen.size(), 2900U);
}

TEST(Supertonic3MultiArrayTest, MakersExtractionAndReshape) {
    const auto floats = Supertonic3MultiArray::makeFloat32({1, 2, 3, 4, 5, 6}, {1, 2, 3});
    EXPECT_EQ(floats->shape(), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(Supertonic3MultiArray::extractFloats(*floats), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // Integer arrays are converted to float on extraction, so callers need not look at the data
    // type first.
    const auto ints = Supertonic3MultiArray::makeInt32({-7, 9}, {2});
    EXPECT_EQ(ints->dataType(), coreml::MLMultiArrayDataType::int32);
    EXPECT_EQ(Supertonic3MultiArray::extractFloats(*ints), (std::vector<float>{-7, 9}));
    // An empty shape stands for a scalar: the product of no dimensions is 1, so exactly one value
    // is expected.
    EXPECT_EQ(Supertonic3MultiArray::extractFloats(*Supertonic3MultiArray::makeFloat32({4.5F}, {})), (std::vector<float>{4.5F}));
    // Both values can be held exactly in 16 bits, so the extracted floats may be compared for
    // equality.
    auto halves = coreml::MLMultiArray::make({2}, coreml::MLMultiArrayDataType::float16);
    halves->setValue(0, 0.5);
    halves->setValue(1, -2.0);
    EXPECT_EQ(Supertonic3MultiArray::extractFloats(*halves), (std::vector<float>{0.5F, -2.0F}));

    EXPECT_THAT([] { Supertonic3MultiArray::makeInt32({1, 2, 3}, {1, 2}); },
                ThrowsKind<Supertonic3Error>(Kind::invalidTensorShape,
                                             WhatIs("Supertonic3 makeInt32 tensor shape mismatch: expected 2 (shape [1, 2]), got 3")));
    // A negative dimension or an overflowing element count is refused with the family's error,
    // even where the wrapped product would match the number of values.
    const struct {
        std::vector<std::int64_t> shape;
        std::string message;
    } impossibleShapes[] = {
        {{-1, -1}, "Supertonic3 makeFloat32 tensor shape mismatch: expected a valid element count (shape [-1, -1]), got 1"},
        {{std::int64_t{1} << 32, std::int64_t{1} << 32},
         "Supertonic3 makeFloat32 tensor shape mismatch: expected a valid element count (shape [4294967296, "
         "4294967296]), got 0"},
    };
    for (const auto& [shape, message] : impossibleShapes) {
        // As many values as the unchecked product would ask for: −1 × −1 = 1, and 2^32 × 2^32 =
        // 2^64, which wraps to 0. A plain comparison of counts would accept both, so the refusal
        // must come from checking the dimensions.
        const std::vector<float> values(shape[0] < 0 ? 1 : 0, 1.0F);
        EXPECT_THAT([&] { Supertonic3MultiArray::makeFloat32(values, shape); },
                    ThrowsKind<Supertonic3Error>(Kind::invalidTensorShape, WhatIs(message)));
    }

    // Reshape hands back a float32 array of the right shape itself, and copies anything else.
    EXPECT_EQ(Supertonic3Synthesizer::reshape(floats, {1, 2, 3}), floats);
    const auto reshaped = Supertonic3Synthesizer::reshape(floats, {6});
    EXPECT_NE(reshaped, floats);
    EXPECT_EQ(Supertonic3MultiArray::extractFloats(*reshaped), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // The result is float32 whatever came in, so int32 values are converted even where the element
    // count already fits.
    EXPECT_EQ(Supertonic3Synthesizer::reshape(ints, {1, 2})->dataType(), coreml::MLMultiArrayDataType::float32);
    // The target shape needs 1 × 144 × 2 = 288 elements and the array has 6. Reshaping neither
    // pads nor cuts.
    EXPECT_THAT([&] { Supertonic3Synthesizer::reshape(floats, {1, 144, 2}); },
                ThrowsKind<Supertonic3Error>(Kind::invalidTensorShape,
                                             WhatIs("Supertonic3 vector_estimator tensor shape mismatch: expected [1, 144, "
                                                    "2], got count=6")));
}

}  // namespace
}  // namespace sonwright
