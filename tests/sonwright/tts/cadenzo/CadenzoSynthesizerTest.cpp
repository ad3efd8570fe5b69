// The Cadenzo chunk synthesizer with in-process encoder and synthesizer models: the id range,
// durations and buckets, the seeded latent, and the shaping of the audio.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "coreml/Float16.hpp"
#include "coreml/MLModel.hpp"
#include "coreml/MLModelConfiguration.hpp"
#include "sonwright/download/ModelNames.hpp"
#include "sonwright/tts/cadenzo/CadenzoError.hpp"
#include "sonwright/tts/cadenzo/CadenzoModelStore.hpp"
#include "sonwright/tts/cadenzo/CadenzoSynthesizer.hpp"
#include "support/FunctionModel.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using Kind = CadenzoError::Kind;
using coreml::MLMultiArrayDataType;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

// The latent's channel count, used for array sizes and for indexing channel k, frame t.
constexpr std::int64_t channels = 128;  // nano

// An encoder giving chosen log durations, m_p = 0.5 and logs_p = −1 everywhere, and a
// synthesizer model that records its latent and answers with chosen audio.
class CadenzoSynthesizerTest : public ::testing::Test {
protected:
    // The store needs the required bundle names on disk, so empty folders are enough. The loader
    // passed to it then supplies in-process models instead of reading those folders.
    void SetUp() override {
        for (const auto& name : ModelNames::Cadenzo::requiredModels()) {
            fs::create_directories(root_.path() / "cadenzo-v2-coreml" / "nano" / name);
        }
        store_ = std::make_shared<CadenzoModelStore>(
            CadenzoVariant::nano, root_.path(), coreml::MLComputeUnits::cpuOnly,
            [this](const fs::path& bundle, const coreml::MLModelConfiguration&) {
                // Every bundle other than the encoder gets the recording model, whichever bucket
                // it stands for. The bucket is told from the shape of z_p at prediction time. Both
                // models capture this, so a test can change logw_, audio_ or priorValues_ after
                // loading and the next call sees it.
                return bundle.filename() == "encoder.mlmodelc" ? encoder() : synthesizer();
            });
        store_->loadIfNeeded();
    }

    std::shared_ptr<coreml::MLModel> encoder() {
        coreml::MLModelDescription description;
        for (const auto* name : {"m_p", "logs_p", "logw"}) description.outputs.push_back(testsupport::arrayFeature(name, {1}));
        return testsupport::makeFunctionModel(description, [this](const coreml::MLFeatureProvider&, coreml::MLState*) {
            coreml::MLDictionaryFeatureProvider::Dictionary values;
            // m_p is flat, with a length a test can alter, so that a wrong value count can be
            // provoked. logs_p and logw keep their full shapes.
            values.emplace("m_p", testsupport::arrayOf({static_cast<std::int64_t>(priorValues_)}, std::vector<double>(priorValues_, 0.5)));
            values.emplace("logs_p", testsupport::arrayOf({1, channels, 512}, std::vector<double>(channels * 512, -1.0)));
            values.emplace("logw", testsupport::arrayOf({1, 1, 512}, logw_));
            return values;
        });
    }

    std::shared_ptr<coreml::MLModel> synthesizer() {
        coreml::MLModelDescription description;
        description.outputs.push_back(testsupport::arrayFeature("audio", {1}));
        return testsupport::makeFunctionModel(description, [this](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
            const auto zP = inputs.multiArray("z_p");
            // Holding the lock for the whole prediction keeps latent_, bucket_ and frames_ from
            // one and the same call.
            std::lock_guard lock(mutex_);
            latent_ = testsupport::valuesOf(*zP);
            // The third dimension of z_p is the frame axis, padded up to the bucket size.
            bucket_ = zP->shape()[2];
            frames_ = 0;
            // Ones in y_mask mark the real frames; the rest of the bucket is padding. The sum is
            // thus the frame total the synthesizer worked out.
            for (const double value : testsupport::valuesOf(*inputs.multiArray("y_mask"))) frames_ += value == 1.0;
            // An empty audio_ means the default answer: 256 samples of 0.5 for each real frame.
            const auto count = audio_.empty() ? static_cast<std::size_t>(frames_ * 256) : audio_.size();
            coreml::MLDictionaryFeatureProvider::Dictionary values;
            values.emplace("audio", testsupport::arrayOf({1, static_cast<std::int64_t>(count)},
                                                         audio_.empty() ? std::vector<double>(count, 0.5) : audio_,
                                                         audioType_));
            return values;
        });
    }

    // Every position lasts `frames` frames (the log chosen so that the ceiling lands there).
    void durations(std::vector<int> frames) {
        logw_.assign(512, 0.0);
        // Subtracting 1e-6 puts the exponential just below the whole number: 4 becomes about
        // 3.999996, and its ceiling is 4. Without it, rounding in log and exp could land a hair
        // above 4 and give 5. Positions not listed keep log 0, one frame, but count only if the
        // call passes an id for them.
        for (std::size_t j = 0; j < frames.size(); ++j) logw_[j] = std::log(frames[j]) - 1e-6;
    }

    CadenzoSynthesizer synthesizerOf() const { return CadenzoSynthesizer(store_, CadenzoVariant::nano); }

    testsupport::TemporaryDirectory root_;
    std::shared_ptr<CadenzoModelStore> store_;
    // All zeros means one frame for each position, as e^0 = 1.
    std::vector<double> logw_ = std::vector<double>(512, 0.0);
    // The right count is 128 × 512 = 65536.
    std::size_t priorValues_ = channels * 512;
    std::vector<double> audio_;
    MLMultiArrayDataType audioType_ = MLMultiArrayDataType::float32;
    std::mutex mutex_;
    std::vector<double> latent_;
    std::int64_t bucket_ = 0;
    // Also used as a marker: set to -1, it stays so unless the synthesizer model runs.
    std::int64_t frames_ = 0;
};

TEST_F(CadenzoSynthesizerTest, IdCountsAndFrameTotalsChooseTheBucket) {
    const auto synthesizer = synthesizerOf();
    // With the default durations, 512 ids give 512 frames, which fill the 512 bucket exactly and
    // yield 131072 samples. It is also the largest id count allowed.
    EXPECT_EQ(synthesizer.synthesize(std::vector<std::int32_t>(512, 1), 0.667F, 1.0F, 1).size(), 512U * 256);
    EXPECT_EQ(bucket_, 512);
    // The counts just outside the accepted range at either end.
    for (const std::size_t count : {0, 513}) {
        EXPECT_THAT([&] { synthesizer.synthesize(std::vector<std::int32_t>(count, 1), 0.667F, 1.0F, 1); },
                    ThrowsKind<CadenzoError>(Kind::inputProcessingFailed,
                                             WhatIs("Cadenzo input processing failed: token count " +
                                                    std::to_string(count) + " out of range (1...512)")));
    }
    struct Case {
        std::vector<int> frames;
        std::int64_t total;
        std::int64_t bucket;
    };
    // The totals are 512 × 4 = 2048, filling the largest bucket; 1025, one above the 1024 bucket;
    // 200 + 57 = 257, one above 256; and 1, the smallest.
    for (const auto& [frames, total, bucket] : std::vector<Case>{
             {std::vector<int>(512, 4), 2048, 2048}, {{1025}, 1025, 2048}, {{200, 57}, 257, 384}, {{1}, 1, 256}}) {
        SCOPED_TRACE(total);
        durations(frames);
        synthesizer.synthesize(std::vector<std::int32_t>(frames.size(), 3), 0.667F, 1.0F, 1);
        EXPECT_EQ(frames_, total);
        EXPECT_EQ(bucket_, bucket);
        // The latent covers the whole bucket, not just the real frames.
        EXPECT_EQ(latent_.size(), static_cast<std::size_t>(channels * bucket));
    }
    // One id lasting 2049 frames: a single position can overflow the largest bucket by itself.
    durations({2049});
    EXPECT_THAT([&] { synthesizer.synthesize({3}, 0.667F, 1.0F, 1); },
                ThrowsKind<CadenzoError>(Kind::durationOverflow, testsupport::ErrorProperty(&CadenzoError::frames, 2049)));
}

TEST_F(CadenzoSynthesizerTest, SpeedScalesDurationsAndUnusableOnesAreRefused) {
    const auto synthesizer = synthesizerOf();
    durations({6, 6, 3});
    // The division by speed comes before the ceiling, and each position is rounded up separately.
    synthesizer.synthesize({1, 2, 3}, 0.667F, 2.0F, 1);
    EXPECT_EQ(frames_, 3 + 3 + 2);  // ceil(5.99… / 2) and ceil(2.99… / 2)

    // Marks the recorder so that the last line can tell whether any of the calls below got as far
    // as the synthesizer model.
    frames_ = -1;
    // A negative speed makes every quotient negative, so no position contributes frames and the
    // total is reported as zero.
    EXPECT_THAT([&] { synthesizer.synthesize({1, 2, 3}, 0.667F, -1.0F, 1); },
                ThrowsKind<CadenzoError>(Kind::inputProcessingFailed,
                                         WhatIs("Cadenzo input processing failed: predicted zero total duration")));
    // Dividing by zero gives infinity, which can't become a frame count. The first position
    // already fails, so it is the one named.
    EXPECT_THAT([&] { synthesizer.synthesize({1, 2, 3}, 0.667F, 0.0F, 1); },
                ThrowsKind<CadenzoError>(Kind::inputProcessingFailed,
                                         WhatIs(testing::HasSubstr("duration at position 0 is not a usable frame count"))));
    // Position 0 still holds a good duration, so the message has to name position 1.
    logw_[1] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THAT([&] { synthesizer.synthesize({1, 2, 3}, 0.667F, 1.0F, 1); },
                ThrowsKind<CadenzoError>(Kind::inputProcessingFailed, WhatIs(testing::HasSubstr("position 1"))));
    // e^100 is finite, about 2.7 × 10^43, but far too large for an integer frame count, so a check
    // for NaN and infinity alone wouldn't do.
    logw_[1] = 100.0;  // e^100 frames
    EXPECT_THAT([&] { synthesizer.synthesize({1, 2, 3}, 0.667F, 1.0F, 1); },
                ThrowsKind<CadenzoError>(Kind::inputProcessingFailed, WhatIs(testing::HasSubstr("position 1"))));
    // Durations are made usable again so that the short prior is the only thing left to refuse.
    logw_[1] = 0.0;
    priorValues_ = channels * 512 - 1;
    EXPECT_THAT([&] { synthesizer.synthesize({1, 2, 3}, 0.667F, 1.0F, 1); },
                ThrowsKind<CadenzoError>(Kind::inputProcessingFailed,
                                         WhatIs(testing::HasSubstr("encoder output 'm_p' holds 65535 values"))));
    EXPECT_EQ(frames_, -1);  // no refused call reached the synthesizer model
}

TEST_F(CadenzoSynthesizerTest, TheLatentFollowsTheSeedInPositionFrameChannelOrder) {
    const auto synthesizer = synthesizerOf();
    // Three frames in all, placed in a bucket of 256.
    durations({2, 1});
    // Returns a copy, as each further call overwrites latent_.
    const auto latentFor = [&](std::uint64_t seed) {
        synthesizer.synthesize({5, 6}, 0.667F, 1.0F, seed);
        return latent_;
    };
    const auto fixed = latentFor(0);
    // Seed 0 is expected to act as this generator seed, which is checked again below by passing
    // the number itself.
    CadenzoNoise noise(11400714819323198485ULL);
    std::vector<float> expected(channels * 3);
    // Noise is drawn frame by frame, with all 128 channels of a frame before the next, while the
    // array is laid out channel by channel. Swapping the loops would give the same values in other
    // places.
    for (int t = 0; t < 3; ++t) {
        for (std::int64_t k = 0; k < channels; ++k) {
            // Mean plus noise scale times the Gaussian times e^logs_p. The comparison is exact, so
            // the float type and the grouping of the products matter.
            expected[k * 3 + t] = 0.5F + 0.667F * (noise.nextGaussian() * std::exp(-1.0F));
        }
    }
    for (std::int64_t k = 0; k < channels; ++k) {
        // The model's array has 256 frames per channel against 3 here, hence the different
        // strides: channel 2, frame 1 is at 513 there and at 7 here.
        for (int t = 0; t < 3; ++t) EXPECT_EQ(fixed[k * 256 + t], expected[k * 3 + t]) << k << "," << t;
        EXPECT_EQ(fixed[k * 256 + 3], 0.0);  // frames past the total stay 0
    }
    EXPECT_EQ(latentFor(11400714819323198485ULL), fixed);
    EXPECT_EQ(latentFor(1), latentFor(1));
    EXPECT_NE(latentFor(1), latentFor(2));
}

TEST_F(CadenzoSynthesizerTest, TheAudioIsCutFadedAndClamped) {
    const auto synthesizer = synthesizerOf();
    durations({1});  // F = 1: 256 samples kept
    // Sets the model's answer and its element type, then synthesizes one id lasting one frame.
    const auto run = [&](std::vector<double> audio, MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
        audio_ = std::move(audio);
        audioType_ = type;
        return synthesizer.synthesize({1}, 0.667F, 1.0F, 1);
    };
    std::vector<double> longer(300, 0.5);
    const auto whole = run(longer);
    ASSERT_EQ(whole.size(), 256U);  // cut to F × 256
    EXPECT_EQ(whole[0], 0.0F);
    // The fade-in is a straight line over 120 samples starting at 0, so sample 1 has 1/120 of its
    // level. Sample 128 lies between the two ramps and is untouched.
    EXPECT_EQ(whole[1], 0.5F / 120.0F);
    EXPECT_EQ(whole[128], 0.5F);
    EXPECT_EQ(whole[255], 0.0F);

    // Audio shorter than F × 256 is not padded. The ramps shrink with it: with 120-sample ramps
    // the middle value would be close to 0 instead of 0.5.
    EXPECT_THAT(run({0.25, 0.5, 0.75}), testing::ElementsAre(0.0F, 0.5F, 0.0F));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Values beyond ±1 are limited to ±1, and NaN comes out as -1 rather than reaching the caller.
    EXPECT_THAT(run({0, 3.0, -2.0, nan, 0}), testing::ElementsAre(0.0F, 1.0F, -1.0F, -1.0F, 0.0F));

    std::vector<double> halves(256);
    for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = 0.1 * std::sin(static_cast<double>(i));
    const auto fromHalf = run(halves, MLMultiArrayDataType::float16);
    auto expected = std::vector<float>(256);
    // Most of these sines have no exact half-precision form, so the expected values take the same
    // rounding through Float16. They stay within ±0.1, so clamping changes nothing and only the
    // fade is left to apply.
    for (std::size_t i = 0; i < 256; ++i) expected[i] = coreml::Float16::fromFloat(static_cast<float>(halves[i])).toFloat();
    CadenzoSynthesizer::edgeFade(expected);
    EXPECT_EQ(fromHalf, expected);
}

}  // namespace
}  // namespace sonwright
