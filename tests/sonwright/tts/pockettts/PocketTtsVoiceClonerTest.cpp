// Voice cloning through an in-process Mimi encoder, and cloned-voice files on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>

#include "coreml/MLModelDescription.hpp"
#include "coreml/MLMultiArray.hpp"
#include "sonwright/tts/pockettts/PocketTTSError.hpp"
#include "sonwright/tts/pockettts/PocketTtsVoiceCloner.hpp"
#include "support/AudioFixtures.hpp"
#include "support/BundleWriter.hpp"
#include "support/FunctionModel.hpp"
#include "support/TemporaryDirectory.hpp"
#include "support/ThrowsKind.hpp"

namespace sonwright {
namespace {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Cloner = PocketTtsVoiceCloner;
using testsupport::ThrowsKind;
using testsupport::WhatIs;

auto failsWith(const std::string& message) {
    return ThrowsKind<PocketTTSError>(PocketTTSError::Kind::processingFailed,
                                      WhatIs(testing::StrEq("Processing failed: " + message)));
}

// Row i, column j of the stand-in encoder: the first sample of frame i plus (j mod 8) / 8, so a
// row shows which audio it came from (and every value is exact in half precision).
float encodedValue(const float* audio, std::int64_t i, std::int64_t j) {
    // With rampedFrames as audio, frame 12 starts at 1.5 and column 1023 adds 7/8, so the last
    // value of that row is 2.375.
    return audio[i * Cloner::frameSize] + static_cast<float>(j % 8) / 8.0F;
}

// A Mimi encoder stand-in with `frames` output rows of `width` floats, optionally half
// precision and stored transposed (row stride 1, element stride `frames`).
struct TinyEncoder {
    std::int64_t frames = 125;
    std::int64_t width = 1024;
    MLMultiArrayDataType type = MLMultiArrayDataType::float32;
    bool strided = false;
    std::string outputName = "conditioning";
    MLMultiArray::Shape shape;  // overrides [1, frames, width] when set
    std::vector<float> lastInput;
    // The mutex makes the type neither copyable nor movable, so encoders are built in place and a
    // test that varies one copies its fields.
    std::mutex mutex;

    std::shared_ptr<coreml::MLModel> model() {
        coreml::MLModelDescription description;
        description.inputs.push_back(testsupport::arrayFeature("audio", {1, 1, Cloner::encoderInputSamples}));
        // The function captures this, so the encoder must outlive the model and whatever still
        // runs it. The audio it receives is kept in lastInput, which stays empty until a first run
        // and so also shows that none took place.
        return testsupport::makeFunctionModel(description, [this](const coreml::MLFeatureProvider& inputs, coreml::MLState*) {
            const float* audio = inputs.multiArray("audio")->dataAs<float>();
            {
                std::lock_guard lock(mutex);
                lastInput.assign(audio, audio + Cloner::encoderInputSamples);
            }
            coreml::MLDictionaryFeatureProvider::Dictionary outputs;
            // An overriding shape need not have three dimensions, so the array is returned
            // unfilled: the three-part index below would not fit it.
            if (!shape.empty()) {
                outputs.emplace(outputName, MLMultiArray::make(shape, type));
                return outputs;
            }
            // Transposed, the value of row i and column j lies at i + j * frames: row 2, column 3
            // of 125 frames is at 377, where the contiguous layout has it at 2 * 1024 + 3 = 2051.
            // setValue goes by index, so both layouts hold the same rows.
            auto array = strided ? MLMultiArray::make({1, frames, width}, type, {frames * width, 1, frames})
                                 : MLMultiArray::make({1, frames, width}, type);
            for (std::int64_t i = 0; i < frames; ++i) {
                for (std::int64_t j = 0; j < width; ++j) array->setValue({0, i, j}, encodedValue(audio, i, j));
            }
            outputs.emplace(outputName, array);
            return outputs;
        });
    }
};

// Samples whose frame k starts with k / 8 (exact in half precision) and is silent after.
std::vector<float> rampedFrames(std::size_t count) {
    std::vector<float> samples(count, 0.0F);
    for (std::size_t at = 0; at < count; at += Cloner::frameSize) samples[at] = static_cast<float>(at / Cloner::frameSize) / 8.0F;
    return samples;
}

TEST(PocketTtsVoiceCloner, TheRowsCoverTheRealAudioOnly) {
    // Rows are the frames needed for the audio, rounded up, but no more than the encoder has.
    // 24001 samples give (24001 + 1919) / 1920 = 13.5, cut to 13; 100000 would need 53, but the
    // encoder offers 40.
    const struct {
        std::size_t samples;
        std::int64_t encoderFrames;
        std::int64_t rows;
    } cases[] = {
        {24000, 125, 13},    // one second: (24000 + 1919) / 1920
        {24001, 125, 13},
        {240000, 125, 125},  // exactly the encoder window
        {360000, 125, 125},  // 15 s are cut to 10
        {100000, 40, 40},    // an encoder with fewer frames than the audio covers
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        TinyEncoder encoder{.frames = c.encoderFrames};
        const auto samples = rampedFrames(c.samples);
        const auto voice = Cloner::cloneVoice(samples, *encoder.model(), std::nullopt);
        EXPECT_EQ(voice.promptLength, c.rows);
        EXPECT_FALSE(voice.cacheSnapshot.has_value());
        ASSERT_EQ(voice.audioPrompt.size(), static_cast<std::size_t>(c.rows * 1024));
        const auto last = c.rows - 1;
        EXPECT_EQ(voice.audioPrompt[static_cast<std::size_t>(last * 1024 + 1023)],
                  encodedValue(samples.data(), last, 1023));
        // The encoder saw the audio followed by silence, cut at ten seconds.
        const auto kept = std::min<std::size_t>(c.samples, Cloner::encoderInputSamples);
        EXPECT_TRUE(std::equal(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(kept), encoder.lastInput.begin()));
        EXPECT_TRUE(std::all_of(encoder.lastInput.begin() + static_cast<std::ptrdiff_t>(kept), encoder.lastInput.end(),
                                [](float v) { return v == 0.0F; }));
    }
}

TEST(PocketTtsVoiceCloner, BadAudioAndEncoderOutputsAreRefusedByName) {
    const auto second = rampedFrames(24000);
    // 23999 / 24000 s is just below the minimum and rounds to 1.0 at one decimal, which is why
    // both figures in the message read 1.0s.
    EXPECT_THAT([] {
        TinyEncoder encoder;
        Cloner::cloneVoice(rampedFrames(23999), *encoder.model(), std::nullopt);
    }, failsWith("Audio too short for voice cloning: 1.0s (minimum 1.0s required)"));
    EXPECT_THAT([] {
        TinyEncoder encoder;
        Cloner::cloneVoice(std::vector<float>{}, *encoder.model(), std::nullopt);
    }, failsWith("Audio too short for voice cloning: 0.0s (minimum 1.0s required)"));

    const struct {
        const char* name;
        TinyEncoder encoder;
        const char* message;
    } cases[] = {
        {"no conditioning output", {.outputName = "latent"}, "Failed to get conditioning output from encoder"},
        {"no frames", {.frames = 0}, "Failed to get conditioning output from encoder"},
        {"two dimensions", {.shape = {125, 1024}},
         "Encoder conditioning output has shape [125, 1024], expected [1, frames, 1024]"},
        {"narrow rows", {.width = 512}, "Encoder conditioning rows have 512 floats, expected 1024"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The table is const and its encoders cannot be copied, while model() needs a modifiable
        // object, so a fresh encoder takes over the fields that the cases vary. A case that sets
        // type or strided would need those copied as well.
        auto encoder = std::make_unique<TinyEncoder>();
        encoder->frames = c.encoder.frames;
        encoder->width = c.encoder.width;
        encoder->outputName = c.encoder.outputName;
        encoder->shape = c.encoder.shape;
        EXPECT_THAT([&] { Cloner::cloneVoice(second, *encoder->model(), std::nullopt); }, failsWith(c.message));
    }

    TinyEncoder encoder;
    // Each matrix needs 1024 * 32 = 32768 floats. The wrong size passes the constructor and is
    // refused by cloneVoice.
    const Cloner::SpeakerProjection wrong(std::vector<float>(32768), std::vector<float>(1024));
    EXPECT_THAT([&] { Cloner::cloneVoice(second, *encoder.model(), wrong); },
                failsWith("Speaker projection targetProj has 1024 floats, expected 32768"));
    EXPECT_TRUE(encoder.lastInput.empty()) << "refused before the encoder ran";
}

TEST(PocketTtsVoiceCloner, AudioFilesAreConvertedToMono24kHz) {
    testsupport::TemporaryDirectory dir;
    // 1.5 s of stereo at 48 kHz: 36,000 samples once converted, 19 rows.
    const auto stereo = testsupport::sine(440.0, 48000, 72000, 2);
    testsupport::writeAudioFile(dir.path() / "voice.wav", stereo, 2, 48000);
    TinyEncoder encoder;
    // 36000 samples are 18.75 frames, which round up to 19. Without resampling, 72000 samples
    // would give 38 rows, so the count shows that the rate was converted.
    const auto voice = Cloner::cloneVoice(dir.path() / "voice.wav", *encoder.model(), std::nullopt);
    EXPECT_EQ(voice.promptLength, 19);

    testsupport::writeAudioFile(dir.path() / "empty.wav", {}, 1, 24000);
    // The prefix "Processing failed: " appears twice because the loader's error is quoted whole
    // inside the new one.
    EXPECT_THAT([&] { Cloner::cloneVoice(dir.path() / "empty.wav", *encoder.model(), std::nullopt); },
                failsWith("Failed to load audio file: Processing failed: Audio file contains no samples"));
    EXPECT_THAT([&] { Cloner::cloneVoice(dir.path() / "missing.wav", *encoder.model(), std::nullopt); },
                ThrowsKind<PocketTTSError>(PocketTTSError::Kind::processingFailed,
                                           WhatIs(testing::StartsWith("Processing failed: Failed to load audio file: "))));
}

TEST(PocketTtsVoiceCloner, StridedHalfPrecisionReadsLikeContiguousSinglePrecision) {
    const auto samples = rampedFrames(240000);
    TinyEncoder contiguous;
    TinyEncoder strided{.type = MLMultiArrayDataType::float16, .strided = true};
    const auto expected = Cloner::cloneVoice(samples, *contiguous.model(), std::nullopt);
    // Exact equality can be asked for because the encoded values are multiples of 1/8 up to
    // 16.375, which half precision holds without rounding.
    EXPECT_EQ(Cloner::cloneVoice(samples, *strided.model(), std::nullopt).audioPrompt, expected.audioPrompt);
    TinyEncoder half{.type = MLMultiArrayDataType::float16};
    EXPECT_EQ(Cloner::cloneVoice(samples, *half.model(), std::nullopt).audioPrompt, expected.audioPrompt);

    // Reading past the array's rows gives nothing rather than memory beyond it.
    const auto small = MLMultiArray::make({1, 2, 1024}, MLMultiArrayDataType::float32);
    // The array has 2 rows, so asking for 3 is refused as a whole and does not return the two that
    // exist.
    EXPECT_TRUE(Cloner::extractConditioning(*small, 3, 1024).empty());
    EXPECT_EQ(Cloner::extractConditioning(*small, 2, 1024).size(), 2048u);
}

TEST(PocketTtsVoiceCloner, ReprojectionMatchesADoublePrecisionReference) {
    const std::int64_t frames = 13;
    const auto values = [](std::size_t count, std::uint64_t seed) {
        std::vector<float> v;
        for (double x : testsupport::pseudoRandomWeights(count, seed, 1.0)) v.push_back(static_cast<float>(x));
        return v;
    };
    const auto rows = values(frames * 1024, 1);
    const Cloner::SpeakerProjection projection(values(32768, 2), values(32768, 3));
    const auto result = Cloner::reproject(rows, frames, projection);
    ASSERT_EQ(result.size(), static_cast<std::size_t>(frames * 1024));
    for (std::int64_t i = 0; i < frames; ++i) {
        // Each row of 1024 floats passes through 32 values: it is multiplied by
        // encoderRecoverPinv, then by the transpose of targetProj. Both matrices are stored with
        // 32 floats per row, hence the index k * 32 + j in both loops.
        double latent[32] = {};
        for (int j = 0; j < 32; ++j) {
            for (int k = 0; k < 1024; ++k) latent[j] += double(rows[i * 1024 + k]) * projection.encoderRecoverPinv[k * 32 + j];
        }
        for (int k = 0; k < 1024; ++k) {
            double expected = 0;
            for (int j = 0; j < 32; ++j) expected += latent[j] * projection.targetProj[k * 32 + j];
            // The tolerance has an absolute part for expected values near zero, where a relative
            // one alone would demand more than single precision sums can give.
            ASSERT_NEAR(result[i * 1024 + k], expected, 1e-3 * (1.0 + std::abs(expected))) << i << "," << k;
        }
    }

    // Cloning with a projection hands back projected rows of the same width.
    TinyEncoder encoder;
    const auto samples = rampedFrames(24000);
    const auto plain = Cloner::cloneVoice(samples, *encoder.model(), std::nullopt);
    const auto projected = Cloner::cloneVoice(samples, *encoder.model(), projection);
    EXPECT_EQ(projected.promptLength, 13);
    // Compared exactly: cloning must give what reproject gives for the unprojected rows, with no
    // further change.
    EXPECT_EQ(projected.audioPrompt, Cloner::reproject(plain.audioPrompt, 13, projection));
}

// Makes every write past `bytes` fail for the life of the object (as a full disk would).
class FileSizeLimit {
public:
    // The limit holds for the whole process, so the object's scope should be as small as the write
    // under test.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &previous_);
        // By default SIGXFSZ ends the process. Ignored, it lets a write past the limit fail with
        // an error, so this has to come before the limit is lowered.
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = previous_;
        // Only the soft limit is lowered. An unprivileged process could not raise the hard limit
        // again, and the destructor would fail to restore it.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        // Undone in reverse order, so the signal stays ignored for as long as the low limit holds.
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }

private:
    rlimit previous_{};
    void (*previousHandler_)(int);
};

TEST(PocketTtsVoiceCloner, SavedVoicesComeBackBitForBitAndAFailedSaveKeepsTheOldFile) {
    testsupport::TemporaryDirectory dir;
    const auto file = dir.path() / "anna.voice";
    TinyEncoder encoder;
    auto samples = testsupport::sine(210.0, 24000, 60000);
    const auto voice = Cloner::cloneVoice(samples, *encoder.model(), std::nullopt);
    Cloner::saveVoice(voice, file);
    // 2.5 s are 31.25 frames, so 32 rows of 1024 floats: the file holds 131072 bytes, the bare
    // floats with no header.
    EXPECT_EQ(fs::file_size(file), voice.audioPrompt.size() * 4);
    const auto loaded = Cloner::loadVoice(file);
    EXPECT_EQ(loaded.promptLength, voice.promptLength);
    // Compared as bytes, since comparing floats would take 0.0 and -0.0 as equal.
    EXPECT_EQ(std::memcmp(loaded.audioPrompt.data(), voice.audioPrompt.data(), voice.audioPrompt.size() * 4), 0);

    const auto before = testsupport::readFile(file);
    PocketTtsVoiceData longer{std::vector<float>(125 * 1024, 0.25F), 125, std::nullopt};
    {
        // The new voice needs 512000 bytes and the limit is the old file's 131072, so the data
        // cannot be written in full.
        FileSizeLimit limit(before.size());
        EXPECT_THROW(Cloner::saveVoice(longer, file), fs::filesystem_error);
    }
    EXPECT_EQ(testsupport::readFile(file), before);
    // The voice must also be the only entry left, so a failed save may leave no partial file
    // beside it.
    EXPECT_THAT(std::vector<fs::path>(fs::directory_iterator(dir.path()), {}), testing::ElementsAre(file));
}

TEST(PocketTtsVoiceCloner, VoiceFilesAreCheckedBySize) {
    testsupport::TemporaryDirectory dir;
    const auto write = [&](std::size_t bytes) {
        const auto path = dir.path() / ("v" + std::to_string(bytes));
        std::string content(bytes, '\0');
        for (std::size_t i = 0; i + 4 <= bytes; i += 4) {
            const float value = static_cast<float>(i / 4);
            std::memcpy(content.data() + i, &value, 4);
        }
        // The temporary stream is closed at the end of this statement, so the content is written
        // out before a caller loads the file.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    };
    // 4097 bytes hold 1024 whole floats, which make one row. 4100 bytes hold 1025, which do not
    // fill whole rows, and are refused below.
    const auto one = Cloner::loadVoice(write(4097));  // the last byte is ignored
    EXPECT_EQ(one.promptLength, 1);
    ASSERT_EQ(one.audioPrompt.size(), 1024u);
    EXPECT_EQ(one.audioPrompt[1023], 1023.0F);
    EXPECT_EQ(Cloner::loadVoice(write(512000)).promptLength, 125);
    EXPECT_THAT([&] { Cloner::loadVoice(write(4100)); },
                failsWith("Invalid voice file size: 4100 bytes (not divisible by embedding dim 1024)"));
    EXPECT_THAT([&] { Cloner::loadVoice(write(0)); },
                failsWith("Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)"));
    // 126 * 4096 = 516096 is one row over the limit; the 512000 above is exactly 125 rows.
    EXPECT_THAT([&] { Cloner::loadVoice(write(516096)); }, failsWith("Voice file too large: 126 frames (max 125)"));
    EXPECT_THROW(Cloner::loadVoice(dir.path() / "absent"), fs::filesystem_error);

    // A built-in voice has no rows: saving it writes an empty file, which is no cloned voice.
    PocketTtsVoiceData builtIn;
    builtIn.cacheSnapshot.emplace();
    Cloner::saveVoice(builtIn, dir.path() / "alba.voice");
    EXPECT_EQ(fs::file_size(dir.path() / "alba.voice"), 0u);
    EXPECT_THAT([&] { Cloner::loadVoice(dir.path() / "alba.voice"); },
                failsWith("Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)"));
}

}  // namespace
}  // namespace sonwright
